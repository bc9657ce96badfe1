/*
 * Answers JSON-RPC requests: it parses the text, checks the secret, passes the call to methods_
 * and writes the reply with an HTTP-like status. Handle takes a single request or a batch, and
 * HandleGet builds the same kind of request from separate query values. Both lead to One, which
 * checks the shape of a request and calls Invoke. Invoke answers the listing methods itself, sends
 * system.multicall to Multicall, which calls Invoke again for its entries, and lets the other
 * known methods through only with the right token. BeginCalls on methods_ comes before the calls
 * of each request or batch.
 */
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

// A value's compact JSON text, as QJsonDocument writes it.
QByteArray ValueText(const QJsonValue& value) {
  if (value.isArray()) return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
  if (value.isObject()) return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
  // A bare value is written inside an array and the brackets are cut off: "a" becomes ["a"], 5
  // bytes, of which the 3 from index 1 are kept.
  const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return wrapped.mid(1, wrapped.size() - 2);
}

QByteArray ResultText(const RpcResult& result) {
  // Text already written in json takes precedence; value is used only when json is empty.
  return result.json.isEmpty() ? ValueText(result.value) : result.json;
}

// The replies are written as text, so that a result already written is
// copied in; their keys come in the order of Qt's objects (sorted). An id
// not given is left out.
QByteArray ErrorReply(const QJsonValue& id, const RpcError& error) {
  QByteArray out = "{\"error\":" + ValueText(ErrorObject(error));
  if (!id.isUndefined()) out += ",\"id\":" + ValueText(id);
  out += ",\"jsonrpc\":\"2.0\"}";
  return out;
}

