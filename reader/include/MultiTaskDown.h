// MultiTaskDown: the download manager that the host drives.
//
// The host keeps one object, calls MultiInitialize once, TarnelFileReader for
// every download, and MultiUnInitialize before unloading the engine.
// TarnelFileReader blocks its caller for the connection, the request, the
// redirects and the response header; it may be called from several threads
// at once, so one slow server delays only its own start. Reader jobs on the
// engine's worker pool serve the tasks of the table of 256 slots: they wait
// for bytes outside any lock, read what has arrived, and take the
// process-wide lock ccs only for the bookkeeping of a turn. The rows, the
// list's updates and the folder shown at an end go to the engine's one
// history writer, which performs them in order outside ccs, so a history
// file that another program keeps locked delays only the rows. Each task is
// served by one job at a time. The probes (RespAutoAllocStructHTTP/HTTPS) use no shared state and
// may run on any thread.
//
// Heap texts handed back by this header (FormatSizeText, FormatProgressText,
// GetReqHeader) are allocated with malloc; the caller releases them with
// free(). Records handed back by the probes belong to the caller, who frees
// them with TarnelHttpParser::FreeParseServerResp.
#ifndef TARNEL_MULTITASKDOWN_H
#define TARNEL_MULTITASKDOWN_H

#include <stdint.h>

#include <vector>

#include "TASK_INFO.h"
#include "TarnelHttpParser.h"
#include "tarnelreader_export.h"

class CSWrapper;         // the turns' lock (CSWrapper.h)
struct TarnelCookieJar;  // a run's cookies (TarnelCookieJar.h)
class NetSocketEx;       // a plain connection (NetSocketEx.h)

namespace tarnel_reader {
struct Engine;  // internal: the starts, slots and turns (engine/engine_access.h)
}  // namespace tarnel_reader

// Why a start was refused, or how a download in the table ended.
enum TarnelCause : int32_t {
  TARNEL_CAUSE_NONE = 0,            // started, or completed
  TARNEL_CAUSE_BAD_LINK,            // no link, neither http:// nor https://, or no port 1-65535
  TARNEL_CAUSE_NAME_NOT_RESOLVED,   // detail: the Windows Sockets code of the look-up
  TARNEL_CAUSE_CONNECTION_REFUSED,  // nothing listens at the server's port
  TARNEL_CAUSE_CONNECT_TIMED_OUT,   // the connection was not made within the time-out
  TARNEL_CAUSE_CONNECT_FAILED,      // another socket failure; detail: its Windows Sockets code
  TARNEL_CAUSE_TLS_HANDSHAKE,       // the TLS handshake failed; text: OpenSSL's reason
  TARNEL_CAUSE_TLS_CERTIFICATE,     // the certificate did not verify; detail: the verify result
  TARNEL_CAUSE_NO_ANSWER,           // the server sent no response head
  TARNEL_CAUSE_BAD_RESPONSE,        // a head cut off, without a status line, or an invalid length;
                                    // a transfer coding refused, or a coded body damaged
  TARNEL_CAUSE_HTTP_STATUS,         // a final status other than 200; detail: the status code
  TARNEL_CAUSE_REDIRECT_LOOP,       // a redirect to the link it answered
  TARNEL_CAUSE_TOO_MANY_REDIRECTS,  // more than 20 redirects
  TARNEL_CAUSE_HEADER_TOO_LONG,     // a response head of more than 64 KiB; detail: a
                                    // probe's status code, when the head had one
  TARNEL_CAUSE_SAVE_PATH,           // the save path is too long, refused or cannot be opened;
                                    // detail: errno or a TarnelSavePathRefusal
  TARNEL_CAUSE_TABLE_FULL,          // all 256 slots are taken
  // Ends of downloads in the table.
  TARNEL_CAUSE_CLOSED_EARLY,    // the server ended the body before it was whole
  TARNEL_CAUSE_TIMED_OUT,       // nothing arrived for the connection time-out, or a
                                // response head did not arrive whole within it
  TARNEL_CAUSE_RECEIVE_FAILED,  // the connection failed; detail: the Windows Sockets code
  TARNEL_CAUSE_WRITE_ERROR,     // the file took fewer bytes; detail: errno
  TARNEL_CAUSE_BAD_CHUNKS,      // a malformed chunked body
  TARNEL_CAUSE_SHUT_DOWN,       // ended by MultiUnInitialize
  TARNEL_CAUSE_STOPPED,         // ended by StopDownload: its row and partial file kept
  TARNEL_CAUSE_BAD_OPTION,      // a request option was refused (a reserved field name, a
                                // line break in a field); text: which
  TARNEL_CAUSE_FILE_IN_USE,     // the save file is being written by another download, of
                                // this process or another; it is left as it is
  TARNEL_CAUSE_FILE_DELETED,    // the file was deleted (or renamed over) while it downloaded
  TARNEL_CAUSE_PROXY_FAILED,    // the proxy could not be reached, or refused the connection
                                // or the tunnel; text: which proxy, and why
  TARNEL_CAUSE_PROXY_AUTH,      // the proxy asked for credentials (407) it was not given, or
                                // refused those sent; text: which proxy
  TARNEL_CAUSE_LOGIN_REFUSED,   // the server answered 401 to the credentials sent, or asked
                                // for credentials none were given for; detail: the status
  // A continuation with TarnelRequestOptions::keep_partial, of a file no
  // record vouches for; the file is left as it is.
  TARNEL_CAUSE_PARTIAL_LONGER,  // the file is longer than the server's (a 416 naming a
                                // smaller complete length); text: both lengths
  TARNEL_CAUSE_PARTIAL_KEPT,    // the server's answer would replace the file from byte 0
                                // (a 200, or a range that does not fit); detail: the status
};

