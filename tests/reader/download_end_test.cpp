// How downloads end: bodies delimited by length, by chunks or by the
// server's close, the cause a refused start leaves on its thread, and the
// host's end callback, called once for every download that was placed.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MultiTaskDown.h"
#include "VXResumeDb.h"
#include "compressed.h"
#include "engine_host.h"
#include "full_listener.h"
#include "loopback_listener.h"
#include "ranged_answer.h"
#include "test_pki.h"
#include "test_server.h"

namespace {

using tarnel_test::Body;
using tarnel_test::DoneRows;
using tarnel_test::EngineHost;
using tarnel_test::FullListener;
using tarnel_test::ReadFile;
using tarnel_test::RefusingPort;
using tarnel_test::Response;
using tarnel_test::RunningRows;
using tarnel_test::ServerCert;
using tarnel_test::ShownFiles;
using tarnel_test::TestServer;
using tarnel_test::TlsOptions;

struct End {
  int calls = 0;
  bool completed = false;
  int cause = -1;
  std::string text;
};

std::mutex g_ends_mutex;
std::map<std::string, End> g_ends;  // by save path, guarded by g_ends_mutex

void RecordEnd(void* context, const char* url, const char* save_path, int completed,
               const TarnelFailure* how) {
  EXPECT_EQ(context, &g_ends);
  EXPECT_NE(url[0], '\0');
  std::lock_guard<std::mutex> lock(g_ends_mutex);
  End& end = g_ends[save_path];
  ++end.calls;
  end.completed = completed != 0;
  end.cause = how->cause;
  end.text = how->text;
}

std::map<std::string, End> Ends() {
  std::lock_guard<std::mutex> lock(g_ends_mutex);
  return g_ends;
}

// body as "Transfer-Encoding: chunked" in chunks of at most size bytes; the
// first chunk line carries an extension, and a trailer follows the last.
std::string Chunked(const std::string& body, size_t size) {
  std::string out;
  char line[64];
  for (size_t at = 0; at < body.size(); at += size) {
    size_t n = std::min(size, body.size() - at);
    snprintf(line, sizeof line, at == 0 ? "%zX;name=\"va;lue\"\r\n" : "%zx\r\n", n);
    out += line + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\nX-Checksum: 1234\r\n\r\n";
}

std::string ChunkedHead() { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"; }

// A loopback listener whose connections are accepted and never written to:
// a TLS client's ClientHello arrives and stays unanswered.
class MuteListener {
 public:
  MuteListener() { listener_ = tarnel_test::ListenOnLoopback(8, &port_); }
  ~MuteListener() {
    for (int peer : peers_) close(peer);
    if (listener_ >= 0) close(listener_);
  }
  MuteListener(const MuteListener&) = delete;
  MuteListener& operator=(const MuteListener&) = delete;

  std::string Url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/never";
  }
  // Accepts count connections and waits until each has sent something (its
  // ClientHello), up to ms for each step; false when one did not come.
  bool AcceptAndHear(size_t count, int ms) {
    while (peers_.size() < count) {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, ms) != 1) return false;
      int peer = accept(listener_, nullptr, nullptr);
      if (peer < 0) return false;
      peers_.push_back(peer);
    }
    for (int peer : peers_) {
      pollfd heard{peer, POLLIN, 0};
      if (poll(&heard, 1, ms) != 1) return false;
    }
    return true;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> peers_;
};

class DownloadEndTest : public EngineHost {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_ends_mutex);
      g_ends.clear();
    }
    MultiTaskDown::SetEndCallback(RecordEnd, &g_ends);
    EngineHost::SetUp();
  }
  void TearDown() override {
    EngineHost::TearDown();
    MultiTaskDown::SetEndCallback(nullptr, nullptr);
  }
  // Long enough for a body that pauses between its pieces.
  DWORD NetTimeoutMs() const override { return 5000; }
};

