// One download over several connections (MultiTaskDown::SetConnections):
// ranges asked with If-Range, answers that do not fit never written, and
// the download kept one task with one row and one end.
#include "turn/split_download.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "end_recording_host.h"
#include "start/resume_record.h"
#include "test_server.h"
#include "turn/rate_limit.h"

namespace {

using tarnel_test::Body;
using tarnel_test::DoneRows;
using tarnel_test::PumpUntil;
using tarnel_test::ReadFile;
using tarnel_test::Request;
using tarnel_test::Response;
using tarnel_test::RunningRows;
using tarnel_test::ShownFiles;
using tarnel_test::TestServer;
using tarnel_test::TlsOptions;

using End = tarnel_test::DownloadEnd;

// A Range value "bytes=a-b" or "bytes=a-"; false for anything else.
bool ParseRange(const std::string& value, size_t size, size_t* first, size_t* last) {
  unsigned long long a = 0, b = 0;
  char dash = 0;
  if (sscanf(value.c_str(), "bytes=%llu%c%llu", &a, &dash, &b) == 3 && dash == '-') {
    *first = a;
    *last = b;
  } else if (sscanf(value.c_str(), "bytes=%llu%c", &a, &dash) == 2 && dash == '-') {
    *first = a;
    *last = size - 1;
  } else {
    return false;
  }
  if (*last >= size) *last = size - 1;
  return *first <= *last;
}

// body as a server that honours single ranges "a-b" and "a-" with If-Range
// against etag, paced per connection: piece bytes, then delay_ms.
Response Ranges(const Request& request, const std::string& body, const std::string& etag,
                size_t piece = 0, int delay_ms = 0) {
  Response answer = Response::Ranged(request, body, etag);
  answer.headers.push_back("Accept-Ranges: bytes");
  if (piece > 0) {
    answer.pieces = {piece};
    answer.piece_delay_ms = delay_ms;
  }
  return answer;
}

class SplitDownloadTest : public tarnel_test::EndRecordingHost {
 protected:
  void SetUp() override {
    MultiTaskDown::SetConnections(4, 64 * 1024);
    EndRecordingHost::SetUp();
  }
  void TearDown() override {
    EndRecordingHost::TearDown();
    MultiTaskDown::SetConnections(1, 0);
    MultiTaskDown::SetRateLimit(0);
  }

  // Starts url into name, waits for its one end, and returns it.
  End Download(const std::string& url, const std::string& name) {
    const std::string path = SavePath(name);
    EXPECT_EQ(Start(url, path), 0) << url;
    EXPECT_TRUE(PumpUntil([&] { return !EndsOf(path).empty(); }, 20000)) << url;
    EXPECT_TRUE(PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }));
    std::vector<End> ends = EndsOf(path);
    EXPECT_EQ(ends.size(), 1u) << url;
    return ends.empty() ? End{} : ends[0];
  }

  // The Range values the server was asked for at target, in order.
  std::vector<std::string> RangesAsked(TestServer& server, const std::string& target) {
    std::vector<std::string> ranges;
    for (const Request& r : server.Requests()) {
      if (r.target == target) ranges.push_back(r.Header("Range") + "|" + r.Header("If-Range"));
    }
    return ranges;
  }
};

// A server that limits each connection: the file comes over several of them,
// each later request a closed range with If-Range, and the download stays one
// task: one end, no running row left, one finished row, one Explorer call.
TEST_F(SplitDownloadTest, ThrottledConnectionsShareTheFile) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    TestServer http;
    TestServer https(TlsOptions{});
    TestServer& server = tls ? https : http;
    const std::string body = Body(1 << 20, tls ? 2 : 1);
    server.Set("/big.bin",
               [&body](const Request& r) { return Ranges(r, body, "\"v1\"", 8192, 4); });
    const std::string name = tls ? "big-tls.bin" : "big.bin";
    End end = Download(server.Url("/big.bin"), name);
    EXPECT_TRUE(end.completed) << end.cause;
    EXPECT_TRUE(ReadFile(SavePath(name)) == body);
    std::vector<std::string> asked = RangesAsked(server, "/big.bin");
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0], "bytes=0-|");
    for (size_t k = 1; k < asked.size(); ++k) {
      size_t first = 0, last = 0;
      const std::string range = asked[k].substr(0, asked[k].find('|'));
      EXPECT_TRUE(ParseRange(range, body.size(), &first, &last) && range.back() != '-') << range;
      EXPECT_EQ(asked[k].substr(asked[k].find('|') + 1), "\"v1\"");
    }
  }
  Finish();
  EXPECT_TRUE(RunningRows().empty());
  EXPECT_EQ(DoneRows().size(), 2u);
  EXPECT_EQ(ShownFiles().size(), 2u);
}