// Details of TARNEL_CAUSE_SAVE_PATH beside errno values: why a save path was
// refused before anything was written to it.
enum TarnelSavePathRefusal : int32_t {
  TARNEL_SAVE_PATH_SYMBOLIC_LINK = -1,  // its last part is a symbolic link, never followed
  TARNEL_SAVE_PATH_NOT_REGULAR = -2,    // a folder, a device, a FIFO or a socket
  TARNEL_SAVE_PATH_HISTORY_FILE = -3,   // one of the task database's own files
};

// A cause with its detail and a text for people ("404 Not Found", "name not
// resolved", "certificate verify failed: unable to get local issuer
// certificate"), NUL-terminated.
struct TarnelFailure {
  int32_t cause;   // a TarnelCause
  int32_t detail;  // as the cause says, else 0
  char text[256];
};

// How the calling thread's last TarnelFileReaderContinue that returned 0
// began (see GetLastContinue).
enum TarnelContinueStart : int32_t {
  TARNEL_CONTINUE_APPENDED = 0,  // 206: the missing bytes are appended from byte `from`
  TARNEL_CONTINUE_WHOLE,         // 416: the file was whole; it completes at once
  TARNEL_CONTINUE_CHANGED,       // the server's version is another, or it ignores
                                 // ranges: downloaded again from byte 0
  TARNEL_CONTINUE_FROM_START,    // nothing to check the file against: from byte 0
  // TarnelFileReaderContinueAny only:
  TARNEL_CONTINUE_UNVERIFIED,  // 206 without a validator: appended from byte `from`
  TARNEL_CONTINUE_REPLACED,    // the server sent the whole file: replaced from byte 0
};

struct TarnelContinueInfo {
  int32_t start;   // a TarnelContinueStart
  uint64_t from;   // APPENDED, WHOLE: the partial file's size (of a file written at
                   // offsets by several connections: the bytes it held); else 0
  uint64_t total;  // the length of the whole file, 0 when the answer gave none
};