// Every way a body can end, side by side: only the body's bytes reach the
// file, and each download ends once, as its framing says.
TEST_F(DownloadEndTest, BodiesEndAsTheirFramingSays) {
  TestServer http;
  TestServer https(TlsOptions{ServerCert::kLocalhost});
  const std::string small = Body(3000, 1);
  const std::string big = Body(1 << 20, 2);
  auto raw = [](const std::string& bytes, bool close_notify = true) {
    Response r = Response::Raw(bytes);
    r.skip_close_notify = !close_notify;
    return r;
  };
  struct Case {
    const char* name;
    bool tls;
    Response response;
    bool completes;
    std::string file;  // what the file holds at the end
    int cause;         // of a failed end
  } cases[] = {
      {"chunks-of-1", false, raw(ChunkedHead() + Chunked(small, 1)), true, small, 0},
      {"chunks-of-4095", false, raw(ChunkedHead() + Chunked(big, 4095)), true, big, 0},
      {"chunks-of-4096", true, raw(ChunkedHead() + Chunked(big, 4096)), true, big, 0},
      {"one-chunk-of-1MiB", false, raw(ChunkedHead() + Chunked(big, big.size())), true, big, 0},
      {"chunk-cut-in-its-data", false, raw(ChunkedHead() + "bb8\r\n" + small.substr(0, 1000)),
       false, small.substr(0, 1000), TARNEL_CAUSE_CLOSED_EARLY},
      {"cut-before-the-last-chunk", true,
       raw(ChunkedHead() + "3e8\r\n" + small.substr(0, 1000) + "\r\n"), false,
       small.substr(0, 1000), TARNEL_CAUSE_CLOSED_EARLY},
      {"bad-size-line", false,
       raw(ChunkedHead() + "3e8\r\n" + small.substr(0, 1000) + "\r\nzz\r\n"), false,
       small.substr(0, 1000), TARNEL_CAUSE_BAD_CHUNKS},
      {"until-close", false, raw("HTTP/1.1 200 OK\r\n\r\n" + small), true, small, 0},
      {"until-close-notify", true, raw("HTTP/1.1 200 OK\r\n\r\n" + small), true, small, 0},
      {"until-close-without-notify", true, raw("HTTP/1.1 200 OK\r\n\r\n" + small, false), false,
       small, TARNEL_CAUSE_CLOSED_EARLY},
      {"length-0", false, Response::Ok(""), true, "", 0},
      {"no-content", true, raw("HTTP/1.1 204 No Content\r\n\r\n"), true, "", 0},
      {"length-cut", false,
       raw("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + small.substr(0, 100)), false,
       small.substr(0, 100), TARNEL_CAUSE_CLOSED_EARLY},
  };
  for (Case& c : cases) {
    TestServer& server = c.tls ? https : http;
    server.Set(std::string("/") + c.name, c.response);
    ASSERT_EQ(Start(server.Url(std::string("/") + c.name), SavePath(c.name)), 0) << c.name;
  }
  Finish();

  std::map<std::string, End> ends = Ends();
  std::vector<std::string> shown = ShownFiles();
  size_t completed = 0;
  for (const Case& c : cases) {
    const End& end = ends[SavePath(c.name)];
    EXPECT_EQ(end.calls, 1) << c.name;
    EXPECT_EQ(end.completed, c.completes) << c.name;
    EXPECT_EQ(end.cause, c.completes ? TARNEL_CAUSE_NONE : c.cause) << c.name << ": " << end.text;
    EXPECT_EQ(ReadFile(SavePath(c.name)), c.file) << c.name;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), SavePath(c.name)), c.completes ? 1 : 0)
        << c.name;
    completed += c.completes ? 1 : 0;
  }
  EXPECT_EQ(DoneRows().size(), completed);
  EXPECT_EQ(RunningRows().size(), std::size(cases) - completed);
}

std::string Compress(const std::string& content, int window_bits) {
  std::string out = tarnel_test::Compressed(content, window_bits);
  EXPECT_FALSE(out.empty());
  return out;
}

// Transfer codings are the hop's: the file gets the content they stand for,
// or the start is refused with the coding named; coded bytes are never
// saved as the file. Content-Encoding is the file's own and stays. A coded
// body announces no length, whatever its Content-Length says.
TEST_F(DownloadEndTest, TransferCodingsAreUndoneOrRefused) {
  TestServer http;
  TestServer https(TlsOptions{ServerCert::kLocalhost});
  // Compressible, so that one read of coded bytes gives many of the file.
  std::string content = Body(1 << 20, 9);
  for (size_t i = 0; i < content.size(); i += 3) content[i] = 'z';
  const std::string gzip = Compress(content, 15 + 16);
  const std::string deflate = Compress(content, 15);
  std::string damaged = gzip;
  damaged[damaged.size() / 2] ^= 0x55;
  auto coded = [](const std::string& codings, const std::string& body,
                  const std::string& more_lines = "") {
    return Response::Raw("HTTP/1.1 200 OK\r\n" + more_lines + "Transfer-Encoding: " + codings +
                         "\r\n\r\n" + body);
  };
  struct Case {
    const char* name;
    bool tls;
    Response response;
    bool completes;
    int cause;         // of a failed end
    std::string text;  // a part of its text
  } cases[] = {
      {"gzip-until-close", false, coded("gzip", gzip), true, 0, ""},
      {"gzip-chunked", true, coded("gzip, chunked", Chunked(gzip, 4096)), true, 0, ""},
      {"x-gzip-chunked", false, coded("x-gzip, chunked", Chunked(gzip, 1000)), true, 0, ""},
      {"deflate-on-two-lines", false,
       coded("chunked", Chunked(deflate, 5000), "Transfer-Encoding: deflate\r\n"), true, 0, ""},
      {"deflate-until-close", true, coded("Deflate", deflate), true, 0, ""},
      {"gzip-with-coded-length", false,
       coded("gzip, chunked", Chunked(gzip, 4096),
             "Content-Length: " + std::to_string(gzip.size()) + "\r\n"),
       true, 0, ""},
      {"gzip-cut", false, coded("gzip", gzip.substr(0, gzip.size() / 2)), false,
       TARNEL_CAUSE_CLOSED_EARLY, "closed"},
      {"gzip-cut-tls", true, coded("gzip", gzip.substr(0, gzip.size() - 4)), false,
       TARNEL_CAUSE_CLOSED_EARLY, "closed"},
      {"gzip-damaged", false, coded("gzip, chunked", Chunked(damaged, 4096)), false,
       TARNEL_CAUSE_BAD_RESPONSE, "gzip transfer coding is damaged"},
      {"last-chunk-inside-gzip", true,
       coded("gzip, chunked", Chunked(gzip.substr(0, gzip.size() / 3), 4096)), false,
       TARNEL_CAUSE_BAD_RESPONSE, "ends inside its gzip"},
  };
  for (Case& c : cases) {
    TestServer& server = c.tls ? https : http;
    server.Set(std::string("/") + c.name, c.response);
    ASSERT_EQ(Start(server.Url(std::string("/") + c.name), SavePath(c.name)), 0) << c.name;
    int64_t length = 0;
    ASSERT_EQ(MultiTaskDown::GetLastStart(nullptr, 0, nullptr, 0, &length), 0);
    EXPECT_EQ(length, -1) << c.name;
  }

  // Refused before a byte is saved: the codings named, nothing at the path.
  struct Refused {
    const char* name;
    std::string codings;
    std::string text;
  } refused[] = {
      {"br", "br", "\"br\" is not supported"},
      {"compress-chunked", "compress, chunked", "\"compress\" is not supported"},
      {"chunked-then-gzip", "chunked, gzip", "a transfer coding follows chunked"},
      {"gzip-twice", "gzip, gzip, chunked", "more than one"},
  };
  for (const Refused& r : refused) {
    http.Set(std::string("/") + r.name, coded(r.codings, Chunked(gzip, 4096)));
    EXPECT_EQ(Start(http.Url(std::string("/") + r.name), SavePath(r.name)), -1) << r.name;
    TarnelFailure why = MultiTaskDown::GetLastStartError();
    EXPECT_EQ(why.cause, TARNEL_CAUSE_BAD_RESPONSE) << r.name;
    EXPECT_NE(std::string(why.text).find(r.text), std::string::npos) << r.name << ": " << why.text;
    EXPECT_FALSE(std::filesystem::exists(SavePath(r.name))) << r.name;
  }

  // The server's stored file, gzip bytes as they are.
  http.Set("/content-encoding", Response::Ok(gzip, {"Content-Encoding: gzip"}));
  ASSERT_EQ(Start(http.Url("/content-encoding"), SavePath("content-encoding")), 0);
  Finish();

  std::map<std::string, End> ends = Ends();
  for (const Case& c : cases) {
    const End& end = ends[SavePath(c.name)];
    EXPECT_EQ(end.calls, 1) << c.name;
    EXPECT_EQ(end.completed, c.completes) << c.name << ": " << end.text;
    const std::string file = ReadFile(SavePath(c.name));
    if (c.completes) {
      EXPECT_TRUE(file == content) << c.name << ": " << file.size() << " bytes";
      continue;
    }
    EXPECT_EQ(end.cause, c.cause) << c.name << ": " << end.text;
    EXPECT_NE(end.text.find(c.text), std::string::npos) << c.name << ": " << end.text;
  }
  EXPECT_TRUE(ReadFile(SavePath("content-encoding")) == gzip);
  // The finished rows count the content, not its coding.
  for (const auto& row : DoneRows()) {
    if (row[3] == SavePath("gzip-chunked")) {
      EXPECT_EQ(row[1], "1.0MB\n");
    }
  }

  // The probe announces no length for a coded body either.
  std::string link = http.Url("/gzip-with-coded-length");
  MultiTaskDown probe;
  ParseServerResp* resp = probe.RespAutoAllocStructHTTP(&link[0]);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->content_length, 0);
  TarnelHttpParser::FreeParseServerResp(resp);
}

