// Faults on the wire: servers that close early, stall, send too much, too
// little or nonsense, and TLS peers that cannot be trusted or stop halfway.
// Each case runs beside two healthy downloads (HTTP and HTTPS) that must
// complete byte-identical, and leaves no descriptor or thread behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ResponseHead.h"
#include "engine_host.h"

namespace tarnel_test {
namespace {

using tarnel_test::RefusingPort;
using tarnel_test::Response;
using tarnel_test::ServerCert;
using tarnel_test::TestServer;
using tarnel_test::TlsOptions;

// The servers of one case, made when first asked for.
class Servers {
 public:
  // A null options pointer makes Get() build a plain server, so every case that calls this shares
  // the one HTTP server with the healthy download.
  TestServer& Http() { return Get(http_, nullptr); }
  // Certificate and version bound together form the key: asking again with the same pair returns
  // the same server, and a new pair starts another. The defaults give the server that the healthy
  // HTTPS download uses.
  TestServer& Tls(ServerCert cert = ServerCert::kLocalhost, int max_version = 0) {
    TlsOptions options{cert, max_version};
    for (auto& entry : tls_) {
      if (entry.first.cert == cert && entry.first.max_version == max_version) return *entry.second;
    }
    // The vector may move its entries as it grows, but each server sits behind its own unique_ptr,
    // so references handed out earlier stay valid.
    tls_.emplace_back(options, std::make_unique<TestServer>(options));
    return *tls_.back().second;
  }
  // A port on which nothing is ever accepted, for as long as the servers live.
  RefusingPort& Refusing() {
    // Made once and kept, so the port stays held while a download is being sent to it.
    if (!refusing_) refusing_ = std::make_unique<RefusingPort>();
    return *refusing_;
  }