// Called once for every download that was placed in the table, when it ends:
// its link (the last hop's), its save path, 1 when it completed (cause
// TARNEL_CAUSE_NONE) or 0, and how it ended. Runs on the engine's history
// writer once the rows of the end are written (the finished row, or the
// running row left), without any engine lock held; it must not wait for
// another thread, or the history waits with it. The texts are lent for the
// call.
// A host's request options for one download (TarnelFileReaderWithOptions).
// Null texts, 0 and a null record leave the engine's own.
struct TarnelRequestOptions {
  const char* user_agent;  // replaces the block's User-Agent
  const char* referer;     // replaces the block's Referer; "" sends none
  const char* cookie;      // a Cookie field's value
  // field_count fields "Name: value" (blanks around the value dropped): each
  // replaces the block's field of its name (the first of a repeated name
  // does), else it is added. Host, Range, Content-Length, Transfer-Encoding
  // and Connection are refused, as is a name that is not a token or a field
  // with a control character (CR, LF, NUL, DEL...; a tab is taken) in it. A User-Agent or Referer
  // among them wins over user_agent and referer.
  const char* const* fields;
  int32_t field_count;
  // Each connect and TLS handshake, of every connection the download makes
  // (those of -x's split among them); 0: GetNetTimeout().
  int32_t connect_timeout_ms;
  // The wait for each answer head, and the silence that fails a running
  // download; 0: GetNetTimeout().
  int32_t receive_timeout_ms;
  // Nonzero: TLS certificates are not verified (names nor chains), on every
  // connection of the download.
  int32_t insecure;
  // Called on the starting thread with each hop's request head as sent
  // (outgoing 1) and each answer head as received (outgoing 0), interim
  // answers included; the text is the head's bytes, length of them, valid
  // for the call only. Null: not called.
  void (*on_head)(void* context, int outgoing, const char* head, int length);
  void* head_context;
  // This download's own speed limit in bytes per second, beside the
  // engine's (SetRateLimit); 0: none. SetDownloadRateLimit changes it.
  uint64_t rate_limit;
  // A PEM file of CA certificates its TLS connections trust beside the
  // default roots; null: none. A file that cannot be read fails their
  // handshakes (TARNEL_CAUSE_TLS_HANDSHAKE).
  const char* ca_file;
  // Called on the starting thread with the download's id (GetLastStartId)
  // as soon as the start has it, before anything is sent, so that a host
  // knows which download of the snapshot a start of its own is while the
  // start runs. Null: not called.
  void (*on_begin)(void* context, uint64_t id);
  void* begin_context;
  // The proxy of every connection the download makes to an http:// link
  // (proxy_http) and to an https:// link (proxy_https), each hop of a
  // redirect judged by its own scheme and host: "scheme://[user:pass@]host[:port]"
  // with scheme http, https (TLS to the proxy, verified against its name),
  // socks5 (the name resolved here) or socks5h (the name handed to the
  // proxy). Port when none is given: 443 for https, else 1080, as curl
  // takes it. Null or "": no proxy, a direct connection. A proxy
  // that cannot be reached or refuses fails the download
  // (TARNEL_CAUSE_PROXY_FAILED, TARNEL_CAUSE_PROXY_AUTH): never a direct
  // connection instead.
  const char* proxy_http;
  const char* proxy_https;
  // "USER:PASS" for the proxy when its link carries none; null: none.
  // Sent to the proxy only, never to an origin nor into a tunnel.
  const char* proxy_user;
  // Hosts reached directly even with a proxy: comma-separated names (each
  // matching itself and its subdomains, a leading dot allowed), IPv4 and
  // IPv6 addresses and CIDR ranges; "*" matches every host. Null: none.
  const char* no_proxy;
  // Nonzero: the requests name the host alone, as user_agent (or a
  // User-Agent field) gives it (none when neither does), and carry no
  // browser's fields: of the fixed block only "Accept: */*" and the
  // connection's own field stay; a Referer, an Accept-Language and the
  // others are sent only when the host gives them. 0: the fixed block.
  int32_t own_identity;
  // A TARNEL_START_CONTINUE_ANY of a file that no record vouches for: with
  // 1, a 416 naming a complete length shorter than the file refuses the
  // start with TARNEL_CAUSE_PARTIAL_LONGER, the file untouched; with 2, so
  // does that, and an answer that would replace the file from byte 0 (a
  // 200, or a 206 or 416 that does not fit) refuses it with
  // TARNEL_CAUSE_PARTIAL_KEPT: the file is never emptied. A file the
  // engine's own record vouches for is replaced as before. 0: as
  // TarnelFileReaderContinueAny.
  int32_t keep_partial;
  // The run's cookies (TarnelCookieJar.h), lent for the call: the jar is
  // kept by the download until it ends. Every answer's Set-Cookie fields go
  // into it and every request, on every hop and connection, carries the
  // cookies of it that match, behind a Cookie the host gave. Null: no
  // cookies are kept.
  TarnelCookieJar* cookie_jar;
  // Credentials for the link's own origin (scheme, host and port), given
  // only when its server asks for them (a 401 with a Basic or Digest
  // challenge), and never to another origin; they win over the link's
  // userinfo, and an Authorization among fields goes instead of both. Null
  // login_user: none. A null login_password with a user takes the .netrc
  // entry's password for that user (see netrc_file), else "".
  const char* login_user;
  const char* login_password;
  // A .netrc file (machine, login, password, default) whose entries give
  // credentials for the hosts that neither login_user nor a link's userinfo
  // gives any for, on every hop; read once at the start. Null, or one that
  // cannot be read: none.
  const char* netrc_file;
  // Nonzero: login_user's credentials go as Basic with the first request to
  // the link's origin, without waiting for a 401 (wget's
  // --auth-no-challenge; curl -u's habit), for servers that answer 404 or
  // 403 to a request without them. The server sees the password whatever
  // scheme it would have asked for.
  int32_t login_at_once;
  // Nonzero: a continuation (TARNEL_START_CONTINUE or _CONTINUE_ANY) whose
  // answer would replace the partial file from byte 0, a whole file (200)
  // or a range of another version (a 206 or 416 that does not fit the
  // record), also of a file the engine's own record vouches for, refuses
  // the start with TARNEL_CAUSE_PARTIAL_KEPT instead: the file and its
  // record are left as they are. 0: as keep_partial says.
  int32_t keep_changed_partial;
};

// Which of the starts TarnelFileReaderWithOptions makes.
enum TarnelStartKind : int32_t {
  TARNEL_START_FILE = 0,      // TarnelFileReader
  TARNEL_START_FOLDER,        // TarnelFileReaderToFolder
  TARNEL_START_STREAM,        // TarnelFileReaderToStream
  TARNEL_START_CONTINUE,      // TarnelFileReaderContinue
  TARNEL_START_CONTINUE_ANY,  // TarnelFileReaderContinueAny
};

struct TarnelStartRequest {
  int32_t kind;  // a TarnelStartKind
  char* url;
  // FILE and the continuations: the save path; FOLDER: the folder; STREAM:
  // the name that stands for the stream.
  char* save_path;
  int32_t overwrite;   // FOLDER
  int32_t descriptor;  // STREAM
  char* saved_path;    // FOLDER: receives the path chosen
  int32_t saved_size;
};