// Heads are read line by line: names count only at the start of a line, and
// the body, the redirects and the names are decided from what they say.
TEST_F(DownloadEndTest, HeadsAreReadLineByLine) {
  TestServer http;
  const std::string body = Body(1024, 6);
  auto raw = [&](const std::string& head, const std::string& rest) {
    return Response::Raw(head + rest);
  };
  std::string cookies;
  for (int i = 0; i < 50; ++i)
    cookies += "Set-Cookie: c" + std::to_string(i) + "=" + std::string(400, 'v') + "\r\n";
  http.Set("/decoy-length",
           raw("HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n"
               "X-Original-Content-Length: 10\r\nX-Note: see Content-Length: 7\r\n\r\n",
               body));
  http.Set("/decoy-location", raw("HTTP/1.1 302 Found\r\nLocation: /ok\r\n"
                                  "Content-Location: /evil\r\nContent-Length: 0\r\n\r\n",
                                  ""));
  http.Set("/see-other", Response::Redirect(303, "/ok"));
  http.Set("/permanent", Response::Redirect(308, "/ok"));
  http.Set("/ok", Response::Ok(body));
  http.Set("/evil", Response::Ok("evil"));
  http.Set("/cookies", raw("HTTP/1.1 200 OK\r\n" + cookies + "Content-Length: 1024\r\n\r\n", body));
  http.Set("/lf-only", raw("HTTP/1.1 200 OK\nContent-Length: 1024\n\n", body));
  http.Set("/four-digits", raw("HTTP/1.1 2000 OK\r\nContent-Length: 1024\r\n\r\n", body));
  http.Set("/name-plain",
           Response::Ok(body, {"Content-Disposition: attachment; filename=plain.bin"}));
  http.Set("/name-star",
           Response::Ok(body, {"Content-Disposition: attachment; filename=\"fallback.bin\"; "
                               "filename*=UTF-8''%E2%82%AC%20rates.bin"}));
  const std::string decoy_body = "filename=\"frombody.exe\"  padding.......";
  http.Set("/name-in-body",
           raw("HTTP/1.1 200 OK\r\nContent-Disposition: inline\r\nContent-Length: " +
                   std::to_string(decoy_body.size()) + "\r\n\r\n",
               decoy_body));
  struct Case {
    const char* path;
    bool starts;
    std::string file;  // its content at the end
    std::string name;  // the running row's name while it runs ("" not checked)
  } cases[] = {
      {"/decoy-length", true, body, ""},
      {"/decoy-location", true, body, ""},
      {"/see-other", true, body, ""},
      {"/permanent", true, body, ""},
      {"/cookies", true, body, ""},
      {"/lf-only", true, body, ""},
      {"/four-digits", false, "", ""},
      {"/name-plain", true, body, "plain.bin"},
      {"/name-star", true, body, "\xe2\x82\xac rates.bin"},
      {"/name-in-body", true, decoy_body, "name-in-body"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Start(http.Url(c.path), SavePath(c.path + 1)), c.starts ? 0 : -1) << c.path;
  }
  Finish();
  std::map<std::string, End> ends = Ends();
  for (const Case& c : cases) {
    EXPECT_EQ(ReadFile(SavePath(c.path + 1)), c.file) << c.path;
    if (c.starts) {
      EXPECT_TRUE(ends[SavePath(c.path + 1)].completed) << c.path;
    }
  }
  EXPECT_EQ(http.Hits("/evil"), 0u);
  EXPECT_EQ(http.Hits("/ok"), 3u);

  // The name and the length the probe hands a host come from the same
  // reading: Content-Disposition alone, and the Content-Length line.
  for (const Case& c : cases) {
    if (c.name.empty() && std::string(c.path) != "/decoy-length") continue;
    std::string link = http.Url(c.path);
    MultiTaskDown probe;
    ParseServerResp* resp = probe.RespAutoAllocStructHTTP(&link[0]);
    ASSERT_NE(resp, nullptr) << c.path;
    EXPECT_EQ(resp->content_length, static_cast<int64_t>(c.file.size())) << c.path;
    if (std::string(c.path) == "/name-in-body") {
      EXPECT_STREQ(resp->file_name, "") << c.path;
    } else if (!c.name.empty()) {
      EXPECT_EQ(std::string(resp->file_name), c.name) << c.path;
    }
    TarnelHttpParser::FreeParseServerResp(resp);
  }
}

