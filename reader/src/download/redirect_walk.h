// Internal: following a link's redirects to its final answer, for the start
// of a download and for the probes alike.
#ifndef TARNEL_READER_REDIRECT_WALK_H
#define TARNEL_READER_REDIRECT_WALK_H

#include <functional>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "TarnelHttpParser.h"
#include "download/download_options.h"
#include "download/login_cache.h"
#include "http/head_reader.h"
#include "http/request_text.h"
#include "http/response_head.h"
#include "net/transport.h"

namespace tarnel_reader {

// Redirects followed before a walk gives up.
constexpr int kMaxRedirects = 20;

// Sends the engine's GET request for host:port/path on conn, extra_lines
// (see RequestText) among its header lines, and reads the answer's head into
// head one byte at a time, so the connection is left at the first body
// byte. kClosed also stands for a request that could not be sent (head then
// stays empty). fields go into the block as RequestText puts them.
HeadEnd ExchangeHead(const Transport& transport, void* conn, const char* host, int port,
                     const char* path, char (&head)[kHeadBufferSize],
                     const std::string& extra_lines = std::string(),
                     const std::vector<HeaderField>& fields = {});
// Interim answers a hop skips before its final one; one more ends the walk.
constexpr int kMaxInterimAnswers = 8;

// Reads one head into reader, all of it by deadline_ms (NowMs's clock):
// first from *ahead, bytes read from conn before (which it takes), then what
// arrives on conn, at most kChunkRead bytes a receive. The bytes read past
// the head (the body's first ones, or the next head's) are left in *ahead.
HeadEnd ReadHeadBy(const Transport& transport, void* conn, HeadReader* reader, std::string* ahead,
                   int64_t deadline_ms);

// A hop's connection while it waits for its server: closed (through its
// transport) when the object goes, unless released; InterruptWalks shuts it
// down meanwhile.
class WatchedConnection {
 public:
  WatchedConnection(const Transport& transport, void* conn);
  ~WatchedConnection();
  WatchedConnection(const WatchedConnection&) = delete;
  WatchedConnection& operator=(const WatchedConnection&) = delete;
  void* get() const { return conn_; }
  void* release();  // no longer watched or closed here: the caller's
  void reset();     // closes it now