// Where a download of the snapshot (GetDownloadStates) stands.
enum TarnelDownloadStateKind : int32_t {
  TARNEL_STATE_STARTING = 0,  // its start is connecting, asking or following redirects
  TARNEL_STATE_DOWNLOADING,   // in the table, receiving its body
  TARNEL_STATE_STOPPED,       // ended by StopDownload or MultiUnInitialize; can be continued
  TARNEL_STATE_FAILED,        // its start was refused, or it ended otherwise; how says why
  TARNEL_STATE_FINISHED,      // completed
};

// One download of the snapshot. url and save_path are heap texts (malloc);
// FreeDownloadStates releases them.
struct TarnelDownloadState {
  char* url;          // the link as given while starting, then the last hop's
  char* save_path;    // the path written to ("" while a start into a folder has not chosen it)
  uint64_t received;  // bytes in the file, a continued file's first part included
  int64_t total;      // the whole length, -1 while it is unknown
  uint64_t bytes_per_second;  // over the last report interval (about a second), 0 once ended
  int32_t state;              // a TarnelDownloadStateKind
  TarnelFailure how;          // STOPPED and FAILED: the cause, as the end callback gives it
};

typedef void (*TarnelEndCallback)(void* context, const char* url, const char* save_path,
                                  int completed, const TarnelFailure* how);

// One download of the snapshot with its id (GetDownloadStatesEx). Newer
// layouts of this record only add fields at its end: a caller names the
// size of the record it was built with, and the engine fills the fields
// both know. url and save_path are heap texts (malloc);
// FreeDownloadStatesEx releases them.
struct TarnelDownloadStateEx {
  uint32_t size;    // the bytes of the record the engine filled
  uint64_t id;      // the download's id (GetLastStartId): never 0, never used twice in a process
  char* url;        // the link as given while starting, then the last hop's
  char* save_path;  // as TarnelDownloadState's
  // Bytes written into the file, a continued file's earlier part included:
  // of a download over several connections the ranges written together,
  // never the size the file shows while it still has holes.
  uint64_t received;
  int64_t total;              // the whole length, -1 while it is unknown
  uint64_t bytes_per_second;  // every connection of it together, over the last report interval
  int32_t connections;        // connections receiving its bytes now; 0 unless DOWNLOADING
  int32_t state;              // a TarnelDownloadStateKind
  TarnelFailure how;          // STOPPED and FAILED: the cause, as the end callback gives it
  // The options it runs with.
  int32_t connections_asked;  // the most connections it may use (SetConnections at its start)
  int32_t insecure;           // nonzero: its TLS certificates are not verified
  uint64_t rate_limit;        // its own speed limit in bytes per second, 0: none
  uint64_t revision;          // the snapshot's revision when this download last changed
};

// What is left of a download at its save path (CheckPartialFile).
enum TarnelPartialKind : int32_t {
  TARNEL_PARTIAL_MISSING = 0,  // no regular file there
  TARNEL_PARTIAL_ON_DISK,      // a file that nothing vouches for: continuing it starts over
  TARNEL_PARTIAL_CONTINUABLE,  // a continuation of the link asks only for what the file lacks
};

struct TarnelPartialFile {
  int32_t kind;  // a TarnelPartialKind
  // Nonzero: written at offsets by several connections, so that its size
  // says nothing of what it holds.
  int32_t split;
  // Bytes of the download the file holds: a split file's recorded ranges
  // together (0 when none can be read), else its size; 0 when missing.
  uint64_t held;
  uint64_t total;  // the length recorded for the file, 0 when unknown
  // Nonzero: an open file of another download (of this process or another)
  // holds it: that download writes it now.
  int32_t in_use;
};

// Bytes first to end - 1 of a file.
struct TarnelByteSpan {
  uint64_t first;
  uint64_t end;
};

// What the history records of the version a file was downloaded from
// (GetFileRecord). The texts are heap texts (malloc), "" for none, and spans
// a heap array; FreeFileRecord releases them.
struct TarnelFileRecord {
  char* start_link;     // the link it was started with, less its userinfo
  char* final_link;     // its last hop's, after the redirects
  char* etag;           // the server's strong entity tag, quotes included
  char* last_modified;  // the server's Last-Modified
  uint64_t total;       // the recorded length, 0 when unknown
  // Nonzero: written at offsets by several connections; spans are then the
  // ranges recorded as written (joined, in order), as they were last recorded.
  int32_t split;
  TarnelByteSpan* spans;
  int32_t span_count;
};

// What RemoveDownload forgets beside the running-table rows, the record of
// the file's version and its ranges.
enum TarnelRemoveFlags : int32_t {
  TARNEL_REMOVE_FINISHED_ROWS = 1,  // the finished table's rows of the path
  TARNEL_REMOVE_FILE = 2,           // the file itself
};

enum TarnelRemoveResult : int32_t {
  TARNEL_REMOVED = 0,         // forgotten as asked (a file already missing counts as deleted)
  TARNEL_REMOVE_RUNNING,      // a download of this process writes the file: nothing removed
  TARNEL_REMOVE_IN_USE,       // an open file of another process holds it: nothing removed
  TARNEL_REMOVE_NOT_WRITTEN,  // the history could not be written; the file is kept
  TARNEL_REMOVE_FILE_KEPT,    // the rows are gone, the file could not be deleted
};