// A body of unknown length shows the bytes received in its progress column,
// and its finished row the size it turned out to have.
TEST_F(DownloadEndTest, UnknownLengthShowsTheBytesReceived) {
  TestServer http;
  const std::string body = Body(20000, 3);
  Response slow = Response::Raw("HTTP/1.1 200 OK\r\n\r\n" + body);
  slow.pieces = {19 + 10000, 10000};
  slow.piece_delay_ms = 2500;
  http.Set("/slow", slow);
  ASSERT_EQ(Start(http.Url("/slow"), SavePath("slow")), 0);
  EXPECT_TRUE(tarnel_test::PumpUntil([] {
    auto rows = RunningRows();
    return !rows.empty() && rows[0][3] == "9.8KB\n";
  }));
  Finish();
  auto done = DoneRows();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0][1], "19.5KB\n");
  EXPECT_EQ(ReadFile(SavePath("slow")), body);
}

// A refused start leaves its cause on the calling thread and nothing at the
// save path; a start that succeeds clears it.
TEST_F(DownloadEndTest, EveryRefusedStartLeavesItsCause) {
  TestServer http;
  TestServer untrusted(TlsOptions{ServerCert::kUntrusted});
  TestServer old_tls(TlsOptions{ServerCert::kLocalhost, TLS1_VERSION});
  Response missing = Response::Ok("gone");
  missing.status = "404 Not Found";
  http.Set("/missing", missing);
  http.Set("/self", Response::Redirect(302, http.Url("/self")));
  http.Set("/loop/a", Response::Redirect(302, "/loop/b"));
  http.Set("/loop/b", Response::Redirect(302, "/loop/a"));
  http.Set("/long",
           Response::Raw("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'p') + "\r\n\r\nbody"));
  http.Set("/silent", Response::NoAnswer());
  http.Set("/ok", Response::Ok("fine"));
  untrusted.Set("/x", Response::Ok("x"));
  old_tls.Set("/x", Response::Ok("x"));
  RefusingPort refusing;
  struct Case {
    std::string link;
    std::string save;
    int cause;
    int detail;
    std::string text;  // a part of the text
  } cases[] = {
      {"ftp://127.0.0.1/x", "a", TARNEL_CAUSE_BAD_LINK, 0, "http"},
      // A label over 63 characters fails without any query.
      {"http://" + std::string(64, 'n') + ".invalid/x", "b", TARNEL_CAUSE_NAME_NOT_RESOLVED, -1,
       "name not resolved"},
      {refusing.Url("/x"), "c", TARNEL_CAUSE_CONNECTION_REFUSED, -1, "refused"},
      {http.Url("/missing"), "d", TARNEL_CAUSE_HTTP_STATUS, 404, "404 Not Found"},
      {http.Url("/self"), "e", TARNEL_CAUSE_REDIRECT_LOOP, 0, "redirect loop"},
      {http.Url("/loop/a"), "f", TARNEL_CAUSE_TOO_MANY_REDIRECTS, 0, "redirects"},
      {http.Url("/long"), "g", TARNEL_CAUSE_HEADER_TOO_LONG, 0, "header"},
      {http.Url("/silent"), "h", TARNEL_CAUSE_NO_ANSWER, 0, "no answer"},
      {untrusted.Url("/x"), "i", TARNEL_CAUSE_TLS_CERTIFICATE, -1,
       "certificate verify failed: unable to get local issuer certificate"},
      {old_tls.Url("/x"), "j", TARNEL_CAUSE_TLS_HANDSHAKE, 0, "TLS handshake failed"},
      {http.Url("/ok"), "no-such-folder/k", TARNEL_CAUSE_SAVE_PATH, ENOENT, "No such file"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Start(c.link, SavePath(c.save)), -1) << c.link;
    TarnelFailure why = MultiTaskDown::GetLastStartError();
    EXPECT_EQ(why.cause, c.cause) << c.link << ": " << why.text;
    if (c.detail >= 0) {
      EXPECT_EQ(why.detail, c.detail) << c.link;
    }
    EXPECT_NE(std::string(why.text).find(c.text), std::string::npos) << c.link << ": " << why.text;
    EXPECT_FALSE(std::filesystem::exists(SavePath(c.save))) << c.link;
  }
  ASSERT_EQ(Start(http.Url("/ok"), SavePath("ok")), 0);
  EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_NONE);
  Finish();
  // Only the download that was placed reaches the end callback.
  std::map<std::string, End> ends = Ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[SavePath("ok")].completed);
}

