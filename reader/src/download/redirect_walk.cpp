#include "download/redirect_walk.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "NetSocketEx.h"
#include "base/clock.h"
#include "base/task_failure.h"
#include "base/thread_annotations.h"
#include "download/login_cache.h"
#include "http/auth_challenge.h"
#include "http/link_form.h"
#include "http/request_text.h"
#include "net/proxy_route.h"
#include "net/url_resolve.h"

namespace tarnel_reader {
namespace {

std::vector<char> Terminated(const std::string& text) {
  std::vector<char> out(text.begin(), text.end());
  out.push_back('\0');
  return out;
}

// Why a link whose port cannot be read is refused. The text names nothing
// of the link: what stands before its host may be a user's password.
std::string BadAuthorityText(const LinkForm& form) {
  // An "@" behind the authority: most likely a userinfo with a "/", "?" or
  // "#" in it, which ends the authority early.
  size_t authority = form.named.find("//");
  if (authority != std::string::npos && form.named.find('@', authority + 2) != std::string::npos) {
    return "the link's host and port cannot be read (a \"/\", \"?\" or \"#\" before its \"@\" "
           "is written %2F, %3F or %23)";
  }
  return "the link's port is not a number from 1 to 65535";
}

// The credentials a hop on link_host has: the host's on the first link's
// origin (curl's -u wins over a link's userinfo there), else the userinfo
// given for this origin, else the .netrc entry of the host.
bool HopCredentials(const LoginOptions& logins, bool on_first_origin, bool userinfo_here,
                    const std::string& userinfo, const char* link_host, Credentials* out,
                    bool* from_host) {
  *from_host = false;
  const NetrcEntry* netrc = NetrcEntryFor(logins.netrc, link_host != nullptr ? link_host : "");
  if (on_first_origin && logins.given) {
    out->user = logins.user;
    out->password = logins.password;
    // A user without a password takes the one .netrc keeps for that login.
    if (!logins.has_password && netrc != nullptr &&
        (netrc->login.empty() || netrc->login == logins.user)) {
      out->password = netrc->password;
    }
    *from_host = true;
    return true;
  }
  if (userinfo_here) {
    const size_t colon = userinfo.find(':');
    out->user = userinfo.substr(0, colon);
    out->password = colon == std::string::npos ? std::string() : userinfo.substr(colon + 1);
    return true;
  }
  if (netrc != nullptr && !(netrc->login.empty() && netrc->password.empty())) {
    out->user = netrc->login;
    out->password = netrc->password;
    return true;
  }
  return false;
}

// A server's text in a cause: printable ASCII, at most 64 bytes.
std::string Shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() == 64) break;
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  return out;
}

// One hop's login: the Authorization each of its requests sends, and
// whether a 401 to it is asked again. Basic and Digest alike wait for the
// server's challenge (RFC 9110 section 11.6.1) unless the store says that
// these credentials were accepted there; a challenge is answered once, and
// a Digest's stale nonce (RFC 7616 section 3.3) once more.
class HopLogin {
 public:
  bool has = false;  // credentials for this hop
  OriginLogin login;
  bool own_field = false;  // the host's own Authorization goes instead
  bool at_once = false;    // the first request sends Basic unasked

  std::string Line(const std::string& uri) {
    if (!has) return std::string();
    if (state_ == State::kFirst) {
      std::string stored = StoredAuthorization(login, uri);
      if (stored.empty() && at_once) {
        stored = BasicAuthorizationLine(login.credentials.user + ":" + login.credentials.password);
        unasked_ = true;
      }
      state_ = stored.empty() ? State::kNothingSent : State::kStoredSent;
      return stored;
    }
    return answer_;
  }