class TARNELREADER_API MultiTaskDown {
 public:
  // Download manager: running table, pool of 10 workers, empty task table.
  // Once the engine runs, further calls until MultiUnInitialize only let
  // starts run again after InterruptStarts: the downloads under way keep
  // their table and their workers.
  void MultiInitialize();
  // Destroys the pool (waiting for every reader job), then tears the table down.
  void MultiUnInitialize();
  // Starts a download of url into save_path: 0 when the task was started,
  // -1 otherwise. Redirects are followed as the probes follow them (at most
  // 20; a Location equal to the current link is refused). A link's
  // userinfo goes to its own origin only, once its server asks (a 401 with
  // a Basic or Digest challenge); a 401 that stays refuses the start with
  // TARNEL_CAUSE_LOGIN_REFUSED. A login a server accepted is sent at once by
  // the later requests of the run that have the same one (see
  // ForgetLogins). Safe to call from several threads at once, also while
  // downloads run.
  int TarnelFileReader(char* url, char* save_path);
  // Starts a download of url into the folder folder (null or "" is the
  // current one) under the name its final answer gives: the one
  // Content-Disposition offers, else the last link's, made safe and free by
  // the rules of TarnelSaveName (an existing file is kept unless overwrite is
  // nonzero, and two downloads never get one path: overwrite never replaces
  // a file that another download of this process wrote). One request per
  // download: no probe is needed first. On success the path chosen is copied
  // into saved_path (saved_size bytes, always NUL-terminated, cut when it
  // does not fit). 0 or -1 and the causes as TarnelFileReader; safe from
  // several threads at once.
  int TarnelFileReaderToFolder(char* url, char* folder, int overwrite, char* saved_path,
                               int saved_size);
  // Starts a download of url into the open descriptor (1 is standard
  // output), written as it is: at its position and in its append mode, never
  // reopened, truncated or rewound. name stands for it wherever a save path
  // is reported (the end callback, GetLastStart; null is ""). Such a
  // download keeps no running-table row, no validators record and no
  // finished-table row, and no folder is shown at its end: bytes written to
  // a stream cannot be taken back, so it is never continued. The engine
  // writes through a duplicate of descriptor, closed at the download's end.
  // 0 or -1 and the causes as TarnelFileReader; safe from several threads.
  int TarnelFileReaderToStream(char* url, int descriptor, char* name);
  // Continues the download of url into the partial file save_path, checking
  // first that the file still belongs to the server's version of url. Every
  // start (TarnelFileReader, TarnelFileReaderToFolder, this one when it
  // starts over) records that version for its save path: the strong ETag of
  // the final answer, else its Last-Modified, and its length, with the link
  // as given and as its last hop (the table VXResumeDb beside the running
  // table). When the file holds N > 0 bytes, the record is of this link (as
  // given or as its last hop), has a validator and a length of at least N,
  // the request is a start's plus "Range: bytes=N-" and "If-Range:" with the
  // validator, on every hop. The final answer then decides:
  //  - 206 whose Content-Range runs from N to the end of the recorded length
  //    (and whose Content-Length, if any, agrees): the file is opened for
  //    appending and the task runs from recv_len = N of total_len = that
  //    length; rows, progress, completion and the end callback as for a
  //    start. The body ends at the range's last byte however it is
  //    delimited: bytes past it are not written, and an end before it is a
  //    cut-off (TARNEL_CAUSE_CLOSED_EARLY);
  //  - 200: the file is emptied and downloaded from byte 0 as by a start,
  //    and the record renewed;
  //  - 416 with "bytes */N" and N the recorded length: the file is whole; the
  //    task completes on its first turn (finished-table row, folder shown,
  //    end callback with completed 1), its body unread;
  //  - a 206 or 416 that does not fit, or whose ETag (or, without one, its
  //    Last-Modified) is not the recorded one: asked again without Range,
  //    as a start;
  //  - any other status: refused as a start refuses it, the file untouched.
  // Without such a record, with an empty or missing file, or with a file
  // longer than the record, the request is a start's: from byte 0. A file
  // that a download over several connections left with holes is continued
  // from the ranges recorded for it instead (see SetConnections), also
  // after the process was killed.
  // Running-table rows that earlier runs left for save_path are replaced by
  // the task's one row. 0 or -1 and the causes of GetLastStartError as
  // TarnelFileReader (a file that changed size meanwhile: SAVE_PATH);
  // redirects, the hop limit, TLS checks, the 256 slots and InterruptStarts
  // as for a start. Safe from several threads at once, for different files.
  int TarnelFileReaderContinue(char* url, char* save_path);
  // As TarnelFileReaderContinue, and a partial file that no record vouches
  // for is continued as well, as wget -c and curl -C - do: with N > 0 bytes
  // in it, the request asks "Range: bytes=N-" without If-Range; a 206 whose
  // Content-Range runs from N to the end of the complete length it names is
  // appended (TARNEL_CONTINUE_UNVERIFIED, total that length); a 416 naming N
  // as the complete length completes the file as it is (WHOLE); a 200, or a
  // 206 or 416 that does not fit (asked again without Range), replaces the
  // file from byte 0 (REPLACED). Never writes another path than save_path.
  int TarnelFileReaderContinueAny(char* url, char* save_path);
  // The start start->kind names, as that entry point makes it (the same
  // returns, causes, GetLastStart and GetLastContinue), with the host's
  // options: its fields go into the block of every hop's request, except
  // Cookie and Authorization (from fields or cookie), which only the hops on
  // the link's own origin (scheme, host and port) get: the first redirect to
  // another origin drops them for the rest of the chain; the cookies of a
  // cookie_jar go to every request they match instead. A refused option
  // refuses the start before anything is sent (TARNEL_CAUSE_BAD_OPTION). The
  // time-outs hold for this download alone; continuing it later takes the
  // options given then. Safe from several threads at once.
  int TarnelFileReaderWithOptions(const TarnelStartRequest* start,
                                  const TarnelRequestOptions* options);
  // How the calling thread's last TarnelFileReaderContinue that returned 0
  // began; zeroes before the first.
  static TarnelContinueInfo GetLastContinue();
  // The reader job queued once per started download; returns null.
  static void* ReaderThread(void* manager);

