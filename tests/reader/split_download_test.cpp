// One download over several connections (MultiTaskDown::SetConnections):
// ranges asked with If-Range, answers that do not fit never written, and
// the download kept one task with one row and one end.
#include "download/split_download.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "base/rate_limit.h"
#include "end_recording_host.h"
#include "history/resume_record.h"
#include "history/running_table.h"
#include "ranged_answer.h"
#include "test_server.h"

namespace {

using tarnel_test::Body;
using tarnel_test::DoneRows;
using tarnel_test::ExpectOnlyMissingAsked;
using tarnel_test::ParseRange;
using tarnel_test::PumpUntil;
using tarnel_test::Ranges;
using tarnel_test::ReadFile;
using tarnel_test::Request;
using tarnel_test::Response;
using tarnel_test::RunningRows;
using tarnel_test::ShownFiles;
using tarnel_test::TestServer;
using tarnel_test::TlsOptions;

using End = tarnel_test::DownloadEnd;

class SplitDownloadTest : public tarnel_test::SplitHost {
 protected:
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

  // Starts url into path, ends the run once the last range has begun (as
  // Ctrl-C would), and returns the ranges recorded for the file, each
  // checked against body.
  tarnel_reader::ByteRanges CutMidway(const std::string& url, const std::string& path,
                                      const std::string& body) {
    EXPECT_EQ(Start(url, path), 0);
    // The last range's first bytes make the file longer than the bytes it
    // holds.
    EXPECT_TRUE(PumpUntil([&] {
      std::error_code error;
      return std::filesystem::file_size(path, error) > body.size() * 3 / 4;
    }));
    ShutDown();
    std::vector<End> ends = EndsOf(path);
    EXPECT_EQ(ends.size(), 1u);
    if (!ends.empty()) {
      EXPECT_EQ(ends.back().cause, TARNEL_CAUSE_SHUT_DOWN);
    }
    return HeldRanges(path, body);
  }

  // The ranges recorded for path, after checking that the file holds
  // body's bytes in each.
  tarnel_reader::ByteRanges HeldRanges(const std::string& path, const std::string& body) {
    VXResumeRanges row;
    tarnel_reader::ByteRanges held;
    EXPECT_TRUE(tarnel_reader::ResumeTable().FindRanges(path.c_str(), &row));
    EXPECT_TRUE(tarnel_reader::ReadRangesText(row.done, body.size(), &held)) << row.done;
    const std::string kept = ReadFile(path);
    for (const tarnel_reader::ByteRange& r : held) {
      EXPECT_LE(r.end, kept.size());
      if (r.end > kept.size()) break;
      EXPECT_TRUE(kept.compare(r.first, r.end - r.first, body, r.first, r.end - r.first) == 0)
          << r.first << "-" << r.end;
    }
    return held;
  }