// Servers that give no usable ranges: one connection and a complete file,
// never a failure.
TEST_F(SplitDownloadTest, WithoutRangesOneConnectionServesTheFile) {
  const std::string body = Body(600 * 1024, 3);
  struct Case {
    const char* name;
    Response (*answer)(const Request&, const std::string&);
  } cases[] = {
      {"ignores",
       [](const Request&, const std::string& b) { return Response::Ok(b, {"ETag: \"x\""}); }},
      // 206 for the whole file, but no validator to hold other ranges to.
      {"no-validator",
       [](const Request& r, const std::string& b) {
         Response a = Ranges(r, b, "\"x\"");
         a.headers.erase(a.headers.begin());
         return a;
       }},
      // 206 for the first bytes only: asked again without Range.
      {"partial",
       [](const Request& r, const std::string& b) {
         if (r.Header("Range").empty()) return Response::Ok(b, {"ETag: \"x\""});
         Response a = Response::Ok(b.substr(0, 1000), {"ETag: \"x\""});
         a.status = "206 Partial Content";
         a.headers.push_back("Content-Range: bytes 0-999/" + std::to_string(b.size()));
         return a;
       }},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = std::string("/") + c.name;
    auto answer = c.answer;
    server.Set(target, [answer, &body](const Request& r) { return answer(r, body); });
    End end = Download(server.Url(target), c.name);
    EXPECT_TRUE(end.completed) << end.cause;
    EXPECT_TRUE(ReadFile(SavePath(c.name)) == body);
    const size_t expected = std::string(c.name) == "partial" ? 2u : 1u;
    EXPECT_EQ(server.Hits(target), expected);
  }
  Finish();
}

// A file that changes on the server while its first answer is cut off: the
// rest can only come from the new version, which If-Range refuses, so the
// download fails clearly; nothing reports it complete.
TEST_F(SplitDownloadTest, AFileThatChangesMidwayFailsClearly) {
  const std::string v1 = Body(1 << 20, 6);
  const std::string v2 = Body(1 << 20, 7);
  TestServer server;
  auto count = std::make_shared<std::atomic<int>>(0);
  server.Set("/changing.bin", [=, &v1, &v2](const Request& r) {
    if (++*count == 1) {
      // Version 1, cut off after 300000 bytes.
      Response first = Ranges(r, v1, "\"v1\"", 8192, 2);
      first.add_content_length = false;
      first.headers.push_back("Content-Length: " + std::to_string(v1.size()));
      first.body.resize(300000);
      return first;
    }
    return Ranges(r, v2, "\"v2\"", 8192, 2);
  });
  End end = Download(server.Url("/changing.bin"), "changing.bin");
  EXPECT_FALSE(end.completed);
  EXPECT_NE(end.cause, TARNEL_CAUSE_NONE);
  Finish();
  EXPECT_TRUE(DoneRows().empty());
  EXPECT_TRUE(ShownFiles().empty());
  // Whatever was written is version 1's bytes at their places, or nothing.
  const std::string kept = ReadFile(SavePath("changing.bin"));
  for (size_t k = 0; k < kept.size(); k += 4096) {
    if (kept[k] != '\0' || v1[k] == '\0') {
      EXPECT_EQ(kept[k], v1[k]) << k;
    }
  }
}

// Ranges split as they go: with connections that finish early beside a slow
// one, the slow one's range is halved for them, and more connections are
// used than at the start.
TEST_F(SplitDownloadTest, FinishedConnectionsTakeHalfOfTheLargestRange) {
  const std::string body = Body(2 << 20, 8);
  TestServer server;
  auto count = std::make_shared<std::atomic<int>>(0);
  server.Set("/uneven.bin", [=, &body](const Request& r) {
    // The first connection is slow, the others fast.
    return ++*count == 1 ? Ranges(r, body, "\"u\"", 4096, 20) : Ranges(r, body, "\"u\"", 65536, 1);
  });
  End end = Download(server.Url("/uneven.bin"), "uneven.bin");
  EXPECT_TRUE(end.completed) << end.cause;
  EXPECT_TRUE(ReadFile(SavePath("uneven.bin")) == body);
  // Four ranges to start; the slow first one's got cut for the others.
  EXPECT_GT(server.Hits("/uneven.bin"), 4u);
  Finish();
}