  // Whether the hop asks again after an answer of status with head; a final
  // 401 leaves why in *note.
  bool Challenged(int status, const std::string& head, const std::string& uri, std::string* note) {
    if (status != 401) return false;
    if (!has) {
      *note = own_field ? "the server refused the Authorization field given"
                        : "no credentials were given for this server";
      return false;
    }
    const std::vector<AuthChallenge> challenges = ChallengesOfHead(head);
    const AuthChallenge* chosen = ChosenChallenge(challenges);
    if (state_ == State::kStoredSent) ForgetLogin(login);
    if (chosen == nullptr) {
      *note = challenges.empty() ? "the server asked for no login scheme"
                                 : "the server asks for a login scheme the engine does not "
                                   "speak: " +
                                       Shown(challenges.front().scheme);
      return false;
    }
    const bool stale =
        chosen->scheme == "digest" && _stricmp(chosen->Param("stale").c_str(), "true") == 0;
    if (state_ == State::kAnswered) {
      if (!stale || stale_tried_) {
        ForgetLogin(login);
        *note = "the server refused the login for realm \"" + Shown(chosen->Param("realm")) + "\"";
        return false;
      }
      stale_tried_ = true;
    }
    challenge_ = *chosen;
    answer_ = AnswerChallenge(challenge_, login, uri, &nc_, &cnonce_);
    state_ = State::kAnswered;
    if (answer_.empty()) *note = "the server's challenge could not be answered";
    return !answer_.empty();
  }

  // The answer that was sent last was not refused.
  void Accepted(const std::string& uri) {
    if (state_ == State::kAnswered) RememberLogin(login, uri, challenge_, nc_, cnonce_);
    // Taken unasked: the further requests of the link send it so too.
    if (state_ == State::kStoredSent && unasked_) {
      AuthChallenge basic;
      basic.scheme = "basic";
      RememberLogin(login, uri, basic, 0, std::string());
    }
  }

 private:
  enum class State { kFirst, kNothingSent, kStoredSent, kAnswered };
  State state_ = State::kFirst;
  bool stale_tried_ = false;
  bool unasked_ = false;     // the first request sent Basic before any challenge
  AuthChallenge challenge_;  // kAnswered: the one answered
  std::string answer_;
  uint32_t nc_ = 0;
  std::string cnonce_;
};
}  // namespace

namespace {

bool SendRequest(const Transport& transport, void* conn, const char* host, int port,
                 const char* path, const std::string& extra_lines,
                 const std::vector<HeaderField>& fields = {},
                 const std::function<void(bool, const std::string&)>& on_head = nullptr,
                 const ProxyServer* forward = nullptr) {
  std::string request = RequestText("GET", host, port, path, extra_lines, fields);
  // A proxy that forwards the request is asked for the whole link, with
  // its own credentials, which no log shows.
  if (forward != nullptr) request = ForwardedRequest(request, host, port, *forward);
  if (on_head) on_head(true, forward != nullptr ? MaskedHead(request) : request);
  return transport.SendAll(conn, request.data(), static_cast<int>(request.size()));
}

}  // namespace

HeadEnd ExchangeHead(const Transport& transport, void* conn, const char* host, int port,
                     const char* path, char (&head)[kHeadBufferSize],
                     const std::string& extra_lines, const std::vector<HeaderField>& fields) {
  memset(head, 0, sizeof(head));
  if (!SendRequest(transport, conn, host, port, path, extra_lines, fields)) return HeadEnd::kClosed;
  return ReadResponseHead(head, [&](char* byte) { return transport.ReceiveByte(conn, byte); });
}

HeadEnd ReadHeadBy(const Transport& transport, void* conn, HeadReader* reader, std::string* ahead,
                   int64_t deadline_ms) {
  // What an earlier read brought past the head before this one.
  size_t taken = reader->Feed(ahead->data(), ahead->size());
  ahead->erase(0, taken);
  char bytes[kChunkBufferSize];
  while (reader->state() == HeadReader::State::kReading) {
    const int64_t left = deadline_ms - NowMs();
    if (left <= 0) return HeadEnd::kTimedOut;
    ReadResult read = transport.ReceiveWithin(conn, bytes, kChunkRead, static_cast<int>(left));
    if (read.status == ReadStatus::kNothing) return HeadEnd::kTimedOut;
    if (read.status != ReadStatus::kData) return HeadEnd::kClosed;
    taken = reader->Feed(bytes, static_cast<size_t>(read.count));
    ahead->assign(bytes + taken, static_cast<size_t>(read.count) - taken);
  }
  return reader->state() == HeadReader::State::kEnded ? HeadEnd::kEnded : HeadEnd::kTooLong;
}