  int Continue(const std::string& url, const std::string& path, bool any) {
    std::vector<char> u(url.begin(), url.end()), p(path.begin(), path.end());
    u.push_back('\0');
    p.push_back('\0');
    return any ? manager_.TarnelFileReaderContinueAny(u.data(), p.data())
               : manager_.TarnelFileReaderContinue(u.data(), p.data());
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

// A first "Range: bytes=0-" refused with 416: an empty file ("bytes */0",
// RFC 9110 section 15.5.17) is saved empty at once, its note never written;
// a server that refuses the range of a file it has is asked again without
// one. Each completes, with its finished row.
TEST_F(SplitDownloadTest, ARefusedFirstRangeStillSavesTheFile) {
  const std::string body = Body(300 * 1024, 16);
  auto refused = [](const std::string& complete, const std::string& note) {
    Response answer = Response::Ok(note, {"Content-Range: bytes */" + complete, "ETag: \"e\""});
    answer.status = "416 Range Not Satisfiable";
    return answer;
  };
  struct Case {
    const char* name;
    std::function<Response(const Request&)> answer;
    std::string saved;
    size_t hits;
  } cases[] = {
      {"empty", [](const Request& r) { return Ranges(r, "", "\"e\""); }, "", 1},
      {"empty-with-note", [&](const Request&) { return refused("0", "nothing to see"); }, "", 1},
      {"refuses-ranges",
       [&](const Request& r) {
         if (r.Header("Range").empty()) return Response::Ok(body, {"ETag: \"e\""});
         return refused(std::to_string(body.size()), "");
       },
       body, 2},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = std::string("/") + c.name;
    server.Set(target, c.answer);
    End end = Download(server.Url(target), c.name);
    EXPECT_TRUE(end.completed) << end.cause;
    EXPECT_TRUE(std::filesystem::exists(SavePath(c.name)));
    EXPECT_TRUE(ReadFile(SavePath(c.name)) == c.saved);
    EXPECT_EQ(server.Hits(target), c.hits);
  }
  Finish();
  EXPECT_TRUE(RunningRows().empty());
  EXPECT_EQ(DoneRows().size(), 3u);
}

// A server that claims a file far larger than the disk's free space (4 EiB)
// gets no split: no range is asked at an offset, no sparse file of that
// size is made, and the one connection writes what came before it failed.
TEST_F(SplitDownloadTest, AClaimPastTheFreeSpaceIsNotSplit) {
  const uint64_t claimed = uint64_t{1} << 62;
  const std::string sent = Body(200 * 1024, 17);
  TestServer server;
  server.Set("/huge.bin", [&](const Request& r) {
    Response answer = Response::Ok(sent);
    answer.add_content_length = false;
    answer.headers = {"ETag: \"h\"", "Content-Length: " + std::to_string(claimed)};
    if (!r.Header("Range").empty()) {
      answer.status = "206 Partial Content";
      answer.headers.push_back("Content-Range: bytes 0-" + std::to_string(claimed - 1) + "/" +
                               std::to_string(claimed));
    }
    return answer;
  });
  End end = Download(server.Url("/huge.bin"), "huge.bin");
  EXPECT_FALSE(end.completed);
  EXPECT_EQ(end.cause, TARNEL_CAUSE_CLOSED_EARLY);
  Finish();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=0-");
  EXPECT_TRUE(ReadFile(SavePath("huge.bin")) == sent);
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

// A connection far slower than the others gives up the end of its range even
// where that end is below the minimum split: a connection opened beside it
// asks for the rest of the slow range, and the bytes are written once.
TEST_F(SplitDownloadTest, AFarSlowerConnectionGivesUpTheEndOfItsRange) {
  MultiTaskDown::SetConnections(4, 1 << 20);
  const size_t slow_range = 1 << 20;
  const std::string body = Body(4 * slow_range, 9);
  TestServer server;
  auto count = std::make_shared<std::atomic<int>>(0);
  server.Set("/tail.bin", [=, &body](const Request& r) {
    // The first connection (its range the file's first MiB) about 80 KiB/s:
    // alone it would take some 13 s for that range.
    return ++*count == 1 ? Ranges(r, body, "\"t\"", 4096, 50) : Ranges(r, body, "\"t\"", 65536, 1);
  });
  End end = Download(server.Url("/tail.bin"), "tail.bin");
  EXPECT_TRUE(end.completed) << end.cause;
  EXPECT_TRUE(ReadFile(SavePath("tail.bin")) == body);
  bool cut = false;
  for (const std::string& asked : RangesAsked(server, "/tail.bin")) {
    size_t first = 0, last = 0;
    const std::string range = asked.substr(0, asked.find('|'));
    if (ParseRange(range, body.size(), &first, &last) && first > 0 && first < slow_range &&
        last == slow_range - 1) {
      cut = true;
    }
  }
  EXPECT_TRUE(cut) << "no connection took the end of the slow range";
  Finish();
}

// A split download ended midway (as by Ctrl-C) keeps the ranges it wrote,
// recorded beside its file's record: a continuation, verified or not, asks
// for the missing ranges alone, each with If-Range, and ends with the file
// whole. A record without ranges (a process killed before it recorded one)
// vouches for nothing: the file starts over.
TEST_F(SplitDownloadTest, AnInterruptedSplitDownloadIsContinuedSafely) {
  const std::string body = Body(1 << 20, 9);
  TestServer server;
  // Slow while the first run is to be cut, at full speed for the second.
  std::atomic<bool> slow{true};
  server.Set("/cut.bin", [&body, &slow](const Request& r) {
    return slow ? Ranges(r, body, "\"c\"", 4096, 20) : Ranges(r, body, "\"c\"");
  });
  const std::string url = server.Url("/cut.bin");
  for (bool any : {true, false}) {
    SCOPED_TRACE(any ? "continue any" : "continue verified");
    const std::string path = SavePath(any ? "cut-any.bin" : "cut.bin");
    slow = true;
    tarnel_reader::ByteRanges held = CutMidway(url, path, body);
    ASSERT_GT(held.size(), 1u);  // holes between the ranges

    slow = false;
    manager_.MultiInitialize();
    running_ = true;
    // The cut run's connections may still bring requests the server has not
    // read yet: counted before the continuation's first.
    ASSERT_TRUE(server.WaitForNoOpenConnections());
    const size_t before = server.Requests().size();
    ASSERT_EQ(Continue(url, path, any), 0);
    EXPECT_EQ(MultiTaskDown::GetLastContinue().start, TARNEL_CONTINUE_APPENDED);
    EXPECT_EQ(MultiTaskDown::GetLastContinue().from, tarnel_reader::RangesSize(held));
    ASSERT_TRUE(PumpUntil([&] { return EndsOf(path).size() == 2; }, 20000));
    EXPECT_TRUE(EndsOf(path)[1].completed);
    EXPECT_TRUE(PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }));
    EXPECT_TRUE(ReadFile(path) == body);
    ExpectOnlyMissingAsked(server.Requests(), before, "/cut.bin", held, body.size(), "\"c\"");
  }
  // As a killed process leaves it before its first ranges were recorded:
  // as long as the whole, a hole inside, and the record a split download's
  // start writes.
  for (bool any : {true, false}) {
    SCOPED_TRACE(any ? "killed, continue any" : "killed, continue verified");
    const std::string path = SavePath(any ? "killed-any.bin" : "killed.bin");
    std::string holey = body;
    std::fill(holey.begin() + 1000, holey.begin() + 200000, '\0');
    {
      std::ofstream out(path, std::ios::binary);
      out << holey;
    }
    ASSERT_TRUE(
        tarnel_reader::RecordSplitStart(url.c_str(), url, path.c_str(), body.size(), "\"c\"", ""));
    // The last download's connections too (one opened as its file completed
    // may have sent its request late).
    ASSERT_TRUE(server.WaitForNoOpenConnections());
    const size_t before = server.Requests().size();
    ASSERT_EQ(Continue(url, path, any), 0);
    EXPECT_EQ(MultiTaskDown::GetLastContinue().start, TARNEL_CONTINUE_FROM_START);
    EXPECT_EQ(server.Requests()[before].Header("Range"), "");
    ASSERT_TRUE(PumpUntil([&] { return !EndsOf(path).empty(); }, 20000));
    EXPECT_TRUE(EndsOf(path)[0].completed);
    EXPECT_TRUE(PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }));
    EXPECT_TRUE(ReadFile(path) == body);
  }
  Finish();
}