// A split download ended midway (as by Ctrl-C) keeps the bytes it wrote
// from the file's start, with the validator for them: a continuation asks
// for the rest alone. A file whose split download never got that far (the
// process killed) may have holes below its size: no continuation, verified
// or not, appends to it or takes it as whole; each starts over.
TEST_F(SplitDownloadTest, AnInterruptedSplitDownloadIsContinuedSafely) {
  const std::string body = Body(1 << 20, 9);
  TestServer server;
  // Slow while the first run is to be cut, at full speed for the second.
  std::atomic<bool> slow{true};
  server.Set("/cut.bin", [&body, &slow](const Request& r) {
    return slow ? Ranges(r, body, "\"c\"", 4096, 20) : Ranges(r, body, "\"c\"");
  });
  const std::string url = server.Url("/cut.bin");
  auto continue_file = [&](const std::string& path, bool any) {
    std::vector<char> u(url.begin(), url.end()), p(path.begin(), path.end());
    u.push_back('\0');
    p.push_back('\0');
    return any ? manager_.TarnelFileReaderContinueAny(u.data(), p.data())
               : manager_.TarnelFileReaderContinue(u.data(), p.data());
  };
  for (bool any : {true, false}) {
    SCOPED_TRACE(any ? "continue any" : "continue verified");
    const std::string path = SavePath(any ? "cut-any.bin" : "cut.bin");
    slow = true;
    ASSERT_EQ(Start(url, path), 0);
    // The last range's first bytes make the file longer than the bytes
    // it holds.
    ASSERT_TRUE(PumpUntil([&] {
      std::error_code error;
      return std::filesystem::file_size(path, error) > body.size() * 3 / 4;
    }));
    ShutDown();
    ASSERT_EQ(EndsOf(path).size(), 1u);
    EXPECT_FALSE(EndsOf(path)[0].completed);
    EXPECT_EQ(EndsOf(path)[0].cause, TARNEL_CAUSE_SHUT_DOWN);
    // Cut to the bytes written from the start: no hole below its size.
    const std::string kept = ReadFile(path);
    ASSERT_LT(kept.size(), body.size());
    ASSERT_GT(kept.size(), 0u);
    EXPECT_TRUE(kept == body.substr(0, kept.size()));

    slow = false;
    manager_.MultiInitialize();
    running_ = true;
    const size_t before = server.Requests().size();
    ASSERT_EQ(continue_file(path, any), 0);
    EXPECT_EQ(MultiTaskDown::GetLastContinue().start, TARNEL_CONTINUE_APPENDED);
    EXPECT_EQ(server.Requests()[before].Header("Range"),
              "bytes=" + std::to_string(kept.size()) + "-");
    EXPECT_EQ(server.Requests()[before].Header("If-Range"), "\"c\"");
    ASSERT_TRUE(PumpUntil([&] { return EndsOf(path).size() == 2; }, 20000));
    EXPECT_TRUE(EndsOf(path)[1].completed);
    EXPECT_TRUE(PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }));
    EXPECT_TRUE(ReadFile(path) == body);
  }
  // As a killed process leaves it: as long as the whole, a hole inside, and
  // the record a split download's start writes.
  for (bool any : {true, false}) {
    SCOPED_TRACE(any ? "killed, continue any" : "killed, continue verified");
    const std::string path = SavePath(any ? "killed-any.bin" : "killed.bin");
    std::string holey = body;
    std::fill(holey.begin() + 1000, holey.begin() + 200000, '\0');
    {
      std::ofstream out(path, std::ios::binary);
      out << holey;
    }
    ASSERT_TRUE(tarnel_reader::RecordSplitStart(url.c_str(), url, path.c_str(), body.size()));
    const size_t before = server.Requests().size();
    ASSERT_EQ(continue_file(path, any), 0);
    EXPECT_EQ(MultiTaskDown::GetLastContinue().start, TARNEL_CONTINUE_FROM_START);
    EXPECT_EQ(server.Requests()[before].Header("Range"), "");
    ASSERT_TRUE(PumpUntil([&] { return !EndsOf(path).empty(); }, 20000));
    EXPECT_TRUE(EndsOf(path)[0].completed);
    EXPECT_TRUE(PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }));
    EXPECT_TRUE(ReadFile(path) == body);
  }
  Finish();
}