// Starts and probes that wait for a server that never answers end at once
// when interrupted, with their cause, and later ones fail until the engine
// is started again.
TEST_F(DownloadEndTest, InterruptedStartsEndAtOnce) {
  SetNetTimeoutForTesting(tarnel_test::kNoNetTimeOutMs);
  TestServer http;
  TestServer https(TlsOptions{ServerCert::kLocalhost});
  Response never = Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
  never.pieces = {1};
  never.gated = true;  // the status line's first byte, then nothing
  http.CloseGate();
  https.CloseGate();
  http.Set("/never", never);
  https.Set("/never", never);
  http.Set("/ok", Response::Ok("fine"));
  std::vector<std::thread> waiting;
  std::vector<int> results(3, 1);
  std::vector<int> causes(3, -1);
  waiting.emplace_back([&] {
    results[0] = Start(http.Url("/never"), SavePath("a"));
    causes[0] = MultiTaskDown::GetLastStartError().cause;
  });
  waiting.emplace_back([&] {
    results[1] = Start(https.Url("/never"), SavePath("b"));
    causes[1] = MultiTaskDown::GetLastStartError().cause;
  });
  waiting.emplace_back([&] {
    MultiTaskDown probe;
    std::string link = http.Url("/never");
    ParseServerResp* resp = probe.RespAutoAllocStructHTTP(&link[0]);
    results[2] = resp != nullptr && resp->status == 200 ? 0 : -1;
    causes[2] = MultiTaskDown::GetLastStartError().cause;
    TarnelHttpParser::FreeParseServerResp(resp);
  });
  ASSERT_TRUE(tarnel_test::PumpUntil(
      [&] { return http.Hits("/never") == 2 && https.Hits("/never") == 1; }));
  // No time-out can end them: only the interrupt does.
  MultiTaskDown::InterruptStarts();
  for (auto& t : waiting) t.join();
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(results[k], -1) << k;
    EXPECT_EQ(causes[k], TARNEL_CAUSE_SHUT_DOWN) << k;
  }
  EXPECT_EQ(Start(http.Url("/ok"), SavePath("later")), -1);
  EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_SHUT_DOWN);
  EXPECT_FALSE(std::filesystem::exists(SavePath("a")));
  http.OpenGate();
  https.OpenGate();
}

// A connect to a server whose SYN is never answered is given up when the
// starts are interrupted, instead of waiting for its time-out.
TEST_F(DownloadEndTest, InterruptedConnectsEndAtOnce) {
  SetNetTimeoutForTesting(tarnel_test::kNoNetTimeOutMs);
  FullListener silent;
  if (!silent.full()) GTEST_SKIP() << "the listener queued every connect: none stays pending";
  struct Waiting {
    std::string link;
    bool probe;
    int result = 1;
    int cause = -1;
  };
  std::vector<Waiting> cases = {
      {silent.Url("http"), false}, {silent.Url("https"), false}, {silent.Url("http"), true}};
  std::vector<std::thread> threads;
  for (Waiting& c : cases) {
    threads.emplace_back([&c, this] {
      if (c.probe) {
        MultiTaskDown probe;
        ParseServerResp* resp = probe.RespAutoAllocStructHTTP(&c.link[0]);
        c.result = resp != nullptr ? 0 : -1;
        TarnelHttpParser::FreeParseServerResp(resp);
      } else {
        c.result = Start(c.link, SavePath("never"));
      }
      c.cause = MultiTaskDown::GetLastStartError().cause;
    });
  }
  ASSERT_TRUE(tarnel_test::PumpUntil([&] { return silent.Pending() == 3; }, 60000));
  MultiTaskDown::InterruptStarts();  // no time-out can end them
  for (auto& t : threads) t.join();
  for (const Waiting& c : cases) {
    EXPECT_EQ(c.result, -1) << c.link << (c.probe ? " (probe)" : "");
    EXPECT_EQ(c.cause, TARNEL_CAUSE_SHUT_DOWN) << c.link << (c.probe ? " (probe)" : "");
  }
  EXPECT_FALSE(std::filesystem::exists(SavePath("never")));
}

// A TLS handshake with a server that accepted the connection but never
// answers the ClientHello is given up when the starts are interrupted,
// instead of waiting for the receive time-out: for a start, a probe and a
// continuation alike.
TEST_F(DownloadEndTest, InterruptedHandshakesEndAtOnce) {
  SetNetTimeoutForTesting(tarnel_test::kNoNetTimeOutMs);
  MuteListener mute;
  enum class Call { kStart, kProbe, kContinue };
  struct Waiting {
    Call call;
    const char* name;
    int result = 1;
    int cause = -1;
  };
  std::vector<Waiting> cases = {
      {Call::kStart, "start"}, {Call::kProbe, "probe"}, {Call::kContinue, "continue"}};
  std::vector<std::thread> threads;
  for (Waiting& c : cases) {
    threads.emplace_back([&c, &mute, this] {
      std::string link = mute.Url("https");
      std::string path = SavePath(std::string("never-") + c.name);
      if (c.call == Call::kProbe) {
        MultiTaskDown probe;
        ParseServerResp* resp = probe.RespAutoAllocStructHTTPS(&link[0]);
        c.result = resp != nullptr ? 0 : -1;
        TarnelHttpParser::FreeParseServerResp(resp);
      } else if (c.call == Call::kContinue) {
        c.result = manager_.TarnelFileReaderContinue(&link[0], &path[0]);
      } else {
        c.result = Start(link, path);
      }
      c.cause = MultiTaskDown::GetLastStartError().cause;
    });
  }
  bool waiting = mute.AcceptAndHear(cases.size(), 60000);
  MultiTaskDown::InterruptStarts();  // no time-out can end them
  for (auto& t : threads) t.join();
  ASSERT_TRUE(waiting) << "not every client reached its handshake";
  for (const Waiting& c : cases) {
    EXPECT_EQ(c.result, -1) << c.name;
    EXPECT_EQ(c.cause, TARNEL_CAUSE_SHUT_DOWN) << c.name;
    EXPECT_FALSE(std::filesystem::exists(SavePath(std::string("never-") + c.name))) << c.name;
  }
}