QByteArray ResultReply(const QJsonValue& id, const QByteArray& result) {
  QByteArray out;
  // Reserved up front so that a large result is appended without growing the buffer again; the 64
  // bytes leave room for the fixed keys and a short id.
  out.reserve(result.size() + 64);
  out += '{';
  if (!id.isUndefined()) out += "\"id\":" + ValueText(id) + ',';
  out += "\"jsonrpc\":\"2.0\",\"result\":";
  out += result;
  out += '}';
  return out;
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

// Expects the secret as the first parameter, written "token:" plus the secret; mid(6) skips that
// prefix. The token is taken off whether or not it matches, so that the method called afterwards
// finds its own parameters from index 0. Without a token the parameters stay as they are and the
// answer is false.
bool RpcDispatcher::TokenGood(QJsonArray* params) const {
  if (params->isEmpty() || !params->first().isString()) return false;
  const QString first = params->first().toString();
  if (!first.startsWith("token:")) return false;
  const bool same = secret_.Matches(first.mid(6).toStdString());
  params->removeFirst();
  return same;
}

bool RpcDispatcher::Invoke(const QString& method, QJsonArray params, RpcResult* result,
                           RpcError* error) {
  // No token is asked for here: each inner call comes back through Invoke and must carry its own.
  if (method == "system.multicall") return Multicall(params, result, error);
  if (Open(method)) {
    // A secret given anyway is taken off, as aria2 does.
    if (!params.isEmpty() && params.first().isString() &&
        params.first().toString().startsWith("token:"))
      params.removeFirst();
    QJsonArray names;
    for (const QString& name : method == "system.listMethods" ? MethodNames() : NotificationNames())
      names.append(name);
    result->value = names;
    return true;
  }
  // Built once, on the first call that gets this far. A name has to be in MethodNames to reach
  // methods_, so a new method must be added there too.
  static const QSet<QString> known = [] {
    const QStringList names = MethodNames();
    return QSet<QString>(names.begin(), names.end());
  }();
  // Tested before the token, so an unknown name gets this error even when the secret is missing or
  // wrong.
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

// Runs the calls in order and writes their outcomes as one array. A failing call puts its error
// object in its place and the rest still run, so the whole succeeds even if every entry failed.
bool RpcDispatcher::Multicall(const QJsonArray& params, RpcResult* result, RpcError* error) {
  // The list of calls must be the very first parameter; a token put before it is a string and ends
  // in this error.
  if (params.isEmpty() || !params.first().isArray()) {
    *error = {1, "The parameter at 0 has wrong type."};
    return false;
  }
  methods_.BeginCalls();
  QByteArray results = "[";
  for (const QJsonValue& call : params.first().toArray()) {
    // Only the opening bracket, size 1, means that no entry has been written yet.
    if (results.size() > 1) results += ',';
    const QJsonObject object = call.toObject();
    const QString method = object.value("methodName").toString();
    RpcError failure;
    RpcResult value;
    if (!call.isObject() || !object.value("methodName").isString()) {
      results += ValueText(ErrorObject({1, "system.multicall expected struct."}));
    } else if (method == "system.multicall") {
      // Refused here, before Invoke could lead back into this method, so the nesting stays one
      // level deep.
      results += ValueText(ErrorObject({1, "Recursive system.multicall forbidden."}));
    } else if (!object.contains("params") || object.value("params").isArray()) {
      // A missing params becomes an empty array through toArray(). A result is wrapped in an array
      // of one, which lets the client tell it from an error object: [["gid"],{"code":1,...}].
      if (Invoke(method, object.value("params").toArray(), &value, &failure))
        results += '[' + ResultText(value) + ']';
      else
        results += ValueText(ErrorObject(failure));
    } else {
      results += ValueText(ErrorObject({1, "Missing params. Or params is not array."}));
    }
  }
  results += ']';
  result->json = std::move(results);
  return true;
}

// Sets failed to true at the start and clears it only once Invoke has succeeded, so each early
// return counts as a failure.
QByteArray RpcDispatcher::One(const QJsonValue& request, bool* failed) {
  *failed = true;
  if (!request.isObject()) return ErrorReply(QJsonValue::Null, {-32600, "Invalid Request."});
  const QJsonObject object = request.toObject();
  // Stays undefined when the request has no id, and the reply then leaves the key out. A request
  // that is no object gets a null id instead.
  const QJsonValue id = object.value("id");
  if (!object.value("method").isString()) return ErrorReply(id, {-32600, "Invalid Request."});
  const QJsonValue params = object.value("params");
  // Parameters given by name, as an object, are refused; leaving them out is allowed.
  if (!params.isUndefined() && !params.isArray())
    return ErrorReply(id, {-32602, "Invalid params."});
  RpcResult result;
  RpcError error;
  if (!Invoke(object.value("method").toString(), params.toArray(), &result, &error))
    return ErrorReply(id, error);
  *failed = false;
  return ResultReply(id, ResultText(result));
}

RpcReply RpcDispatcher::Handle(const QByteArray& text) {
  QJsonParseError parse{};
  const QJsonDocument document = QJsonDocument::fromJson(text, &parse);
  if (parse.error != QJsonParseError::NoError || document.isNull())
    return {ErrorReply(QJsonValue::Null, {-32700, "Parse error."}), 500};
  if (document.isArray()) {
    // Once for the whole batch rather than for each request, though a system.multicall among them
    // calls it again.
    methods_.BeginCalls();
    QByteArray replies = "[";
    // One needs somewhere to write this, but a batch answers 200 whatever became of its requests;
    // failures show only in the reply text.
    bool failed = false;
    for (const QJsonValue& request : document.array()) {
      if (replies.size() > 1) replies += ',';
      replies += One(request, &failed);
    }
    replies += ']';
    return {replies, 200};
  }
  methods_.BeginCalls();
  bool failed = false;
  QByteArray reply = One(document.object(), &failed);
  // Unlike in a batch, the outcome of a single request shows in the status: 400 for any error, 200
  // for a result.
  return {reply, failed ? 400 : 200};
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
    if (parse.error != QJsonParseError::NoError || document.isNull())
      return {ErrorReply(QJsonValue::Null, {-32700, "Parse error."}), 500};
    // An object is passed on as it is, and One then answers it with "Invalid params."
    params_value =
        document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
  }
  QJsonObject request{{"jsonrpc", "2.0"}, {"method", method}, {"params", params_value}};
  // A null id means none was given and is left out, while an empty one is kept as "". The id is
  // sent back as a string, so 7 returns as "7".
  if (!id.isNull()) request.insert("id", id);
  methods_.BeginCalls();
  bool failed = false;
  QByteArray reply = One(request, &failed);
  return {reply, failed ? 400 : 200};
}

}  // namespace tarnel_rpc