// A stop asked for a split download ends every connection and the task,
// as stopped, and keeps the bytes written from the file's start.
TEST_F(SplitDownloadTest, AStopEndsEveryConnection) {
  const std::string body = Body(1 << 20, 12);
  TestServer server;
  server.Set("/stop.bin", [&body](const Request& r) { return Ranges(r, body, "\"s\"", 4096, 20); });
  const std::string path = SavePath("stop.bin");
  ASSERT_EQ(Start(server.Url("/stop.bin"), path), 0);
  ASSERT_TRUE(PumpUntil([&] { return server.Hits("/stop.bin") >= 3; }));
  EXPECT_EQ(manager_.StopDownload(path.c_str()), 0);
  ASSERT_TRUE(PumpUntil([&] { return !EndsOf(path).empty(); }, 5000));
  EXPECT_FALSE(EndsOf(path)[0].completed);
  EXPECT_EQ(EndsOf(path)[0].cause, TARNEL_CAUSE_STOPPED);
  Finish();
  const std::string kept = ReadFile(path);
  EXPECT_LT(kept.size(), body.size());
  EXPECT_TRUE(kept == body.substr(0, kept.size()));
}

// A server that refuses extra connections (503): each refusal halves the
// connections, the download never fails for it, and the server's later
// downloads start with the limit it taught.
TEST_F(SplitDownloadTest, RefusedConnectionsHalveAndAreRemembered) {
  const std::string body = Body(1 << 20, 10);
  TestServer server;
  std::atomic<int> extra{0};
  auto refusing = [&body, &extra](const Request& r) {
    if (r.Header("If-Range").empty()) return Ranges(r, body, "\"r\"", 8192, 4);
    ++extra;
    Response busy = Response::Ok("busy", {"Retry-After: 0"});
    busy.status = "503 Service Unavailable";
    return busy;
  };
  server.Set("/first.bin", refusing);
  server.Set("/second.bin", refusing);
  End end = Download(server.Url("/first.bin"), "first.bin");
  EXPECT_TRUE(end.completed) << end.cause;
  EXPECT_TRUE(ReadFile(SavePath("first.bin")) == body);
  // 4 connections allowed, 2 after the first refusal, 1 after the second.
  EXPECT_EQ(extra.load(), 2);
  end = Download(server.Url("/second.bin"), "second.bin");
  EXPECT_TRUE(end.completed) << end.cause;
  EXPECT_TRUE(ReadFile(SavePath("second.bin")) == body);
  EXPECT_EQ(extra.load(), 2);
  EXPECT_EQ(server.Hits("/second.bin"), 1u);
  Finish();
}

// The speed limit holds every connection of every download together, and
// a limit lifted while a download runs lets it go on at once.
TEST_F(SplitDownloadTest, TheSpeedLimitHoldsAllConnectionsTogether) {
  const std::string body = Body(400 * 1024, 11);
  TestServer server;
  server.Set("/limited.bin", [&body](const Request& r) { return Ranges(r, body, "\"l\""); });
  for (int connections : {1, 4}) {
    SCOPED_TRACE(connections);
    MultiTaskDown::SetConnections(connections, 64 * 1024);
    MultiTaskDown::SetRateLimit(256 * 1024);
    const auto began = std::chrono::steady_clock::now();
    const std::string name = "limited" + std::to_string(connections) + ".bin";
    End end = Download(server.Url("/limited.bin"), name);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(end.completed) << end.cause;
    EXPECT_TRUE(ReadFile(SavePath(name)) == body);
    // 400 KiB at 256 KiB/s, less the bucket's tenth of a second: 1.46 s.
    EXPECT_GE(seconds, 1.3);
  }
  // 16 KiB/s would take 25 s; lifted after a moment, the rest comes at once.
  MultiTaskDown::SetRateLimit(16 * 1024);
  const std::string path = SavePath("lifted.bin");
  ASSERT_EQ(Start(server.Url("/limited.bin"), path), 0);
  PumpUntil([] { return false; }, 300);
  EXPECT_EQ(MultiTaskDown::GetRateLimit(), 16u * 1024);
  MultiTaskDown::SetRateLimit(0);
  ASSERT_TRUE(PumpUntil([&] { return !EndsOf(path).empty(); }, 5000));
  EXPECT_TRUE(EndsOf(path)[0].completed);
  Finish();
  EXPECT_TRUE(ReadFile(path) == body);
}