  // Why the calling thread's last TarnelFileReader returned -1 (cause
  // TARNEL_CAUSE_NONE after one that returned 0), or what its last probe
  // found, as WSAGetLastError keeps the last socket error of a thread.
  static TarnelFailure GetLastStartError();
  // When the calling thread's last start was refused with an HTTP status
  // (TARNEL_CAUSE_HTTP_STATUS): the seconds its answer's Retry-After asked
  // for, as delay-seconds, at most 86400; -1 when it had none, had another
  // form, or the start ended otherwise.
  static int64_t GetLastRetryAfter();
  // What the calling thread's last start that returned 0 placed in the
  // table: the link its row shows (the last hop's), the path its file is
  // written to, and the body length its answer announced (-1 when it gave
  // none, as for a chunked body). Texts are copied into the buffers given
  // (size bytes, always NUL-terminated, cut when they do not fit; null
  // buffers are skipped). 0, or -1 when this thread has started nothing.
  static int GetLastStart(char* url, int url_size, char* save_path, int save_size, int64_t* length);
  // Ends every start and probe in progress, on any thread, within moments:
  // their connections are shut down and their connects and TLS handshakes
  // still in progress (with a server that does not answer, say) given up,
  // and they return -1 (or the record as far as it was filled) with the
  // cause TARNEL_CAUSE_SHUT_DOWN, as do the starts and probes made
  // afterwards, until the next MultiInitialize. Downloads in the table are
  // not touched: MultiUnInitialize ends those.
  static void InterruptStarts();
  // Keeps the task database files (the running table, the finished table)
  // in folder, an absolute path, instead of the current directory, and
  // opens the running table there; null or "" goes back to the current
  // directory. The library opens no file before its first use, so a host
  // that calls this first leaves nothing in the current directory. 0 when
  // done, -1 for a relative folder or while the engine runs (between
  // MultiInitialize and MultiUnInitialize). No other engine call may run
  // meanwhile.
  static int UseDatabaseFolder(const char* folder);
  // Stops the download that writes to save_path (the path as it was given
  // or chosen; for a stream, its name): its connection is shut down, and its
  // next turn ends it as a failed turn does, with cause TARNEL_CAUSE_STOPPED
  // ("stopped") for the end callback and the snapshot: its running-table row
  // and its partial file stay, for TarnelFileReaderContinue or
  // TarnelFileReaderContinueAny. A start still in progress for save_path is
  // refused with that cause before its task is placed. Returns 0 when such a
  // download was found (it may still complete first, if its last bytes had
  // arrived), -1 otherwise; the end follows within moments, on an engine
  // thread. Safe from any thread, the end callback's too: it never waits.
  int StopDownload(const char* save_path);
  // The snapshot of the downloads: every start in progress, every download in
  // the table, and the last 256 that ended (an ended one is dropped once a
  // new start names its save path, and at MultiInitialize of a new run), in
  // the order they began. Copies at most capacity of them into states (null
  // with 0 asks only for the count) and returns how many there are, so a
  // caller whose array was too small asks again. The figures are the
  // engine's as of its last turn of each download: a finished download's
  // received is its file's size. A download shows as ended once the rows of
  // its end are written, as the end callback comes. Release what was copied with
  // FreeDownloadStates. Safe from any thread.
  static int GetDownloadStates(TarnelDownloadState* states, int capacity);
  // Frees the texts of count records copied by GetDownloadStates.
  static void FreeDownloadStates(TarnelDownloadState* states, int count);
  // The same snapshot with ids, connections and options: the same downloads
  // in the same order, copied into records of record_size bytes each (the
  // caller's sizeof(TarnelDownloadStateEx)). Returns how many there are, or
  // -1 for a record_size below the first layout's. Safe from any thread.
  static int GetDownloadStatesEx(TarnelDownloadStateEx* states, int capacity, uint32_t record_size);
  // Frees the texts of count records copied by GetDownloadStatesEx.
  static void FreeDownloadStatesEx(TarnelDownloadStateEx* states, int count, uint32_t record_size);
  // The snapshot's revision: it grows whenever a download of it begins, is
  // placed, writes bytes, changes its speed, connections or limit, ends or
  // is dropped, and at the MultiInitialize of a new run.
  static uint64_t GetDownloadStatesRevision();
  // Waits until the revision is another than revision, timeout_ms have
  // passed (negative: no time-out) or WakeDownloadStatesWaiters is called,
  // and returns the revision then. Holds no engine lock while it waits; safe
  // from any thread but the end callback's.
  static uint64_t WaitDownloadStates(uint64_t revision, int timeout_ms);
  // Ends every WaitDownloadStates in progress (a host that shuts down).
  static void WakeDownloadStatesWaiters();
  // The id of the calling thread's last start, placed or refused (its
  // download in the snapshot); 0 before the first, and after a start call
  // refused before it began (a bad option).
  static uint64_t GetLastStartId();
  // StopDownload and SetDownloadRateLimit of the download with id; a start
  // still in progress is stopped as StopDownload stops it. 0 when found,
  // -1 otherwise.
  int StopDownloadById(uint64_t id);
  int SetDownloadRateLimitById(uint64_t id, uint64_t bytes_per_second);
  // Whether the partial file save_path can be continued from url, judged as
  // TarnelFileReaderContinue judges it: the file, the record of its version
  // (of this link as given or as its last hop, with a strong ETag or a
  // Last-Modified, and a length the file does not exceed) and, for a file
  // written at offsets, the ranges recorded beside it. 0 with *partial
  // filled, -1 for a null argument. Safe from any thread.
  static int CheckPartialFile(const char* url, const char* save_path, TarnelPartialFile* partial);
  // The record of save_path's version and, for a file written at offsets,
  // its written ranges, into *record: 1 when there is one, 0 when none (the
  // record then empty, still to be freed), -1 for a null argument. Reads the
  // history (after what was posted before); safe from any thread.
  static int GetFileRecord(const char* save_path, TarnelFileRecord* record);
  static void FreeFileRecord(TarnelFileRecord* record);
  // Forgets the download of save_path: its running-table rows, the record
  // of its version and its ranges, its ended downloads in the snapshot, and
  // as flags (TarnelRemoveFlags) say its finished-table rows and its file. Refused while a download
  // of this process (or its start) writes the file, and while another process's download holds it
  // open. Returns a TarnelRemoveResult; *error (may be null) receives the errno of a deletion that
  // failed, else 0.
  static int RemoveDownload(const char* save_path, int flags, int* error);
  // Forgets which logins servers accepted in this run (MultiUnInitialize
  // does too), so that every later request waits for its server's
  // challenge again: for a host whose user changed a password, say. Safe
  // from any thread.
  static void ForgetLogins();
  // The one end callback of the process (null: none), and its context,
  // passed back to it. Set it before the first start.
  static void SetEndCallback(TarnelEndCallback callback, void* context);
  // How many connections each download started from now on may use (1 to
  // 16; 1, the default: one connection, as a plain request) and the smallest
  // range one splits off (bytes; 0: 1 MiB). With more than one, a start asks
  // for "Range: bytes=0-"; a server that answers 206 for the whole file with
  // a strong ETag (else a Last-Modified) gets further connections, each
  // asking for one range with If-Range, each range written at its offset.
  // The download stays one task: one row, one end. A server without ranges
  // is read over one connection. Extra connections send the fields of the
  // first request (the host's options, a link's credentials, as far as the
  // redirects left them to the last hop). Such a download's record marks
  // its file as one that may have holes, which no plain continuation
  // appends to; beside it the ranges written are recorded (as each range
  // ends, and about once a second or every 4 MiB, always after their bytes
  // were written), so that TarnelFileReaderContinue, also after the process
  // was killed, asks only for the ranges missing: the first one on the
  // continuation's own request ("Range: bytes=a-b" and If-Range), the others
  // over further connections as a split download's (one when count is 1).
  // Only a 206 for exactly that range of the recorded version is written; a
  // 200 (the file changed) replaces the file from byte 0, any other answer
  // starts it over as a plain start. A download stopped with its bytes
  // written from the start without a hole gets a plain record instead, its
  // file cut to them. A file is complete only once every range is written.
  static void SetConnections(int count, uint64_t min_split);
  // The engine's speed limit in bytes per second for all downloads
  // together, every connection counted (0, the default: none). May change
  // at any time; running downloads follow at once. Readers held back sleep.
  static void SetRateLimit(uint64_t bytes_per_second);
  static uint64_t GetRateLimit();
  // The speed limit of the download that writes to save_path (as
  // StopDownload finds it), every connection of it counted, beside the
  // engine's limit: each byte needs both (0 lifts this one). Takes effect
  // at once; a start sets it from TarnelRequestOptions::rate_limit. 0 when
  // such a download was found, -1 otherwise. Safe from any thread.
  int SetDownloadRateLimit(const char* save_path, uint64_t bytes_per_second);

