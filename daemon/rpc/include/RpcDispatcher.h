// RpcDispatcher: aria2's JSON-RPC over any transport. Takes a request's
// text (one call or a batch) and answers with the reply's text and the HTTP
// status aria2 gives it: 200 for results and batches, 400 for a call that
// failed (a wrong token among them: code 1, "Unauthorized"), 500 for text
// that is not JSON (-32700). Every call but system.multicall,
// system.listMethods and system.listNotifications carries "token:SECRET"
// as its first parameter; each call inside a multicall carries its own.
#ifndef TARNEL_RPC_RPC_DISPATCHER_H
#define TARNEL_RPC_RPC_DISPATCHER_H

#include <QByteArray>
#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <string>

#include "RpcSecret.h"

namespace tarnel_rpc {

struct RpcError {
  int code = 1;
  QString message;
};

// A call's result: a JSON value, or its JSON text already written (the
// long lists of statuses, written without building Qt's JSON values).
struct RpcResult {
  QJsonValue value;
  QByteArray json;  // when not empty, the result; value is then not used
};

// What answers the calls (the secret's parameter already taken off).
class RpcMethods {
 public:
  virtual ~RpcMethods() = default;
  // The result of method, or false with *error filled; a method the object
  // does not know is answered "No such method".
  virtual bool Call(const QString& method, const QJsonArray& params, RpcResult* result,
                    RpcError* error) = 0;
  // A batch or a multicall begins and ends: the object may read the
  // engine's figures once for all of its calls.
  virtual void BeginCalls() {}
};

struct RpcReply {
  QByteArray body;
  int status = 200;
};

class RpcDispatcher {
 public:
  RpcDispatcher(RpcMethods& methods, std::string secret);

  // A POST's body, or a WebSocket's text message.
  RpcReply Handle(const QByteArray& text);
  // The GET form: method, id and the parameters as base64 of their JSON
  // array (a batch: no method, params the base64 of the batch's array).
  RpcReply HandleGet(const QString& method, const QString& id, const QByteArray& params_base64);

  static QStringList MethodNames();
  static QStringList NotificationNames();

 private:
  // One call's reply object as text, and whether it failed.
  QByteArray One(const QJsonValue& request, bool* failed);
  bool Invoke(const QString& method, QJsonArray params, RpcResult* result, RpcError* error);
  bool Multicall(const QJsonArray& params, RpcResult* result, RpcError* error);
  bool TokenGood(QJsonArray* params) const;

  RpcMethods& methods_;
  const SecretMatcher secret_;
};

}  // namespace tarnel_rpc

#endif  // TARNEL_RPC_RPC_DISPATCHER_H