TEST(RateLimiterTest, GrantsABucketThenTellsTheWait) {
  tarnel_reader::RateLimiter limiter;
  int wait_ms = 0;
  EXPECT_EQ(limiter.Take(4095, &wait_ms), 4095);  // no limit
  limiter.SetRate(100 * 1024);                    // a bucket of 10 KiB
  EXPECT_EQ(limiter.Take(4095, &wait_ms), 4095);
  EXPECT_EQ(limiter.Take(4095, &wait_ms), 4095);
  EXPECT_EQ(limiter.Take(4095, &wait_ms), 0);
  EXPECT_GT(wait_ms, 0);
  EXPECT_LE(wait_ms, 50);  // 4095 - 2050 bytes at 100 KiB/s, and a little
  limiter.Return(4095);
  EXPECT_EQ(limiter.Take(4095, &wait_ms), 4095);
  limiter.SetRate(0);
  EXPECT_EQ(limiter.Take(4095, &wait_ms), 4095);
  EXPECT_EQ(limiter.Acquire(100, 0, [] { return false; }), 100);
}

// The range decisions themselves.
TEST(SplitPlanTest, FirstAnswersAndFits) {
  using tarnel_reader::SplitVerdict;
  struct Case {
    int status;
    const char* range;
    const char* etag;
    const char* date;
    SplitVerdict verdict;
  } cases[] = {
      {206, "bytes 0-99/100", "\"a\"", "", SplitVerdict::kSplit},
      {206, "bytes 0-99/100", "", "Wed, 21 Oct 2015 07:28:00 GMT", SplitVerdict::kSplit},
      {206, "bytes 0-99/100", "W/\"a\"", "", SplitVerdict::kWhole},
      {206, "bytes 0-49/100", "\"a\"", "", SplitVerdict::kRedo},
      {206, "bytes 1-99/100", "\"a\"", "", SplitVerdict::kRedo},
      {206, "bytes 0-99/*", "\"a\"", "", SplitVerdict::kRedo},
      {206, "", "\"a\"", "", SplitVerdict::kRedo},
      {200, "", "\"a\"", "", SplitVerdict::kSingle},
  };
  for (const Case& c : cases) {
    tarnel_reader::HeadFacts facts;
    facts.status = c.status;
    facts.content_range = c.range;
    facts.etag = c.etag;
    facts.last_modified = c.date;
    tarnel_reader::SplitPlan plan;
    EXPECT_EQ(tarnel_reader::JudgeFirstAnswer(facts, &plan), c.verdict) << c.range << c.etag;
  }
  tarnel_reader::SplitPlan plan;
  plan.total = 100;
  plan.etag = "\"a\"";
  tarnel_reader::HeadFacts fit;
  fit.status = 206;
  fit.content_range = "bytes 10-19/100";
  fit.etag = "\"a\"";
  fit.has_length = true;
  fit.length = 10;
  EXPECT_TRUE(tarnel_reader::FitsRange(fit, plan, 10, 19));
  EXPECT_FALSE(tarnel_reader::FitsRange(fit, plan, 10, 20));
  EXPECT_EQ(tarnel_reader::RetryAfterMs("HTTP/1.1 503 x\r\nretry-after:  7\r\n\r\n"), 7000);
  EXPECT_EQ(tarnel_reader::RetryAfterMs("HTTP/1.1 503 x\r\nRetry-After: Wed, 21 Oct 2015\r\n"),
            1000);
  EXPECT_EQ(tarnel_reader::RetryAfterMs("HTTP/1.1 503 x\r\nRetry-After: 99999\r\n"), 600000);
  EXPECT_EQ(tarnel_reader::RetryAfterMs("HTTP/1.1 503 x\r\nX-Retry-After: 5\r\n"), -1);
  tarnel_reader::HeadFacts bad = fit;
  bad.etag = "\"b\"";
  EXPECT_FALSE(tarnel_reader::FitsRange(bad, plan, 10, 19));
  bad = fit;
  bad.length = 11;
  EXPECT_FALSE(tarnel_reader::FitsRange(bad, plan, 10, 19));
  bad = fit;
  bad.content_range = "bytes 10-19/101";
  EXPECT_FALSE(tarnel_reader::FitsRange(bad, plan, 10, 19));
  bad = fit;
  bad.status = 200;
  EXPECT_FALSE(tarnel_reader::FitsRange(bad, plan, 10, 19));
}

}  // namespace
