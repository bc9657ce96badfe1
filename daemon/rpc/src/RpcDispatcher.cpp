#include "RpcDispatcher.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>

#include "RpcSecret.h"

namespace tarnel_rpc {
namespace {

QJsonObject ErrorObject(const RpcError& error) {
  return QJsonObject{{"code", error.code}, {"message", error.message}};
}

QJsonObject Envelope(const QJsonValue& id) { return QJsonObject{{"id", id}, {"jsonrpc", "2.0"}}; }

QByteArray Text(const QJsonValue& value) {
  return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                         : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

// The methods that carry no secret.
bool Open(const QString& method) {
  return method == "system.listMethods" || method == "system.listNotifications";
}

}  // namespace

RpcDispatcher::RpcDispatcher(RpcMethods& methods, std::string secret)
    : methods_(methods), secret_(std::move(secret)) {}

QStringList RpcDispatcher::MethodNames() {
  return {"aria2.addUri",
          "aria2.addTorrent",
          "aria2.getPeers",
          "aria2.addMetalink",
          "aria2.remove",
          "aria2.pause",
          "aria2.forcePause",
          "aria2.pauseAll",
          "aria2.forcePauseAll",
          "aria2.unpause",
          "aria2.unpauseAll",
          "aria2.forceRemove",
          "aria2.changePosition",
          "aria2.tellStatus",
          "aria2.getUris",
          "aria2.getFiles",
          "aria2.getServers",
          "aria2.tellActive",
          "aria2.tellWaiting",
          "aria2.tellStopped",
          "aria2.getOption",
          "aria2.changeUri",
          "aria2.changeOption",
          "aria2.getGlobalOption",
          "aria2.changeGlobalOption",
          "aria2.purgeDownloadResult",
          "aria2.removeDownloadResult",
          "aria2.getVersion",
          "aria2.getSessionInfo",
          "aria2.shutdown",
          "aria2.forceShutdown",
          "aria2.getGlobalStat",
          "aria2.saveSession",
          "system.multicall",
          "system.listMethods",
          "system.listNotifications"};
}

QStringList RpcDispatcher::NotificationNames() {
  return {"aria2.onDownloadStart",    "aria2.onDownloadPause", "aria2.onDownloadStop",
          "aria2.onDownloadComplete", "aria2.onDownloadError", "aria2.onBtDownloadComplete"};
}

bool RpcDispatcher::TokenGood(QJsonArray* params) const {
  if (params->isEmpty() || !params->first().isString()) return false;
  const QString first = params->first().toString();
  if (!first.startsWith("token:")) return false;
  const bool same = secret_.Matches(first.mid(6).toStdString());
  params->removeFirst();
  return same;
}

bool RpcDispatcher::Invoke(const QString& method, QJsonArray params, QJsonValue* result,
                           RpcError* error) {
  if (method == "system.multicall") return Multicall(params, result, error);
  if (Open(method)) {
    // A secret given anyway is taken off, as aria2 does.
    if (!params.isEmpty() && params.first().isString() &&
        params.first().toString().startsWith("token:"))
      params.removeFirst();
    QJsonArray names;
    for (const QString& name : method == "system.listMethods" ? MethodNames() : NotificationNames())
      names.append(name);
    *result = names;
    return true;
  }
  static const QSet<QString> known = [] {
    const QStringList names = MethodNames();
    return QSet<QString>(names.begin(), names.end());
  }();
  if (!known.contains(method)) {
    *error = {1, "No such method: " + method};
    return false;
  }
  if (!TokenGood(&params)) {
    *error = {1, "Unauthorized"};
    return false;
  }
  return methods_.Call(method, params, result, error);
}

bool RpcDispatcher::Multicall(const QJsonArray& params, QJsonValue* result, RpcError* error) {
  if (params.isEmpty() || !params.first().isArray()) {
    *error = {1, "The parameter at 0 has wrong type."};
    return false;
  }
  methods_.BeginCalls();
  QJsonArray results;
  for (const QJsonValue& call : params.first().toArray()) {
    const QJsonObject object = call.toObject();
    const QString method = object.value("methodName").toString();
    RpcError failure;
    QJsonValue value;
    if (!call.isObject() || !object.value("methodName").isString()) {
      results.append(ErrorObject({1, "system.multicall expected struct."}));
    } else if (method == "system.multicall") {
      results.append(ErrorObject({1, "Recursive system.multicall forbidden."}));
    } else if (!object.contains("params") || object.value("params").isArray()) {
      if (Invoke(method, object.value("params").toArray(), &value, &failure))
        results.append(QJsonArray{value});
      else
        results.append(ErrorObject(failure));
    } else {
      results.append(ErrorObject({1, "Missing params. Or params is not array."}));
    }
  }
  *result = results;
  return true;
}

QJsonValue RpcDispatcher::One(const QJsonValue& request, bool* failed) {
  *failed = true;
  if (!request.isObject()) {
    QJsonObject reply = Envelope(QJsonValue::Null);
    reply.insert("error", ErrorObject({-32600, "Invalid Request."}));
    return reply;
  }
  const QJsonObject object = request.toObject();
  QJsonObject reply = Envelope(object.value("id"));
  if (!object.value("method").isString()) {
    reply.insert("error", ErrorObject({-32600, "Invalid Request."}));
    return reply;
  }
  const QJsonValue params = object.value("params");
  if (!params.isUndefined() && !params.isArray()) {
    reply.insert("error", ErrorObject({-32602, "Invalid params."}));
    return reply;
  }
  QJsonValue result;
  RpcError error;
  if (Invoke(object.value("method").toString(), params.toArray(), &result, &error)) {
    reply.insert("result", result);
    *failed = false;
  } else {
    reply.insert("error", ErrorObject(error));
  }
  return reply;
}

RpcReply RpcDispatcher::Handle(const QByteArray& text) {
  QJsonParseError parse{};
  const QJsonDocument document = QJsonDocument::fromJson(text, &parse);
  if (parse.error != QJsonParseError::NoError || document.isNull()) {
    QJsonObject reply = Envelope(QJsonValue::Null);
    reply.insert("error", ErrorObject({-32700, "Parse error."}));
    return {Text(reply), 500};
  }
  if (document.isArray()) {
    methods_.BeginCalls();
    QJsonArray replies;
    bool failed = false;
    for (const QJsonValue& request : document.array()) replies.append(One(request, &failed));
    return {Text(replies), 200};
  }
  methods_.BeginCalls();
  bool failed = false;
  const QJsonValue reply = One(document.object(), &failed);
  return {Text(reply), failed ? 400 : 200};
}

RpcReply RpcDispatcher::HandleGet(const QString& method, const QString& id,
                                  const QByteArray& params_base64) {
  QByteArray params = QByteArray::fromBase64(params_base64);
  if (method.isEmpty()) {
    // A batch: the parameters are the requests.
    return Handle(params.isEmpty() ? QByteArray("[") : params);
  }
  QJsonValue params_value = QJsonArray();
  if (!params.isEmpty()) {
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(params, &parse);
    if (parse.error != QJsonParseError::NoError || document.isNull()) {
      QJsonObject reply = Envelope(QJsonValue::Null);
      reply.insert("error", ErrorObject({-32700, "Parse error."}));
      return {Text(reply), 500};
    }
    params_value =
        document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
  }
  QJsonObject request{{"jsonrpc", "2.0"}, {"method", method}, {"params", params_value}};
  if (!id.isNull()) request.insert("id", id);
  methods_.BeginCalls();
  bool failed = false;
  const QJsonValue reply = One(request, &failed);
  return {Text(reply), failed ? 400 : 200};
}

}  // namespace tarnel_rpc
