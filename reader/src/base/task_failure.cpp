/*
 * Turns causes and socket codes into failure records and hands results to the host by two routes.
 * What a start came to is kept per thread, so the getters at the end answer only for starts
 * recorded on the calling thread and need no lock. The end of a download goes through one
 * process-wide callback, which NotifyEnd calls on whichever thread reports the end.
 */
#include "base/task_failure.h"

#include <string.h>

#include <algorithm>

#include "base/thread_annotations.h"

namespace tarnel_reader {
namespace {

thread_local TarnelFailure t_last_start{};
// -1 stands for no waiting time known; 0 is a real value.
thread_local int64_t t_last_retry_after = -1;

// What the thread's last successful start placed in the table.
struct LastStart {
  bool any = false;
  std::string url, save_path;
  int64_t length = -1;
};
thread_local LastStart t_last_placed;
thread_local uint64_t t_last_start_id = 0;

// text into out (size bytes, always terminated, cut when it does not fit).
void CopyOut(const std::string& text, char* out, int size) {
  if (out == nullptr || size <= 0) return;
  // One byte is kept for the terminator: "hello" into 4 bytes becomes "hel".
  size_t length = std::min(text.size(), static_cast<size_t>(size - 1));
  memcpy(out, text.data(), length);
  out[length] = '\0';
}

// The callback and its context change together. A leaf: the callback is
// called without it.
Mutex callback_mutex;
TarnelEndCallback end_callback TARNEL_GUARDED_BY(callback_mutex) = nullptr;
void* end_context TARNEL_GUARDED_BY(callback_mutex) = nullptr;

const char* CauseText(TarnelCause cause) {
  switch (cause) {
    case TARNEL_CAUSE_NONE:
      return "";
    case TARNEL_CAUSE_BAD_LINK:
      return "not an http:// or https:// link";
    case TARNEL_CAUSE_NAME_NOT_RESOLVED:
      return "name not resolved";
    case TARNEL_CAUSE_CONNECTION_REFUSED:
      return "connection refused";
    case TARNEL_CAUSE_CONNECT_TIMED_OUT:
      return "connection timed out";
    case TARNEL_CAUSE_CONNECT_FAILED:
      return "cannot connect to the server";
    case TARNEL_CAUSE_TLS_HANDSHAKE:
      return "TLS handshake failed";
    case TARNEL_CAUSE_TLS_CERTIFICATE:
      return "certificate verify failed";
    case TARNEL_CAUSE_NO_ANSWER:
      return "the server sent no answer";
    case TARNEL_CAUSE_BAD_RESPONSE:
      return "malformed response";
    case TARNEL_CAUSE_HTTP_STATUS:
      return "the server refused the file";
    case TARNEL_CAUSE_REDIRECT_LOOP:
      return "redirect loop";
    case TARNEL_CAUSE_TOO_MANY_REDIRECTS:
      return "too many redirects";
    case TARNEL_CAUSE_HEADER_TOO_LONG:
      return "response header too long";
    case TARNEL_CAUSE_SAVE_PATH:
      return "the save path cannot be used";
    case TARNEL_CAUSE_TABLE_FULL:
      return "too many downloads at once";
    case TARNEL_CAUSE_CLOSED_EARLY:
      return "the server closed the connection before the end";
    case TARNEL_CAUSE_TIMED_OUT:
      return "timed out waiting for data";
    case TARNEL_CAUSE_RECEIVE_FAILED:
      return "the connection failed";
    case TARNEL_CAUSE_WRITE_ERROR:
      return "cannot write the file";
    case TARNEL_CAUSE_BAD_CHUNKS:
      return "malformed chunked body";
    // Both causes share one text, so only the cause field tells a shut-down from a stop.
    case TARNEL_CAUSE_SHUT_DOWN:
    case TARNEL_CAUSE_STOPPED:
      return "stopped";
    case TARNEL_CAUSE_BAD_OPTION:
      return "a request option was refused";
    case TARNEL_CAUSE_FILE_IN_USE:
      return "the file is in use by another download";
    case TARNEL_CAUSE_FILE_DELETED:
      return "the file was deleted while it downloaded";
    case TARNEL_CAUSE_PROXY_FAILED:
      return "the proxy failed";
    case TARNEL_CAUSE_PROXY_AUTH:
      return "the proxy refused the credentials";
    case TARNEL_CAUSE_LOGIN_REFUSED:
      return "the server refused the login";
    case TARNEL_CAUSE_PARTIAL_LONGER:
      return "the file is longer than the server's";
    case TARNEL_CAUSE_PARTIAL_KEPT:
      return "the partial file would be replaced";
  }
  // Reached only by a value that no case names. Without a default label, a compiler's switch
  // warning can point out an enumerator that was left out.
  return "";
}

}  // namespace

// An empty text selects the fixed wording of the cause; otherwise text replaces it. detail is
// stored as given.
TarnelFailure MakeFailure(TarnelCause cause, int32_t detail, const std::string& text) {
  TarnelFailure failure{};
  failure.cause = cause;
  failure.detail = detail;
  // One arm is a temporary, so the conditional yields a new string whichever arm is taken, and the
  // reference keeps it alive until the function returns.
  const std::string& shown = text.empty() ? std::string(CauseText(cause)) : text;
  size_t length = std::min(shown.size(), sizeof(failure.text) - 1);
  memcpy(failure.text, shown.data(), length);
  failure.text[length] = '\0';
  return failure;
}

// Sorts a Windows Sockets code into one of four connection causes. The code itself is kept as the
// detail in every case, so codes that share a cause can still be told apart.
TarnelFailure SocketFailure(int code) {
  switch (code) {
    case WSAHOST_NOT_FOUND:
    case WSATRY_AGAIN:
    case WSANO_RECOVERY:
    case WSANO_DATA:
      return MakeFailure(TARNEL_CAUSE_NAME_NOT_RESOLVED, code);
    case WSAECONNREFUSED:
      return MakeFailure(TARNEL_CAUSE_CONNECTION_REFUSED, code);
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK:  // a blocking connect's send time-out
      return MakeFailure(TARNEL_CAUSE_CONNECT_TIMED_OUT, code);
    // This cause is the catch-all, so the code also goes into the text: 10054 gives "cannot
    // connect to the server (Windows Sockets error 10054)".
    default:
      return MakeFailure(
          TARNEL_CAUSE_CONNECT_FAILED, code,
          "cannot connect to the server (Windows Sockets error " + std::to_string(code) + ")");
  }
}

void SetLastStartError(const TarnelFailure& failure) {
  t_last_start = failure;
  // A waiting time belongs to one failure, so a new one clears it. SetLastRetryAfter must
  // therefore be called after this function, not before.
  t_last_retry_after = -1;
}

void SetLastRetryAfter(int64_t seconds) { t_last_retry_after = seconds < 0 ? -1 : seconds; }

int64_t LastRetryAfter() { return t_last_retry_after; }

// Null strings reach the callback as empty ones, and how is lent only for the call.
void NotifyEnd(const char* url, const char* save_path, bool completed, const TarnelFailure& how) {
  TarnelEndCallback callback;
  void* context;
  {
    // The pair is copied under the lock and called after it is released, so a callback may itself
    // call SetEndCallback. A callback replaced in between can still run once with its old context.
    MutexLock lock(callback_mutex);
    callback = end_callback;
    context = end_context;
  }
  if (callback != nullptr) {
    callback(context, url != nullptr ? url : "", save_path != nullptr ? save_path : "",
             completed ? 1 : 0, &how);
  }
}

// Replaces what the thread's previous successful start left. SetLastStartError does not touch this
// record, so it outlasts a later failed start. Both strings must be non-null, as std::string
// cannot be assigned from a null pointer.
void SetLastStart(const char* url, const char* save_path, int64_t length) {
  t_last_placed.any = true;
  t_last_placed.url = url;
  t_last_placed.save_path = save_path;
  t_last_placed.length = length;
}

void SetLastStartId(uint64_t id) { t_last_start_id = id; }

}  // namespace tarnel_reader

uint64_t MultiTaskDown::GetLastStartId() { return tarnel_reader::t_last_start_id; }

TarnelFailure MultiTaskDown::GetLastStartError() { return tarnel_reader::t_last_start; }

// Returns -1 and leaves the outputs untouched until a start on this thread has been recorded. Each
// output may be null when the caller does not want it, and a text cut to fit its buffer still
// counts as success.
int MultiTaskDown::GetLastStart(char* url, int url_size, char* save_path, int save_size,
                                int64_t* length) {
  const tarnel_reader::LastStart& last = tarnel_reader::t_last_placed;
  if (!last.any) return -1;
  tarnel_reader::CopyOut(last.url, url, url_size);
  tarnel_reader::CopyOut(last.save_path, save_path, save_size);
  if (length != nullptr) *length = last.length;
  return 0;
}

void MultiTaskDown::SetEndCallback(TarnelEndCallback callback, void* context) {
  // Both fields change under one lock, so NotifyEnd cannot pair a new callback with an old
  // context.
  tarnel_reader::MutexLock lock(tarnel_reader::callback_mutex);
  tarnel_reader::end_callback = callback;
  tarnel_reader::end_context = context;
}