namespace {

// The connections of the hops that wait for their servers, and whether the
// walks were interrupted; a connection is closed only once it has left the
// set, so Interrupt never meets a closed one. Held while they are
// interrupted (a shut-down of their sockets, which never blocks); nothing
// else is taken under it.
Mutex walks_mutex;
std::map<void*, const Transport*> watched TARNEL_GUARDED_BY(walks_mutex);
bool walks_interrupted TARNEL_GUARDED_BY(walks_mutex) = false;

}  // namespace

WatchedConnection::WatchedConnection(const Transport& transport, void* conn)
    : transport_(&transport), conn_(conn) {
  MutexLock lock(walks_mutex);
  watched[conn_] = transport_;
  if (walks_interrupted) transport_->Interrupt(conn_);
}

WatchedConnection::~WatchedConnection() { reset(); }

void* WatchedConnection::release() {
  MutexLock lock(walks_mutex);
  watched.erase(conn_);
  void* conn = conn_;
  conn_ = nullptr;
  return conn;
}

void WatchedConnection::reset() {
  if (conn_ == nullptr) return;
  void* conn = release();
  transport_->Close(conn);
}

void InterruptWalks() {
  MutexLock lock(walks_mutex);
  walks_interrupted = true;
  for (const auto& entry : watched) entry.second->Interrupt(entry.first);
}

void ResumeWalks() {
  MutexLock lock(walks_mutex);
  walks_interrupted = false;
}

bool WalksInterrupted() {
  MutexLock lock(walks_mutex);
  return walks_interrupted;
}