// A start into a folder names its file from the one answer it gets: the
// server's name made safe, else the link's, never one that another download
// or an existing file has, unless overwrite allows the latter.
TEST_F(DownloadEndTest, StartsIntoAFolderNameTheirFiles) {
  TestServer http;
  Response first = Response::Ok("one", {"Content-Disposition: attachment; filename=\"r.pdf\""});
  first.pieces = {1};
  first.piece_delay_ms = 400;  // still running when the second start chooses
  http.Set("/a/report", first);
  http.Set("/b/report",
           Response::Ok("two", {"Content-Disposition: attachment; filename=\"r.pdf\""}));
  http.Set("/evil",
           Response::Ok("evil", {"Content-Disposition: attachment; filename=\"../../x.sh\""}));
  http.Set("/files/plain%20name.txt", Response::Ok("plain"));
  http.Set("/kept.bin", Response::Ok("new"));
  std::ofstream(SavePath("kept.bin")) << "old";
  std::ofstream(SavePath("over.bin")) << "old";
  http.Set("/over.bin", Response::Ok("replaced"));
  struct Case {
    std::string link;
    bool overwrite;
    std::string path;  // the path chosen
    std::string file;
  } cases[] = {
      {http.Url("/a/report"), false, SavePath("r.pdf"), "one"},
      {http.Url("/b/report"), true, SavePath("r (1).pdf"), "two"},  // not the running one's
      {http.Url("/evil"), false, SavePath("x.sh"), "evil"},
      {http.Url("/files/plain%20name.txt"), false, SavePath("plain name.txt"), "plain"},
      {http.Url("/kept.bin"), false, SavePath("kept (1).bin"), "new"},
      {http.Url("/over.bin"), true, SavePath("over.bin"), "replaced"},
  };
  std::string folder = scratch_.path();
  for (const Case& c : cases) {
    std::string link = c.link;
    char chosen[1024] = {};
    ASSERT_EQ(
        manager_.TarnelFileReaderToFolder(&link[0], &folder[0], c.overwrite, chosen, sizeof chosen),
        0)
        << c.link;
    EXPECT_EQ(std::string(chosen), c.path) << c.link;
  }
  Finish();
  for (const Case& c : cases) EXPECT_EQ(ReadFile(c.path), c.file) << c.link;
  EXPECT_EQ(ReadFile(SavePath("kept.bin")), "old");
  EXPECT_EQ(http.Hits("/a/report"), 1u);  // one request per download
}

// Overwrite replaces a file that was there before, never one that another
// download of this process wrote, even after that download has ended.
TEST_F(DownloadEndTest, OverwriteNeverTakesTheFileOfAnEndedDownload) {
  TestServer http;
  http.Set("/a/same.bin", Response::Ok("first"));
  http.Set("/b/same.bin", Response::Ok("second"));
  std::string folder = scratch_.path();
  char chosen[1024] = {};
  std::string link = http.Url("/a/same.bin");
  ASSERT_EQ(manager_.TarnelFileReaderToFolder(&link[0], &folder[0], 1, chosen, sizeof chosen), 0);
  EXPECT_EQ(std::string(chosen), SavePath("same.bin"));
  ASSERT_TRUE(tarnel_test::PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }));
  link = http.Url("/b/same.bin");
  ASSERT_EQ(manager_.TarnelFileReaderToFolder(&link[0], &folder[0], 1, chosen, sizeof chosen), 0);
  EXPECT_EQ(std::string(chosen), SavePath("same (1).bin"));
  Finish();
  EXPECT_EQ(ReadFile(SavePath("same.bin")), "first");
  EXPECT_EQ(ReadFile(SavePath("same (1).bin")), "second");
}

// A file that a download of this process is writing is that download's
// alone: another start to it (plain, continued, continued unverified, a
// stream onto it) is refused as in use, a folder start that may overwrite
// it takes the next free name, and the first download ends untouched.
TEST_F(DownloadEndTest, AFileBeingDownloadedIsNoOtherStartsFile) {
  TestServer http;
  const std::string body = Body(40 * 4095, 7);
  Response held = Response::Ok(body);
  held.pieces = {4095};
  held.gated = true;  // its first piece, then nothing until the gate opens
  http.Set("/held.bin", held);
  http.Set("/other.bin", Response::Ok("other"));
  http.Set("/folder/held.bin", Response::Ok("second"));
  const std::string path = SavePath("held.bin");
  http.CloseGate();
  ASSERT_EQ(Start(http.Url("/held.bin"), path), 0);
  ASSERT_TRUE(tarnel_test::PumpUntil([&] {
    std::error_code error;
    return std::filesystem::file_size(path, error) >= 4095 && !error;
  }));
  std::string other = http.Url("/other.bin");
  std::vector<char> save(path.begin(), path.end());
  save.push_back('\0');
  int stream_fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(stream_fd, 0);
  std::string stream_name = "held.bin";
  const struct {
    const char* name;
    std::function<int()> start;
  } starts[] = {
      {"plain", [&] { return Start(other, path); }},
      {"continued", [&] { return manager_.TarnelFileReaderContinue(&other[0], save.data()); }},
      {"unverified", [&] { return manager_.TarnelFileReaderContinueAny(&other[0], save.data()); }},
      {"stream",
       [&] { return manager_.TarnelFileReaderToStream(&other[0], stream_fd, &stream_name[0]); }},
  };
  for (const auto& s : starts) {
    EXPECT_EQ(s.start(), -1) << s.name;
    TarnelFailure why = MultiTaskDown::GetLastStartError();
    EXPECT_EQ(why.cause, TARNEL_CAUSE_FILE_IN_USE) << s.name << ": " << why.text;
  }
  EXPECT_EQ(std::string(MultiTaskDown::GetLastStartError().text),
            "the file is in use by another download");
  Start(other, path);
  EXPECT_EQ(std::string(MultiTaskDown::GetLastStartError().text),
            path + " is in use by another download");
  close(stream_fd);
  // Only the stream's start asked for anything: the file is known to be
  // in use before the request.
  EXPECT_EQ(http.Hits("/other.bin"), 1u);
  std::string link = http.Url("/folder/held.bin");
  std::string folder = scratch_.path();
  char chosen[1024] = {};
  ASSERT_EQ(manager_.TarnelFileReaderToFolder(&link[0], &folder[0], 1, chosen, sizeof chosen), 0);
  EXPECT_EQ(std::string(chosen), SavePath("held (1).bin"));
  http.OpenGate();
  Finish();
  EXPECT_EQ(ReadFile(path), body);
  EXPECT_EQ(ReadFile(SavePath("held (1).bin")), "second");
  std::map<std::string, End> ends = Ends();
  EXPECT_TRUE(ends[path].completed);
  EXPECT_EQ(ends[path].calls, 1);
  EXPECT_EQ(DoneRows().size(), 2u);
  EXPECT_TRUE(RunningRows().empty());
}