  // Probes url over plain TCP, or TLS for the https hops, following at most
  // 20 redirects; a relative "Location:" is resolved against the link it
  // answered, and a redirect to the current link counts as final (status
  // 200). Each hop's head is read up to its empty line. Returns the final
  // parsed response, owned by the caller, or null when a connection cannot
  // be made. After redirects its location holds the absolute link the walk
  // ended on. A server that closes without answering gives the record as far
  // as it was filled (status 0 when nothing was parsed). Either way the
  // probe leaves its cause for GetLastStartError, as a start does (none for
  // a final 200).
  ParseServerResp* RespAutoAllocStructHTTP(char* url);
  // The same, starting over TLS: hops whose link is https (or has no scheme
  // the parser knows) use TLS, http hops plain TCP.
  ParseServerResp* RespAutoAllocStructHTTPS(char* url);
  // The same as the one of url's scheme, every hop made as options say
  // (their proxies, time-outs and trust; null: none, as above); null, with
  // GetLastStartError's cause, for options that are refused too.
  ParseServerResp* ProbeWithOptions(char* url, const TarnelRequestOptions* options);

  // One turn of the task in slot index; see the HTTP and HTTPS transfers.
  static bool ReadDataHTTP(TASK_INFO* info, MultiTaskDown* manager, int index);
  static bool ReadHeaderHTTP(TASK_INFO* info, MultiTaskDown* manager, int index);
  static bool ReadDataHTTPS(TASK_INFO* info, MultiTaskDown* manager, int index);