WalkResult WalkRedirects(const std::string& url, ParseUrlObj* link, ParseServerResp* resp,
                         const WalkOptions& options) {
  WalkResult result;
  LinkForm form = ReadLink(url);
  result.link = form.shown;
  // The credentials and the origin they were given for.
  bool authorize = form.has_credentials;
  std::string credentials = form.credentials;
  std::string credentials_origin = form.origin;
  // The host's origin-bound fields go while every hop so far stayed on the
  // first link's origin.
  const std::string first_origin = form.origin;
  bool on_first_origin = true;
  bool host_authorization = false;
  for (const HeaderField& field : options.download.origin_fields)
    host_authorization |= _stricmp(field.name.c_str(), "Authorization") == 0;
  // Every hop connects as the download's options say, and gives up as soon
  // as the walks are interrupted, not at its time-out.
  ConnectOptions connect = options.download.connect;
  connect.stop = [outer = connect.stop] { return WalksInterrupted() || (outer && outer()); };
  for (;; ++result.redirects) {
    // The file name as the link was given ("a b.bin", not "a%20b.bin"); the
    // rest from the request form. A link without a path must not request
    // the previous hop's path.
    std::vector<char> named = Terminated(form.named);
    link->path[0] = '\0';
    link->file_name[0] = '\0';
    TarnelHttpParser::ParseUrl(named.data(), link);
    std::string file_name = link->file_name;
    std::vector<char> request = Terminated(form.request);
    link->path[0] = '\0';
    link->file_name[0] = '\0';
    TarnelHttpParser::ParseUrl(request.data(), link);
    memcpy(link->file_name, file_name.c_str(), file_name.size() + 1);
    if (link->scheme == 1) {
      result.transport = &Transport::Of(TaskKind::kHttp);
    } else if (link->scheme == 2) {
      result.transport = &Transport::Of(TaskKind::kHttps);
    } else if (options.other_schemes != nullptr) {
      result.transport = options.other_schemes;
    } else {
      result.end = WalkEnd::kBadLink;
      result.failure = MakeFailure(TARNEL_CAUSE_BAD_LINK);
      return result;
    }
    // A port that is not a number from 1 to 65535 (ParseUrl gives 0 then),
    // and so an authority that cannot be read, ends the walk before any name
    // is looked up or any connection made.
    if (link->port < 1 || link->port > 65535) {
      result.end = WalkEnd::kBadLink;
      result.failure = MakeFailure(TARNEL_CAUSE_BAD_LINK, 0, BadAuthorityText(form));
      return result;
    }
    const Transport& transport = *result.transport;
    // Each hop's own proxy, judged by its scheme and host.
    const bool secure = link->scheme == 2;
    const ProxyServer* proxy =
        link->scheme == 1 || secure ? RouteFor(connect.proxy, secure, link->host) : nullptr;
    const ProxyServer* forward = proxy != nullptr && Forwards(*proxy, secure) ? proxy : nullptr;
    // Credentials go to the origin they were given for and no other: a
    // protection space never reaches past its origin (RFC 9110 section
    // 11.5), and a redirect may lead anywhere.
    if (authorize && form.origin != credentials_origin) authorize = false;
    if (form.origin != first_origin) on_first_origin = false;
    std::vector<HeaderField> fields = options.download.fields;
    if (on_first_origin) {
      fields.insert(fields.end(), options.download.origin_fields.begin(),
                    options.download.origin_fields.end());
    }
    // A host's own Authorization on its origin is sent as it is, and a 401
    // to it is the answer.
    HopLogin login;
    login.login.origin = form.origin;
    login.own_field = on_first_origin && host_authorization;
    bool from_host = false;
    login.has = !(on_first_origin && host_authorization) &&
                HopCredentials(options.download.login, on_first_origin, authorize, credentials,
                               link->host, &login.login.credentials, &from_host);
    login.at_once = from_host && options.download.login.at_once;
    const std::string uri = std::string("/") + link->path;
    result.fields = fields;
    result.own_lines.clear();
    result.login_sent = false;
    result.login_note.clear();
    result.has_login = false;

    // The run's cookies for this hop, and the jar its answers' go into.
    CookieJar* jar = options.download.cookies.get();
    const CookieTarget cookie_target =
        TargetOf(link->host, link->path, transport.kind() == TaskKind::kHttps);

    std::unique_ptr<WatchedConnection> conn;
    std::string head;
    std::string ahead;
    HeadEnd end = HeadEnd::kClosed;
    bool too_long = false;
    for (;;) {
      if (WalksInterrupted()) {
        result.end = WalkEnd::kNoConnection;
        result.failure = MakeFailure(TARNEL_CAUSE_SHUT_DOWN);
        return result;
      }
      result.failure = MakeFailure(TARNEL_CAUSE_CONNECT_FAILED);
      void* raw_conn = options.connect
                           ? options.connect(transport, *link)
                           : transport.Connect(link->host, link->port, connect, &result.failure);
      if (raw_conn == nullptr) {
        result.end = WalkEnd::kNoConnection;
        if (WalksInterrupted()) result.failure = MakeFailure(TARNEL_CAUSE_SHUT_DOWN);
        return result;
      }
      // Watched while the hop waits for its server, so InterruptWalks can end it.
      conn.reset(new WatchedConnection(transport, raw_conn));
      result.failure = TarnelFailure{};

      // A hop without an answer of its own must not pass for the previous
      // hop's redirect.
      resp->status = 0;
      resp->location[0] = '\0';
      std::string extra_lines = login.Line(uri);
      result.login_sent |= !extra_lines.empty();
      extra_lines += options.extra_lines;
      head.clear();
      ahead.clear();
      HeadReader reader;
      end = HeadEnd::kClosed;
      // The whole answer head by one deadline: a server that sends a byte now
      // and then must not hold the start (and a host's start thread) longer.
      const int64_t deadline = NowMs() + (options.download.receive_timeout_ms > 0
                                              ? options.download.receive_timeout_ms
                                              : static_cast<int64_t>(GetNetTimeout()));
      result.interim = 0;
      // Asked again, the request carries what the 401 set too.
      const std::vector<HeaderField> sent_fields =
          WithJarCookies(fields, jar, cookie_target, CookieClockNow());
      if (SendRequest(transport, conn->get(), link->host, link->port, link->path, extra_lines,
                      sent_fields, options.on_head, forward)) {
        for (;;) {
          reader.Clear();
          end = ReadHeadBy(transport, conn->get(), &reader, &ahead, deadline);
          head = reader.head();
          if (options.on_head && !head.empty()) options.on_head(false, head);
          // Whatever the answer (a redirect, a 401, a final one), its cookies
          // count for the requests after it.
          if (jar != nullptr) jar->TakeAnswer(cookie_target, head, CookieClockNow());
          if (end != HeadEnd::kEnded) break;
          result.facts = ReadHeadFacts(head);
          // An interim answer (103 Early Hints, 100 Continue) says nothing of
          // the file; the final answer follows it (RFC 9110 section 15.2).
          if (!IsInterim(result.facts.status) || result.facts.malformed || result.facts.too_long) {
            break;
          }
          if (++result.interim > kMaxInterimAnswers) {
            result.end = WalkEnd::kTooManyInterim;
            result.failure = MakeFailure(
                TARNEL_CAUSE_BAD_RESPONSE, result.facts.status,
                "more than " + std::to_string(kMaxInterimAnswers) + " interim (1xx) answers");
            return result;
          }
        }
      }
      if (WalksInterrupted()) {
        result.end = WalkEnd::kNoAnswer;
        result.failure = MakeFailure(TARNEL_CAUSE_SHUT_DOWN);
        return result;
      }
      if (end == HeadEnd::kTimedOut) {
        result.end = WalkEnd::kNoHeadInTime;
        result.failure = MakeFailure(TARNEL_CAUSE_TIMED_OUT, 0,
                                     head.empty() && result.interim == 0
                                         ? "the server sent no answer in time"
                                         : "the server did not finish its response header in time");
        return result;
      }
      // Nothing came back (a send that failed, say).
      if (head.empty()) {
        result.end = WalkEnd::kNoAnswer;
        result.failure = MakeFailure(TARNEL_CAUSE_NO_ANSWER);
        return result;
      }
      if (end != HeadEnd::kEnded) result.facts = ReadHeadFacts(head);
      // The forwarding proxy's own answer, not the origin's.
      if (forward != nullptr && result.facts.status == 407) {
        result.end = WalkEnd::kNoConnection;
        result.failure =
            MakeFailure(TARNEL_CAUSE_PROXY_AUTH, 407,
                        "the proxy " + forward->Shown() +
                            (forward->has_credentials ? " refused the credentials (407)"
                                                      : " asks for credentials (407)"));
        return result;
      }
      // A head longer than the parser takes lost its last fields, and the rest
      // of an overlong one would be taken for body bytes.
      too_long = end == HeadEnd::kTooLong || result.facts.too_long;
      if (too_long && !options.parse_long_head) {
        result.end = WalkEnd::kHeadTooLong;
        result.failure = MakeFailure(TARNEL_CAUSE_HEADER_TOO_LONG);
        return result;
      }
      // A 401 that the credentials can answer is asked again, on a new
      // connection (its body is the server's note).
      const bool whole = end == HeadEnd::kEnded && !too_long && !result.facts.malformed;
      if (!whole || !login.Challenged(result.facts.status, head, uri, &result.login_note)) break;
      conn->reset();
    }
    if (login.has && result.facts.status != 401) login.Accepted(uri);
    if (login.has) {
      result.has_login = true;
      result.login = login.login;
    }
    // The record a host reads says what the walk decides by: the line-based
    // reading, which takes names only at the start of a line (a
    // "Content-Location:" or a length inside another field's value is not
    // one).
    FillResponseRecord(result.facts, resp);
    // A Location in a head cut at the limit may be cut too: not followed.
    if (end != HeadEnd::kEnded || too_long || !result.facts.redirect) {
      if (options.keep_connection) {
        result.conn = OwnConnection(transport, conn->release());
        result.ahead = std::move(ahead);
      }
      result.end = WalkEnd::kFinal;
      result.head_cut = end != HeadEnd::kEnded || too_long;
      result.head_too_long = too_long;
      return result;
    }
    conn->reset();

    LinkForm next = ReadLink(tarnel_reader::ResolveLocation(result.link, result.facts.location));
    // Only a Location that is the link itself ends the chain: one that drops
    // a token or a suffix (/x?t=1 to /x) names another resource, while one
    // that differs in a fragment or in its escapes makes the same request.
    // Loops of other links end at the hop limit.
    if (_stricmp(next.request.c_str(), form.request.c_str()) == 0 && !next.has_credentials) {
      result.end = WalkEnd::kSelfRedirect;
      result.failure = MakeFailure(TARNEL_CAUSE_REDIRECT_LOOP);
      return result;
    }
    if (result.redirects == kMaxRedirects) {
      result.end = WalkEnd::kTooManyRedirects;
      result.failure = MakeFailure(TARNEL_CAUSE_TOO_MANY_REDIRECTS);
      return result;
    }
    if (next.has_credentials) {
      authorize = true;
      credentials = next.credentials;
      credentials_origin = next.origin;
    }
    form = next;
    result.link = form.shown;
  }
}

}  // namespace tarnel_reader