 private:
  TestServer& Get(std::unique_ptr<TestServer>& server, const TlsOptions* tls) {
    if (!server) server = tls ? std::make_unique<TestServer>(*tls) : std::make_unique<TestServer>();
    return *server;
  }
  std::unique_ptr<TestServer> http_;
  std::vector<std::pair<TlsOptions, std::unique_ptr<TestServer>>> tls_;
  std::unique_ptr<RefusingPort> refusing_;
};

// The outcome selects the checks in the test's switch and the number of running, finished and
// shown files expected next to the two healthy ones.
enum class Outcome {
  kRefused,     // TarnelFileReader returns -1 and no row is written
  kFailedTurn,  // started, then ended as a failed turn: row and partial file stay
  kComplete,    // started and completed: no running row, one finished row
};

struct WireCase {
  // Also becomes the test's name in googletest, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Scripts the fault and returns the link to download.
  std::function<std::string(Servers&)> script;
  Outcome outcome;
  // kRefused: whether the empty file stays at the save path. Otherwise the
  // file as it must be, and for kFailedTurn the row's size and progress.
  bool file_left = false;
  std::string file;
  // Compared as text with columns 1 and 3 of the running row, line end included. With a known
  // length, progress is a whole percentage; for a chunked body the size stays at 0.0Byte and
  // progress shows the bytes received.
  std::string size, progress;
};

// googletest finds this by argument lookup and prints the case's name in a failure message instead
// of the raw bytes of the struct.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// The length of 5000 is relied on throughout the table: as Content-Length 5000, as chunk size 1388
// (hex for 5000), and as 4.9KB of progress. Both bodies must be defined above kWireCases, which
// copies them while it is initialised; constants in one file are initialised in the order they are
// written.
const std::string kPart = Body(5000, 11);
const std::string kWhole = Body(9000, 12);

// Sends first_piece bytes and then waits a minute before the next piece, so the reader's own
// time-out has to end the wait. For Response::Ok the piece counts body bytes; for Response::Raw it
// counts from the first byte of the head.
Response Stalled(Response r, size_t first_piece) {
  r.pieces = {first_piece};
  r.piece_delay_ms = 60000;  // ended by the server's destruction
  return r;
}

// Announces 10000 bytes, sends 5000 and closes. A reader that keeps what arrived shows 10000 /
// 1024 = 9.8KB as the size and 50/100 as progress.
Response ShortBody() {
  return Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + kPart);
}

// The answer is registered before the link is handed out, so a download can't reach the server
// ahead of its script.
std::string SetAndLink(TestServer& server, const std::string& target, Response r) {
  server.Set(target, std::move(r));
  return server.Url(target);
}

// The scripts run after the healthy downloads have started and often on the same servers, so they
// must leave the target /healthy.bin alone. A script may set up several targets but returns the
// one link to start.
const WireCase kWireCases[] = {
    {"CloseDuringHeader",
     [](Servers& s) {
       // A head cut off by the server's close is discarded.
       return SetAndLink(s.Http(), "/f.bin",
                         Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nX-Par"));
     },
     Outcome::kRefused, false, "", "", ""},
    {"CloseRightAfterStatusLine",
     [](Servers& s) {
       // The status line is whole and says 200, but without the empty line that ends a head it
       // must not count as an answer.
       return SetAndLink(s.Http(), "/f.bin", Response::Raw("HTTP/1.1 200 OK\r\n"));
     },
     Outcome::kRefused, false, "", "", ""},
    {"CloseDuringBodyHttp", [](Servers& s) { return SetAndLink(s.Http(), "/f.bin", ShortBody()); },
     Outcome::kFailedTurn, false, kPart, "9.8KB\n", "50/100\n"},
    {"CloseDuringBodyHttps", [](Servers& s) { return SetAndLink(s.Tls(), "/f.bin", ShortBody()); },
     Outcome::kFailedTurn, false, kPart, "9.8KB\n", "50/100\n"},
    {"StallDuringHeader",
     [](Servers& s) {
       // The first piece ends exactly after the second header line, so the reader holds two
       // complete lines and waits for an end of head that doesn't come.
       std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n";
       return SetAndLink(s.Http(), "/f.bin",
                         Stalled(Response::Raw(head + "X-More: 1"), head.size()));
     },
     Outcome::kRefused, false, "", "", ""},
    {"StallDuringBodyHttp",
     [](Servers& s) { return SetAndLink(s.Http(), "/f.bin", Stalled(Response::Ok(kWhole), 5000)); },
     Outcome::kFailedTurn, false, kWhole.substr(0, 5000), "8.8KB\n", "55/100\n"},
    {"StallDuringBodyHttps",
     [](Servers& s) { return SetAndLink(s.Tls(), "/f.bin", Stalled(Response::Ok(kWhole), 5000)); },
     Outcome::kFailedTurn, false, kWhole.substr(0, 5000), "8.8KB\n", "55/100\n"},
    {"HeaderOfOneMebibyte",
     [](Servers& s) {
       // The status and length are valid; the padding field of 1048576 bytes alone makes the head
       // too long to accept.
       return SetAndLink(s.Http(), "/f.bin",
                         Response::Ok(kWhole, {"X-Pad: " + std::string(1 << 20, 'p')}));
     },
     Outcome::kRefused, false, "", "", ""},
    {"GarbageInsteadOfStatusLine",
     [](Servers& s) {
       // The empty line gives this a proper end of head, so the refusal has to come from the bad
       // status line and not from a missing end.
       return SetAndLink(s.Http(), "/f.bin", Response::Raw("\x16\x03\x01 garbage\r\n\r\n" + kPart));
     },
     Outcome::kRefused, false, "", "", ""},
    {"GarbageWithoutLineEnds",
     [](Servers& s) { return SetAndLink(s.Http(), "/f.bin", Response::Raw(Body(20000, 13))); },
     Outcome::kRefused, false, "", "", ""},
    {"BodyLongerThanItsLength",
     [](Servers& s) {
       // 12000 bytes follow a head that announces 5000. The surplus 7000 must not reach the file,
       // and they don't turn the download into a failure.
       return SetAndLink(s.Http(), "/f.bin",
                         Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + kPart +
                                       Body(7000, 14)));
     },
     Outcome::kComplete, false, kPart, "", ""},
    {"RedirectLoop",
     [](Servers& s) {
       // One hop is a relative path and the other a full link, so the loop passes through both
       // forms of Location. It has no end of its own; the start must give up after a bounded
       // number of hops.
       s.Http().Set("/a", Response::Redirect(302, "/b"));
       s.Http().Set("/b", Response::Redirect(301, s.Http().Url("/a")));
       return s.Http().Url("/a");
     },
     Outcome::kRefused, false, "", "", ""},
    {"LocationOf70000Characters",
     [](Servers& s) {
       // The Location is 70001 characters with its slash, and must be refused rather than cut
       // short and followed.
       return SetAndLink(s.Http(), "/f.bin",
                         Response::Redirect(302, "/" + std::string(70000, 'L')));
     },
     Outcome::kRefused, false, "", "", ""},
    {"RedirectWithoutLocation",
     [](Servers& s) {
       // Built by hand because Response::Redirect takes a target, and here the Location field has
       // to be absent.
       Response r;
       r.status = "302 Found";
       return SetAndLink(s.Http(), "/f.bin", r);
     },
     Outcome::kRefused, false, "", "", ""},
    {"RedirectToAPortWithoutServer",
     [](Servers& s) {
       // The first hop succeeds and the second can't connect, so a failure after a redirect must
       // still refuse the whole start.
       return SetAndLink(s.Http(), "/f.bin", Response::Redirect(307, s.Refusing().Url("/x")));
     },
     Outcome::kRefused, false, "", "", ""},
    {"NegativeContentLength",
     [](Servers& s) {
       // The automatic length is switched off below, since otherwise a valid Content-Length of
       // 5000 would stand beside the negative one.
       Response r = Response::Ok(kPart, {"Content-Length: -5000"});
       r.add_content_length = false;
       return SetAndLink(s.Http(), "/f.bin", r);
     },
     Outcome::kRefused, false, "", "", ""},
    {"StallDuringHeaderHttps",
     [](Servers& s) {
       std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n";
       return SetAndLink(s.Tls(), "/f.bin",
                         Stalled(Response::Raw(head + "X-More: 1"), head.size()));
     },
     Outcome::kRefused, false, "", "", ""},
    {"TlsExpiredCertificate",
     [](Servers& s) {
       // Another certificate means another server, so the healthy HTTPS download keeps its good
       // one while this handshake fails.
       return SetAndLink(s.Tls(ServerCert::kExpired), "/f.bin", Response::Ok(kWhole));
     },
     Outcome::kRefused, false, "", "", ""},
    {"TlsUntrustedCa",
     [](Servers& s) {
       return SetAndLink(s.Tls(ServerCert::kUntrusted), "/f.bin", Response::Ok(kWhole));
     },
     Outcome::kRefused, false, "", "", ""},
    {"TlsWrongName",
     [](Servers& s) {
       // The certificate is made for another host than the one in the link, so the name check has
       // to refuse it.
       return SetAndLink(s.Tls(ServerCert::kOtherHost), "/f.bin", Response::Ok(kWhole));
     },
     Outcome::kRefused, false, "", "", ""},
    {"TlsOnlyVersion1_0",
     [](Servers& s) {
       // The certificate is the good one and only the version bound differs. That is enough for a
       // separate server, and it leaves the protocol version as the reason for the refusal.
       return SetAndLink(s.Tls(ServerCert::kLocalhost, TLS1_VERSION), "/f.bin",
                         Response::Ok(kWhole));
     },
     Outcome::kRefused, false, "", "", ""},
    {"TlsHandshakeStopsHalfway",
     [](Servers& s) {
       // A plain server reads the ClientHello as the start of a request
       // header that never ends, and answers nothing.
       std::string url = s.Http().Url("/f.bin");
       // Swaps the scheme by cutting the four letters of "http" and keeping "://", host, port and
       // path. No answer is registered, as no request for the path is ever read.
       return "https" + url.substr(4);
     },
     Outcome::kRefused, false, "", "", ""},
    {"TlsCloseWithoutNotifyAfterTheBody",
     [](Servers& s) {
       // All 9000 announced bytes arrive before the connection ends, so the length already proves
       // the body whole and the missing close_notify doesn't matter.
       // TlsCloseWithoutNotifyDuringTheBody is the opposite case.
       Response r = Response::Ok(kWhole);
       r.skip_close_notify = true;
       return SetAndLink(s.Tls(), "/f.bin", r);
     },
     Outcome::kComplete, false, kWhole, "", ""},
    {"ChunkedBodyCut",
     [](Servers& s) {
       // The chunk's 5000 bytes are complete, but the line end after them and the closing zero
       // chunk are missing. Without that zero chunk the body must not pass as finished, even
       // though the connection simply closed.
       return SetAndLink(s.Http(), "/f.bin",
                         Response::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "1388\r\n" +
                                       kPart));
     },
     Outcome::kFailedTurn, false, kPart, "0.0Byte\n", "4.9KB\n"},
    {"ChunkedBodyMalformed",
     [](Servers& s) {
       // The first chunk is well formed and is kept; the next size line isn't a hex number, so the
       // turn fails there with 5000 bytes on disk.
       return SetAndLink(s.Tls(), "/f.bin",
                         Response::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "1388\r\n" +
                                       kPart + "\r\nnot-hex\r\n"));
     },
     Outcome::kFailedTurn, false, kPart, "0.0Byte\n", "4.9KB\n"},
    {"ChunkedBodyStalls",
     [](Servers& s) {
       // The size line is part of head, so the first piece of head.size() + 5000 ends right after
       // the chunk's data. Only the framing that would finish the body is held back.
       std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n";
       return SetAndLink(
           s.Http(), "/f.bin",
           Stalled(Response::Raw(head + kPart + "\r\n0\r\n\r\n"), head.size() + 5000));
     },
     Outcome::kFailedTurn, false, kPart, "0.0Byte\n", "4.9KB\n"},
    {"EarlyHintsBeforeTheAnswer",
     [](Servers& s) {
       // Interim answers are skipped; the final one frames the body.
       return SetAndLink(s.Http(), "/f.bin",
                         Response::Raw("HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n"
                                       "\r\nHTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" +
                                       kPart));
     },
     Outcome::kComplete, false, kPart, "", ""},
    {"ContinueAndHintsBeforeAChunkedAnswerHttps",
     [](Servers& s) {
       // The 103 answer ends its lines with a bare LF while the others use CR LF, so the end of
       // each head has to be found in either form.
       return SetAndLink(s.Tls(), "/f.bin",
                         Response::Raw("HTTP/1.1 100 Continue\r\n\r\n"
                                       "HTTP/1.1 103 Early Hints\nLink: </a.js>\n\n"
                                       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "1388\r\n" +
                                       kPart + "\r\n0\r\n\r\n"));
     },
     Outcome::kComplete, false, kPart, "", ""},
    {"InterimAnswerBeforeARedirect",
     [](Servers& s) {
       // The interim answer must be skipped on the first hop too, before the 302 is acted on; the
       // relative Location leads back to this server.
       s.Http().Set("/moved.bin", Response::Ok(kPart));
       return SetAndLink(s.Http(), "/f.bin",
                         Response::Raw("HTTP/1.1 103 Early Hints\r\n\r\n"
                                       "HTTP/1.1 302 Found\r\nLocation: /moved.bin\r\n"
                                       "Content-Length: 0\r\n\r\n"));
     },
     Outcome::kComplete, false, kPart, "", ""},
    {"NineInterimAnswers",
     [](Servers& s) {
       // Interim answers are skipped only up to a limit, and nine go past it. A good 200 with its
       // body follows them, so an unlimited reader would complete this download.
       std::string hints;
       for (int i = 0; i < 9; ++i) hints += "HTTP/1.1 103 Early Hints\r\n\r\n";
       return SetAndLink(
           s.Http(), "/f.bin",
           Response::Raw(hints + "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + kPart));
     },
     Outcome::kRefused, false, "", "", ""},
    {"InterimAnswerAndThenClose",
     [](Servers& s) {
       // A 100 must not be taken for the answer itself; with nothing behind it the start has no
       // final head to work from.
       return SetAndLink(s.Http(), "/f.bin", Response::Raw("HTTP/1.1 100 Continue\r\n\r\n"));
     },
     Outcome::kRefused, false, "", "", ""},
    {"SwitchingProtocolsIsNoInterimAnswer",
     [](Servers& s) {
       // Though it begins with a 1, a 101 is final and changes the protocol, so the 200 behind it
       // must not be read as the answer.
       return SetAndLink(s.Http(), "/f.bin",
                         Response::Raw("HTTP/1.1 101 Switching Protocols\r\n\r\n"
                                       "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" +
                                       kPart));
     },
     Outcome::kRefused, false, "", "", ""},
    {"TlsCloseWithoutNotifyDuringTheBody",
     [](Servers& s) {
       // Half of the announced length is missing, so the cut must show as a failed turn just as it
       // does with plain HTTP.
       Response r = ShortBody();
       r.skip_close_notify = true;
       return SetAndLink(s.Tls(), "/f.bin", r);
     },
     Outcome::kFailedTurn, false, kPart, "9.8KB\n", "50/100\n"},
};

// WithParamInterface adds the parameter to the existing fixture, which the TEST_F cases below use
// without one.
class WireFaultTest : public EngineHost, public ::testing::WithParamInterface<WireCase> {};

// The healthy downloads start first, then the fault runs among them, and files and rows are
// inspected after Finish(). The servers live until the end of the body, so a stalled answer can't
// be cut short by its server going away early.
TEST_P(WireFaultTest, FailsAloneAndLeavesNothingBehind) {
  const WireCase& c = GetParam();
  Servers servers;
  // Healthy downloads paced over about half a second, running through the fault.
  Response healthy = Response::Ok(Body(30 * 4095 + 7, 1));
  // The body is 30 * 4095 + 7 = 122857 bytes, which makes 31 pieces, the last of 7 bytes; 31 * 15
  // ms is about 465 ms.
  healthy.pieces = {4095};
  healthy.piece_delay_ms = 15;
  servers.Http().Set("/healthy.bin", healthy);
  servers.Tls().Set("/healthy.bin", healthy);
  ASSERT_EQ(Start(servers.Http().Url("/healthy.bin"), SavePath("healthy-http.bin")), 0);
  ASSERT_EQ(Start(servers.Tls().Url("/healthy.bin"), SavePath("healthy-https.bin")), 0);

  // For most cases this adds a target to a server that is sending a healthy body at this moment.
  std::string url = c.script(servers);
  std::string save_path = SavePath("fault.bin");
  int started = Start(url, save_path);
  Finish();

  EXPECT_EQ(ReadFile(SavePath("healthy-http.bin")), healthy.body);
  EXPECT_EQ(ReadFile(SavePath("healthy-https.bin")), healthy.body);
  EXPECT_EQ(manager_.GetAllTaskCount(), 0u);
  // Looked up by the link the start was given, not by the place a redirect led to.
  std::vector<std::string> row = RunningRowOf(url);
  std::vector<std::string> shown = ShownFiles();
  bool fault_shown = std::find(shown.begin(), shown.end(), save_path) != shown.end();
  // The two healthy files are shown in every case; the third is there only when the faulty
  // download completes.
  EXPECT_EQ(shown.size(), c.outcome == Outcome::kComplete ? 3u : 2u);
  switch (c.outcome) {
    case Outcome::kRefused:
      EXPECT_EQ(started, -1);
      EXPECT_TRUE(row.empty());
      EXPECT_EQ(std::filesystem::exists(save_path), c.file_left);
      // A file left by a refused start may exist but must hold nothing, since no body byte was
      // accepted.
      if (c.file_left) {
        EXPECT_EQ(ReadFile(save_path), "");
      }
      break;
    case Outcome::kFailedTurn:
      EXPECT_EQ(started, 0);
      // Stops the test here when the row is missing, because the checks below index into it.
      ASSERT_EQ(row.size(), 7u);
      EXPECT_EQ(row[1], c.size);
      EXPECT_EQ(row[3], c.progress);
      EXPECT_EQ(row[5], save_path);
      // The partial file must hold exactly the bytes that arrived: none lost, and no chunk framing
      // or padding added.
      EXPECT_EQ(ReadFile(save_path), c.file);
      EXPECT_FALSE(fault_shown);
      break;
    case Outcome::kComplete:
      EXPECT_EQ(started, 0);
      EXPECT_TRUE(row.empty());
      EXPECT_EQ(ReadFile(save_path), c.file);
      EXPECT_TRUE(fault_shown);
      break;
  }
  // These counts cover the whole tables, so they also catch a row stored under another link, or a
  // healthy one that never moved to the finished rows.
  EXPECT_EQ(RunningRows().size(), c.outcome == Outcome::kFailedTurn ? 1u : 0u);
  EXPECT_EQ(DoneRows().size(), c.outcome == Outcome::kComplete ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Faults, WireFaultTest, ::testing::ValuesIn(kWireCases),
                         [](const ::testing::TestParamInfo<WireCase>& info) {
                           return std::string(info.param.name);
                         });

// A head as long as the parser takes is read whole; one byte longer is
// refused as too long, by the start and the probe alike: parsed without its
// last field, it would have framed the body wrongly.
TEST_F(EngineHost, HeadsAtTheParsersLimit) {
  TestServer server;
  const std::string body = Body(3000, 21);
  // bb8 is hex for 3000, the length of body; the zero chunk ends it.
  const std::string chunks = "bb8\r\n" + body + "\r\n0\r\n\r\n";
  const size_t most = ResponseHead::kMaxHeadSize;
  // Numbers the rounds, so each gets its own target, link and file and can't pass on what an
  // earlier one left.
  int n = 0;
  for (const std::string eol : {"\r\n", "\n"}) {
    // Steps through six sizes around the limit, one byte at a time, for each kind of line end.
    for (size_t size = most - 3; size <= most + 2; ++size) {
      const std::string top = "HTTP/1.1 200 OK" + eol + "X-Pad: ";
      const std::string last = eol + "Transfer-Encoding: chunked" + eol + eol;
      // The padding takes up whatever the fixed parts leave. With CR LF, top is 24 bytes and last
      // is 32, so size - 56 letters are added; with LF it is size - 52.
      const std::string head = top + std::string(size - top.size() - last.size(), 'p') + last;
      ASSERT_EQ(head.size(), size);
      // The limit doesn't count the line end of the closing empty line. With CR LF a head of
      // kMaxHead + 2 bytes is taken and one of kMaxHead + 3 refused; with LF the last one taken is
      // kMaxHead + 1.
      const bool taken = size - eol.size() <= ResponseHead::kMaxHead;
      SCOPED_TRACE(std::to_string(size) + (eol.size() == 1 ? " LF" : " CR LF"));
      const std::string target = "/h" + std::to_string(++n) + ".bin";
      server.Set(target, Response::Raw(head + chunks));
      std::string url = server.Url(target);

      ParseServerResp* resp = manager_.RespAutoAllocStructHTTP(&url[0]);
      ASSERT_NE(resp, nullptr);
      // The probe reports the 200 even for a head that is too long, so the status can't tell the
      // two apart; the cause checked below does.
      EXPECT_EQ(resp->status, 200);
      TarnelHttpParser::FreeParseServerResp(resp);
      // Read before the start below, which sets the cause anew. A head that is taken must also
      // clear a cause left by an earlier round.
      EXPECT_EQ(MultiTaskDown::GetLastStartError().cause,
                taken ? TARNEL_CAUSE_NONE : TARNEL_CAUSE_HEADER_TOO_LONG);

      const std::string path = SavePath(target.substr(1));
      EXPECT_EQ(Start(url, path), taken ? 0 : -1);
      EXPECT_EQ(MultiTaskDown::GetLastStartError().cause,
                taken ? TARNEL_CAUSE_NONE : TARNEL_CAUSE_HEADER_TOO_LONG);
      // The file is complete only once the task is gone, so the engine is pumped until then before
      // reading it. After a refused start there is no task to wait for.
      EXPECT_TRUE(PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }));
      if (taken) {
        EXPECT_EQ(ReadFile(path), body);
      } else {
        EXPECT_FALSE(std::filesystem::exists(path));
      }
    }
  }
  Finish();
}