  unsigned long GetAllTaskCount() const;  // task_count
  unsigned long GetMaxTaskCount() const;  // 256
  // Copies the three fields: both objects then share one table.
  MultiTaskDown& operator=(const MultiTaskDown& other);

 private:
  friend struct MultiTaskDownTestAccess;  // tests reach the private members through it
  friend struct tarnel_reader::Engine;    // the engine's own side of the table and turns

  // Splits url into host (port suffix kept), path (without the leading "/")
  // and *port (80 for http://, 443 for https://, else 0, or the value behind
  // a ":" in the host). False for a null or empty url. REQUIRES: host and
  // path have room for the link.
  bool ParseUrl(char* url, char* host, char* path, int* port);
  // The engine's request: request line, "Host: host:port", the fixed header
  // block and the empty line, however long path is. Null when memory runs out.
  char* GetReqHeader(const char* method, const char* host, int port, const char* path);
  // The value of the first "Content-Length:" (case-sensitive) in header, 0
  // when absent or without digits.
  unsigned long GetReceiveLength(char* header);
  // A TCP connection to host and port with the engine's time-outs, owned by
  // the caller (release it with DeleteFailedNetSocketEx), or null.
  NetSocketEx* NewNetSocketEx(char* host, int port);
  // Shuts the connection down both ways, closes and deletes it; null is ignored.
  void DeleteFailedNetSocketEx(NetSocketEx* sock);

  TASK_INFO* AllocNewTaskInfoHTTP(NetSocketEx* sock, ParseServerResp* resp, const char* host,
                                  int port, const char* path, char* save_path);
  TASK_INFO* AllocNewTaskInfoHTTPS(ParseServerResp* resp, const char* host, int port,
                                   const char* path, char* save_path);

  void Initialize();
  void Uninitialize();
  TASK_INFO* GetTaskInfoByIndex(int index);
  // Places info by the add rule; the table owns it from then on. With every
  // slot occupied the record is released instead.
  void AddTaskInfoToArray(TASK_INFO* info);
  // REQUIRES: ccs held (the turns call it). The folder is shown by the
  // history writer, after the rows posted before.
  void DeleteIndexTaskOrOpen(int index, bool open);
  void ShowTargetToFolder(char* path);
  // The lock of the turns: held by a reader for one turn of one task.
  // Constructed when the library is loaded, destroyed when it is unloaded.
  static CSWrapper ccs;

  // One past the highest occupied slot, 0 when the table is empty. Written
  // only under the slot lock of the table (task_table.cpp); read atomically.
  uint32_t task_count = 0;
  // 256 slots; null entries are empty. Guarded by the slot lock, which is
  // never held while list messages are sent, I/O is done or ccs is taken.
  TASK_INFO** task_slots = nullptr;
  int32_t spare = 0;
};

// A byte count as "%.1f%s\n" with the units Byte, KB, MB and GB (1536 gives
// "1.5KB\n"; 1024 GB and more stay in GB). Null when memory runs out.
TARNELREADER_API char* FormatSizeText(uint64_t bytes);
// received of total as "%d/100\n", truncated toward zero; "0/100" (without
// line feed) for nothing received or less than one percent, and "0/100\n"
// for a total of 0. A share above INT_MAX percent (far more received than
// the total) prints as INT_MAX. Every result is a new text. Null when memory
// runs out.
TARNELREADER_API char* FormatProgressText(uint64_t received, uint64_t total);

#endif  // TARNEL_MULTITASKDOWN_H