// Waits long enough for a held body that a report, not a silent
// connection, ends the download.
class PatientEndTest : public DownloadEndTest {
 protected:
  DWORD NetTimeoutMs() const override { return 30000; }
};

// A download whose file is deleted while it runs, over one connection or
// several, fails with that cause: while the server holds the body back (at
// a report) or once the rest came (at the latest at its end). It leaves no
// finished row, shows nothing and makes no new file at the path.
TEST_F(PatientEndTest, ADownloadWhoseFileIsDeletedFails) {
  const std::string body = Body(64 * 4096, 9);
  const struct {
    const char* name;
    int connections;
    bool released;  // the rest of the body comes after the deletion
  } cases[] = {
      {"one-held", 1, false},
      {"one-released", 1, true},
      {"split-held", 4, false},
      {"split-released", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultiTaskDown::SetConnections(c.connections, 64 * 1024);
    TestServer http;
    http.Set("/f.bin", [&body](const tarnel_test::Request& r) {
      Response answer = tarnel_test::Ranges(r, body, "\"d\"", 4096);
      answer.gated = true;
      return answer;
    });
    http.CloseGate();
    const std::string path = SavePath(std::string(c.name) + ".bin");
    ASSERT_EQ(Start(http.Url("/f.bin"), path), 0);
    const size_t requests = c.connections > 1 ? 2 : 1;
    ASSERT_TRUE(tarnel_test::PumpUntil([&] {
      std::error_code error;
      return http.Hits("/f.bin") >= requests && std::filesystem::file_size(path, error) > 0 &&
             !error;
    }));
    ASSERT_EQ(unlink(path.c_str()), 0);
    if (c.released) http.OpenGate();
    ASSERT_TRUE(tarnel_test::PumpUntil([&] { return Ends().count(path) != 0; }));
    http.OpenGate();
    ASSERT_TRUE(tarnel_test::PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }));
    const End end = Ends()[path];
    EXPECT_FALSE(end.completed);
    EXPECT_EQ(end.cause, TARNEL_CAUSE_FILE_DELETED);
    EXPECT_EQ(end.text, path + " was deleted while it downloaded");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  MultiTaskDown::SetConnections(1, 0);
  Finish();
  EXPECT_TRUE(DoneRows().empty());
  EXPECT_TRUE(ShownFiles().empty());
}