// What the history records of a cut split download, as a host reads it:
// the version's validator, the links, and exactly the ranges written.
TEST_F(SplitDownloadTest, TheFileRecordTellsTheVersionAndTheWrittenRanges) {
  const std::string body = Body(1 << 20, 5);
  TestServer server;
  server.Set("/rec.bin", [&body](const Request& r) { return Ranges(r, body, "\"r\"", 4096, 20); });
  const std::string url = server.Url("/rec.bin");
  const std::string path = SavePath("rec.bin");
  const tarnel_reader::ByteRanges held = tarnel_reader::JoinedRanges(CutMidway(url, path, body));
  ASSERT_GT(held.size(), 1u);
  TarnelFileRecord record{};
  ASSERT_EQ(MultiTaskDown::GetFileRecord(path.c_str(), &record), 1);
  EXPECT_EQ(record.split, 1);
  EXPECT_STREQ(record.etag, "\"r\"");
  EXPECT_STREQ(record.start_link, url.c_str());
  EXPECT_STREQ(record.final_link, url.c_str());
  EXPECT_EQ(record.total, body.size());
  ASSERT_EQ(record.span_count, static_cast<int32_t>(held.size()));
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(record.spans[i].first, held[i].first);
    EXPECT_EQ(record.spans[i].end, held[i].end);
  }
  MultiTaskDown::FreeFileRecord(&record);
  // A file the history keeps nothing of: an empty record, still freed.
  ASSERT_EQ(MultiTaskDown::GetFileRecord(SavePath("never.bin").c_str(), &record), 0);
  EXPECT_STREQ(record.etag, "");
  EXPECT_EQ(record.span_count, 0);
  MultiTaskDown::FreeFileRecord(&record);
  EXPECT_EQ(MultiTaskDown::GetFileRecord(nullptr, &record), -1);
  manager_.MultiInitialize();
  running_ = true;
  Finish();
}