 private:
  const Transport* transport_;
  void* conn_;
};

// Shuts down the connection of every hop that waits for its server, on any
// thread, and makes walks begun or going on afterwards fail (cause
// TARNEL_CAUSE_SHUT_DOWN) until ResumeWalks. A hop's connect in progress
// gives up within about 50 ms.
void InterruptWalks();
void ResumeWalks();
bool WalksInterrupted();

enum class WalkEnd {
  kFinal,             // the last hop's answer is not a redirect
  kBadLink,           // a hop's link is neither http nor https, or names no port
  kNoConnection,      // a hop's connection (or TLS handshake) failed
  kNoAnswer,          // a hop's request could not be sent, or nothing came back
  kHeadTooLong,       // a hop's head went past ResponseHead::kMaxHead bytes
  kNoHeadInTime,      // a hop's head did not end within the connection time-out
  kTooManyInterim,    // more than kMaxInterimAnswers interim answers
  kSelfRedirect,      // a redirect to the link it answered
  kTooManyRedirects,  // more than kMaxRedirects redirects
};

struct WalkOptions {
  // The transport of a link whose scheme is neither http nor https; without
  // one such a link ends the walk with kBadLink.
  const Transport* other_schemes = nullptr;
  // Keep the final answer's connection open at its first body byte.
  bool keep_connection = false;
  // Parse a head longer than the parser's limit as far as it goes (its
  // status, say), ending the walk as kFinal with head_too_long, instead of
  // kHeadTooLong.
  bool parse_long_head = false;
  // Makes a hop's connection (owned by the walk, closed by the transport);
  // by default the transport connects to the hop's host and port.
  std::function<void*(const Transport&, const ParseUrlObj&)> connect;
  // Header lines (each ending in CR LF) sent in every hop's request besides
  // the engine's own: a continuation's Range and If-Range.
  std::string extra_lines;
  // The download's options: its fields go into the block of every hop's
  // request (see RequestText), and its origin fields only while the walk
  // stays on the first link's origin: the first hop elsewhere drops them for
  // the rest of the walk. A host's Authorization replaces the one a link's
  // userinfo would give. Every hop connects with its connect options (the
  // walk gives up on InterruptWalks besides their stop) and waits its
  // receive time-out for its answer head.
  DownloadOptions download;
  // Told each hop's request head as sent (true) and each answer head as
  // received (false), interim ones included.
  std::function<void(bool outgoing, const std::string& head)> on_head;
  // Not the walk's: told the id of the download it starts, once it has one.
  std::function<void(uint64_t id)> on_begin;
};

struct WalkResult {
  WalkEnd end = WalkEnd::kNoConnection;
  // The link of the last hop as shown and stored: as given (or as the
  // Location named it), less its userinfo.
  std::string link;
  const Transport* transport = nullptr;  // the last hop's
  // kFinal with keep_connection: the final answer's connection, closed by
  // its transport unless the caller releases it, and the bytes read from it
  // past the final head: the body's first, to be taken before any read.
  Connection conn;
  std::string ahead;
  int redirects = 0;  // redirects followed
  // Any end but kFinal: its cause. kFinal: what the final head says of its
  // status and body.
  TarnelFailure failure{};
  HeadFacts facts;
  bool head_cut = false;  // kFinal: the head ended without its empty line
  // kFinal with parse_long_head: the head went past the parser's limit (and
  // so counts as cut).
  bool head_too_long = false;
  int interim = 0;  // interim answers skipped on the last hop
  // The last hop's request as the walk made it, for further requests of
  // that link: the host's fields it carried, and the engine's own header
  // lines (a userinfo's Authorization), options.extra_lines left out.
  std::vector<HeaderField> fields;
  std::string own_lines;
  // The last hop's login: whether it sent credentials, why its final 401
  // was final, and the credentials it has (has_login), for the further
  // requests of its link to send as the login store says.
  bool login_sent = false;
  std::string login_note;
  bool has_login = false;
  OriginLogin login;
};

// Follows url through its redirects (301, 302, 303, 307, 308 with a
// Location, read line by line from a head of up to ResponseHead::kMaxHead
// bytes, each head's facts computed once: the walk decides by them and
// fills resp from them, see FillResponseRecord; a relative one is resolved
// against the link it answered). A hop's answer heads, interim ones (1xx
// but 101, at most kMaxInterimAnswers of them, skipped) and the final one,
// must arrive within the download's receive time-out (else GetNetTimeout())
// of its request, whatever pace the server sends them at; a head longer
// than the parser takes is refused (kHeadTooLong) unless parse_long_head.
// Each hop's link is read as a pasted link (see ReadLink): the parser gets
// its request form, so the scheme counts in any case, no fragment is sent
// and the target is encoded, while link->file_name is taken from the link
// as given. Credentials are looked up for each hop's origin: the host's
// (options.download.login) on the first link's origin, a userinfo on its
// own origin (a Location's own userinfo counts for its origin; the first
// hop on another scheme, host or port drops the link's for the rest of the
// walk), else the .netrc entry of the hop's host. They are sent when the
// server asks (a 401 with a Basic or Digest challenge, answered on a new
// connection, once, and once more for a stale Digest nonce), or at once
// where the login store says they were accepted; a 401 that stays is the
// hop's final answer. Every hop goes over the transport of its own link's scheme,
// clears the link's path and file name and the answer's status and location
// before it is parsed, and reads its head up to the empty line. link and
// resp receive the last hop's parse; fields the hops' answers leave out keep
// what an earlier hop set (its length, say).
WalkResult WalkRedirects(const std::string& url, ParseUrlObj* link, ParseServerResp* resp,
                         const WalkOptions& options);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_REDIRECT_WALK_H