// A head sent a byte at a time, each byte well inside the connection
// time-out, ends the start at that time-out for the whole head, over HTTP
// and HTTPS, in a start and a probe alike: at this pace the whole head
// would take some seven minutes, past ctest's bound for the test.
TEST_F(EngineHost, AHeadMustArriveWithinOneTimeOut) {
  Servers servers;
  // The head is 4050 bytes, so at one byte every 100 ms it would need 405 seconds.
  Response trickle = Response::Raw("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(4000, 'p') +
                                   "\r\nContent-Length: 5000\r\n\r\n" + kPart);
  trickle.pieces = {1};
  trickle.piece_delay_ms = 100;
  servers.Http().Set("/slow.bin", trickle);
  servers.Tls().Set("/slow.bin", trickle);
  for (TestServer* server : {&servers.Http(), &servers.Tls()}) {
    SCOPED_TRACE(server->tls() ? "HTTPS" : "HTTP");
    std::string url = server->Url("/slow.bin");
    EXPECT_EQ(Start(url, SavePath("slow.bin")), -1);
    // Kept in a local because the probe below records its own failure in the same place.
    TarnelFailure why = MultiTaskDown::GetLastStartError();
    EXPECT_EQ(why.cause, TARNEL_CAUSE_TIMED_OUT) << why.text;
    // The probe has one entry point for each scheme, so the server's kind decides which one is
    // called; the start takes either link.
    ParseServerResp* resp = server->tls() ? manager_.RespAutoAllocStructHTTPS(&url[0])
                                          : manager_.RespAutoAllocStructHTTP(&url[0]);
    EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_TIMED_OUT);
    TarnelHttpParser::FreeParseServerResp(resp);
  }
  Finish();
}

// The probe meets the same faults on the host's thread: it hands back a
// record or null, never more than it can hold.
TEST_F(EngineHost, ProbeOfAHugeLocationOrHeaderHandsBackARecord) {
  TestServer server;
  server.Set("/long", Response::Redirect(302, "/" + std::string(70000, 'L')));
  server.Set("/pad", Response::Ok("x", {"X-Pad: " + std::string(1 << 20, 'p')}));
  server.Set("/garbage", Response::Raw(Body(20000, 15)));
  // A Location too long to hold, a head too long to accept and bytes that are no head at all: each
  // must still yield a record.
  for (const char* target : {"/long", "/pad", "/garbage"}) {
    std::string url = server.Url(target);
    ParseServerResp* resp = manager_.RespAutoAllocStructHTTP(&url[0]);
    // Ends the test on null, as the next check reads through the pointer.
    ASSERT_NE(resp, nullptr) << target;
    // Strictly less, so that the terminating zero fits in the field as well.
    EXPECT_LT(strlen(resp->location), static_cast<size_t>(ParseServerResp::kTextSize)) << target;
    TarnelHttpParser::FreeParseServerResp(resp);
  }
}

}  // namespace
}  // namespace tarnel_test