// A file that changed on the server between two runs: the continuation's
// If-Range brings the new version whole (200), or a range that does not
// fit the record, and the file starts over from byte 0 as that version,
// none of the old ranges kept.
TEST_F(SplitDownloadTest, AFileChangedBetweenRunsStartsOver) {
  const std::string v1 = Body(1 << 20, 13);
  const std::string v2 = Body(1 << 20, 14);
  struct Case {
    const char* name;
    bool honours_if_range;  // else it sends v2's range regardless
  } cases[] = {{"if-range", true}, {"ignores-if-range", false}};
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = std::string("/") + c.name;
    auto changed = std::make_shared<std::atomic<bool>>(false);
    const bool honours = c.honours_if_range;
    server.Set(target, [=, &v1, &v2](const Request& r) {
      if (!*changed) return Ranges(r, v1, "\"one\"", 4096, 20);
      if (honours) return Ranges(r, v2, "\"two\"");
      // The range asked for, of the version it has now.
      Request unchecked = r;
      const size_t at = unchecked.head.find("If-Range:");
      if (at != std::string::npos) unchecked.head.replace(at, 2, "X");
      return Ranges(unchecked, v2, "\"two\"");
    });
    const std::string url = server.Url(target);
    const std::string path = SavePath(std::string(c.name) + ".bin");
    ASSERT_GT(CutMidway(url, path, v1).size(), 1u);
    *changed = true;
    manager_.MultiInitialize();
    running_ = true;
    ASSERT_TRUE(server.WaitForNoOpenConnections());  // the cut run's requests are all in
    const size_t before = server.Requests().size();
    ASSERT_EQ(Continue(url, path, false), 0);
    EXPECT_EQ(MultiTaskDown::GetLastContinue().start, TARNEL_CONTINUE_CHANGED);
    EXPECT_EQ(server.Requests()[before].Header("If-Range"), "\"one\"");
    ASSERT_TRUE(PumpUntil([&] { return EndsOf(path).size() == 2; }, 20000));
    EXPECT_TRUE(EndsOf(path)[1].completed);
    EXPECT_TRUE(PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }));
    EXPECT_TRUE(ReadFile(path) == v2);
    VXResumeRanges row;
    EXPECT_FALSE(tarnel_reader::ResumeTable().FindRanges(path.c_str(), &row));
  }
  Finish();
}

// A stop asked for a split download ends every connection and the task,
// as stopped; the ranges it wrote are recorded, each as the server sent it.
TEST_F(SplitDownloadTest, AStopEndsEveryConnection) {
  const std::string body = Body(1 << 20, 12);
  TestServer server;
  server.Set("/stop.bin", [&body](const Request& r) { return Ranges(r, body, "\"s\"", 4096, 20); });
  const std::string path = SavePath("stop.bin");
  ASSERT_EQ(Start(server.Url("/stop.bin"), path), 0);
  ASSERT_TRUE(PumpUntil([&] { return server.Hits("/stop.bin") >= 3; }));
  EXPECT_EQ(manager_.StopDownload(path.c_str()), 0);
  // Ended by the stop, not by its last byte: its cause says which.
  ASSERT_TRUE(PumpUntil([&] { return !EndsOf(path).empty(); }, 60000));
  EXPECT_FALSE(EndsOf(path)[0].completed);
  EXPECT_EQ(EndsOf(path)[0].cause, TARNEL_CAUSE_STOPPED);
  Finish();
  tarnel_reader::ByteRanges held = HeldRanges(path, body);
  EXPECT_LT(tarnel_reader::RangesSize(held), body.size());
}