// No download writes through a symbolic link (to a file or to none), into
// a FIFO or a folder, or into the task database's own files, whatever the
// host or the server names: the start is refused before any request, with
// the path and the reason, and nothing there changes. A server's name that
// is one of those files gets another in the folder.
TEST_F(DownloadEndTest, SavePathsThatAreNotTheDownloadsOwnAreRefusedUntouched) {
  TestServer http;
  http.Set("/f", Response::Ok("body"));
  http.Set("/journal",
           Response::Ok("named",
                        {"Content-Disposition: attachment; filename=\"VXDownload.db-journal\""}));
  const std::string outside = SavePath("outside.txt");
  std::ofstream(outside) << "precious";
  ASSERT_EQ(symlink(outside.c_str(), SavePath("link.bin").c_str()), 0);
  ASSERT_EQ(symlink(SavePath("nowhere").c_str(), SavePath("dangling.bin").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), SavePath("f").c_str()), 0);  // a folder start's name
  ASSERT_EQ(mkfifo(SavePath("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(SavePath("folder").c_str(), 0700), 0);
  // The fixture's database folder is the scratch folder.
  const std::string done_db = SavePath("VXDownDone.db");
  std::ofstream(done_db) << "history";
  const struct {
    std::string save;
    int detail;
  } cases[] = {
      {SavePath("link.bin"), TARNEL_SAVE_PATH_SYMBOLIC_LINK},
      {SavePath("dangling.bin"), TARNEL_SAVE_PATH_SYMBOLIC_LINK},
      {SavePath("fifo"), TARNEL_SAVE_PATH_NOT_REGULAR},
      {SavePath("folder"), TARNEL_SAVE_PATH_NOT_REGULAR},
      {done_db, TARNEL_SAVE_PATH_HISTORY_FILE},
      {SavePath("folder/../VXDownload.db-journal"), TARNEL_SAVE_PATH_HISTORY_FILE},
      {SavePath("VXDownload.db-wal"), TARNEL_SAVE_PATH_HISTORY_FILE},
      {SavePath("VXDownDone.db-shm"), TARNEL_SAVE_PATH_HISTORY_FILE},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Start(http.Url("/f"), c.save), -1) << c.save;
    TarnelFailure why = MultiTaskDown::GetLastStartError();
    EXPECT_EQ(why.cause, TARNEL_CAUSE_SAVE_PATH) << c.save;
    EXPECT_EQ(why.detail, c.detail) << c.save << ": " << why.text;
    EXPECT_EQ(std::string(why.text).find("refused " + c.save + ": "), 0u) << why.text;
  }
  EXPECT_EQ(http.Hits("/f"), 0u);  // refused before any request

  // A folder start that may replace the name it is given does not replace a
  // link; a server's name that is a database file's is not used.
  std::string folder = scratch_.path();
  std::string link = http.Url("/f");
  EXPECT_EQ(manager_.TarnelFileReaderToFolder(&link[0], &folder[0], 1, nullptr, 0), -1);
  EXPECT_EQ(MultiTaskDown::GetLastStartError().detail, TARNEL_SAVE_PATH_SYMBOLIC_LINK);
  link = http.Url("/journal");
  char chosen[1024] = {};
  ASSERT_EQ(manager_.TarnelFileReaderToFolder(&link[0], &folder[0], 1, chosen, sizeof chosen), 0);
  EXPECT_EQ(std::string(chosen), SavePath("VXDownload (1).db-journal"));
  Finish();
  EXPECT_EQ(ReadFile(outside), "precious");
  EXPECT_EQ(ReadFile(done_db), "history");
  EXPECT_FALSE(std::filesystem::exists(SavePath("nowhere")));
  EXPECT_FALSE(std::filesystem::exists(SavePath("VXDownload.db-journal")));
  EXPECT_EQ(ReadFile(chosen), "named");
}

// A download to a stream writes at the descriptor's place and in its mode,
// never truncating what is there; it keeps no row anywhere and shows no
// folder; a stream that takes no bytes fails it with the write's cause.
TEST_F(DownloadEndTest, StreamsAreWrittenWhereTheyStandAndKeepNoRows) {
  TestServer http;
  const std::string body = Body(3 * 4095 + 7, 3);
  http.Set("/f", Response::Ok(body));
  const std::string appended = SavePath("appended.txt"), placed = SavePath("placed.txt");
  std::ofstream(appended) << "before\n";
  std::ofstream(placed) << "abc" << std::string(body.size() + 10, 'x');
  int append_fd = open(appended.c_str(), O_WRONLY | O_APPEND);
  int placed_fd = open(placed.c_str(), O_WRONLY);
  int full_fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(append_fd, 0);
  ASSERT_GE(placed_fd, 0);
  ASSERT_EQ(lseek(placed_fd, 3, SEEK_SET), 3);
  std::string link = http.Url("/f");
  const struct {
    int fd;
    std::string name;
  } streams[] = {{append_fd, "appended"}, {placed_fd, "placed"}, {full_fd, "full"}};
  for (const auto& s : streams) {
    if (s.fd < 0) continue;  // no /dev/full here
    std::string name = s.name;
    ASSERT_EQ(manager_.TarnelFileReaderToStream(&link[0], s.fd, &name[0]), 0) << s.name;
  }
  EXPECT_TRUE(RunningRows().empty());
  Finish();
  for (int fd : {append_fd, placed_fd, full_fd}) {
    if (fd < 0) continue;
    EXPECT_NE(fcntl(fd, F_GETFD), -1);  // the host's descriptor stays open
    close(fd);
  }
  EXPECT_EQ(ReadFile(appended), "before\n" + body);
  EXPECT_EQ(ReadFile(placed), "abc" + body + std::string(10, 'x'));
  std::map<std::string, End> ends = Ends();
  EXPECT_TRUE(ends["appended"].completed);
  EXPECT_TRUE(ends["placed"].completed);
  if (full_fd >= 0) {
    EXPECT_FALSE(ends["full"].completed);
    EXPECT_EQ(ends["full"].cause, TARNEL_CAUSE_WRITE_ERROR);
  }
  EXPECT_TRUE(RunningRows().empty());
  EXPECT_TRUE(DoneRows().empty());
  EXPECT_TRUE(ShownFiles().empty());
  VXResumeRecord record;
  EXPECT_FALSE(VXResumeDb().Find("appended", &record));
}

// Downloads that MultiUnInitialize ends are reported as stopped, once.
TEST_F(DownloadEndTest, ShutDownEndsRunningDownloadsAsStopped) {
  TestServer http;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n";
  Response stall = Response::Raw(head + Body(9000, 4));
  stall.pieces = {head.size() + 100, 4096};
  stall.gated = true;
  http.CloseGate();
  http.Set("/stall", stall);
  ASSERT_EQ(Start(http.Url("/stall"), SavePath("one")), 0);
  ASSERT_EQ(Start(http.Url("/stall"), SavePath("two")), 0);
  EXPECT_TRUE(tarnel_test::PumpUntil([] { return RunningRows().size() == 2; }));
  ShutDown();
  std::map<std::string, End> ends = Ends();
  ASSERT_EQ(ends.size(), 2u);
  for (const auto& [path, end] : ends) {
    EXPECT_EQ(end.calls, 1) << path;
    EXPECT_FALSE(end.completed) << path;
    EXPECT_EQ(end.cause, TARNEL_CAUSE_SHUT_DOWN) << path;
  }
  http.OpenGate();
}

}  // namespace