// Every connection of a split download sends what the first request did:
// the host's fields and User-Agent, its cookie, and the link's credentials.
TEST_F(SplitDownloadTest, ExtraConnectionsSendTheFirstRequestsFields) {
  const std::string body = Body(1 << 20, 15);
  TestServer server;
  // The credentials go once asked for, and with every request from then on.
  server.Set("/fields.bin", [&body](const Request& r) {
    if (r.Header("Authorization").empty()) {
      Response challenge;
      challenge.status = "401 Unauthorized";
      challenge.headers = {"WWW-Authenticate: Basic realm=\"r\""};
      return challenge;
    }
    return Ranges(r, body, "\"f\"", 8192, 4);
  });
  std::string url = server.UrlWithHost("user:pw@127.0.0.1", "/fields.bin");
  std::string path = SavePath("fields.bin");
  const char* fields[] = {"X-Token: abc", "Accept-Language: fr"};
  TarnelRequestOptions options{};
  options.user_agent = "agent/1";
  options.cookie = "k=v";
  options.fields = fields;
  options.field_count = 2;
  ASSERT_EQ(StartWith(url, path, options), 0);
  ASSERT_TRUE(PumpUntil([&] { return !EndsOf(path).empty(); }, 20000));
  EXPECT_TRUE(EndsOf(path)[0].completed);
  Finish();
  EXPECT_TRUE(ReadFile(path) == body);
  std::vector<Request> asked = server.Requests();
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[0].Header("Authorization"), "");
  asked.erase(asked.begin());
  for (const Request& r : asked) {
    SCOPED_TRACE(r.Header("Range"));
    EXPECT_EQ(r.Header("User-Agent"), "agent/1");
    EXPECT_EQ(r.Header("Cookie"), "k=v");
    EXPECT_EQ(r.Header("X-Token"), "abc");
    EXPECT_EQ(r.Header("Accept-Language"), "fr");
    EXPECT_EQ(r.Header("Authorization"), "Basic dXNlcjpwdw==");
  }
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
  // 1 KiB/s would take some seven minutes, past the bound against a hang;
  // lifted after a moment, the rest comes.
  MultiTaskDown::SetRateLimit(1024);
  const std::string path = SavePath("lifted.bin");
  ASSERT_EQ(Start(server.Url("/limited.bin"), path), 0);
  PumpUntil([] { return false; }, 300);
  EXPECT_EQ(MultiTaskDown::GetRateLimit(), 1024u);
  MultiTaskDown::SetRateLimit(0);
  ASSERT_TRUE(PumpUntil([&] { return !EndsOf(path).empty(); }, 120000));
  EXPECT_TRUE(EndsOf(path)[0].completed);
  Finish();
  EXPECT_TRUE(ReadFile(path) == body);
}

// A download's own limit holds all its connections together, beside the
// engine's, and leaves the other downloads alone; changed while the
// download runs, it is followed.
TEST_F(SplitDownloadTest, ADownloadsOwnLimitHoldsItAlone) {
  const std::string body = Body(400 * 1024, 16);
  TestServer server;
  server.Set("/own.bin", [&body](const Request& r) { return Ranges(r, body, "\"o\""); });
  std::string url = server.Url("/own.bin");
  auto start = [&](const std::string& path, uint64_t rate) {
    TarnelRequestOptions options{};
    options.rate_limit = rate;
    return StartWith(url, path, options);
  };
  for (int connections : {1, 4}) {
    SCOPED_TRACE(connections);
    MultiTaskDown::SetConnections(connections, 64 * 1024);
    const std::string limited = SavePath("own-limited" + std::to_string(connections));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(start(limited, 256 * 1024), 0);
    ASSERT_TRUE(PumpUntil([&] { return !EndsOf(limited).empty(); }, 120000));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(EndsOf(limited)[0].completed);
    // 400 KiB at 256 KiB/s, less the bucket's tenth of a second: 1.46 s
    // at the least (a busy machine only makes it longer).
    EXPECT_GE(seconds, 1.3);
    EXPECT_TRUE(ReadFile(limited) == body);

    // Beside one held to 1 KiB/s (some seven minutes, past the bound
    // against a hang), another goes on and ends; lifted while it runs, the
    // held one's rest comes.
    const std::string held = SavePath("own-held" + std::to_string(connections));
    const std::string free = SavePath("own-free" + std::to_string(connections));
    ASSERT_EQ(start(held, 1024), 0);
    ASSERT_EQ(start(free, 0), 0);
    ASSERT_TRUE(PumpUntil([&] { return !EndsOf(free).empty(); }, 120000));
    EXPECT_TRUE(EndsOf(free)[0].completed);
    EXPECT_TRUE(EndsOf(held).empty());  // the other one is not held back
    EXPECT_EQ(manager_.SetDownloadRateLimit(held.c_str(), 0), 0);
    ASSERT_TRUE(PumpUntil([&] { return !EndsOf(held).empty(); }, 120000));
    EXPECT_TRUE(EndsOf(held)[0].completed);
    EXPECT_TRUE(ReadFile(free) == body && ReadFile(held) == body);
  }
  EXPECT_EQ(manager_.SetDownloadRateLimit(SavePath("none").c_str(), 0), -1);
  Finish();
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
      {416, "bytes */0", "", "", SplitVerdict::kEmpty},
      {416, "bytes */100", "\"a\"", "", SplitVerdict::kRedo},
      {416, "", "", "", SplitVerdict::kRedo},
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
