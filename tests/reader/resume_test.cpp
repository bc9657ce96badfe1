// Continuing partial files (TarnelFileReaderContinue): only the missing bytes
// travel, and only while the file still belongs to the server's version of
// the link; in every other case the file is downloaded again from byte 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
#include "end_recording_host.h"
#include "test_server.h"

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

// An answer that announces its whole body and ends after keep bytes of it.
Response Cut(Response response, size_t keep) {
  response.add_content_length = false;
  response.headers.push_back("Content-Length: " + std::to_string(response.body.size()));
  response.body.resize(keep);
  return response;
}

// The whole file at once, as a server that ignores Range sends it.
Response Whole(const std::string& body, const std::string& etag) {
  return Response::Ranged(Request{}, body, etag);
}

void Append(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

// Body bytes the handlers sent, by target; written on the server's threads.
class Sent {
 public:
  void Add(const std::string& target, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_[target].push_back(bytes);
  }
  std::vector<size_t> Of(const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_[target];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<size_t>> sent_;
};

class ResumeTest : public tarnel_test::EndRecordingHost {
 protected:
  // A first run of url into save_path that breaks off after keep bytes.
  void Interrupted(const std::string& url, const std::string& save_path, size_t keep) {
    ASSERT_EQ(Start(url, save_path), 0) << url;
    WaitEnds(save_path, 1);
    ASSERT_EQ(std::filesystem::file_size(save_path), keep) << save_path;
    ASSERT_FALSE(EndsOf(save_path)[0].completed);
  }
  // Serves body at target with ranges, counting the body bytes it sends.
  // With interim, a 100 Continue and a 103 Early Hints come first.
  void SetRanged(TestServer& server, const std::string& target, std::string body, std::string etag,
                 std::string last_modified = "", bool interim = false) {
    server.Set(target, [this, target, body, etag, last_modified, interim](const Request& request) {
      Response answer = Response::Ranged(request, body, etag, last_modified);
      sent_.Add(target, answer.body.size());
      if (!interim) return answer;
      std::string raw =
          "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
          "HTTP/1.1 " +
          answer.status + "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n";
      for (const std::string& line : answer.headers) raw += line + "\r\n";
      return Response::Raw(raw + "\r\n" + answer.body);
    });
  }

  Sent sent_;
};

const char kDate1[] = "Wed, 21 Oct 2015 07:28:00 GMT";
const char kDate2[] = "Thu, 22 Oct 2015 08:00:00 GMT";

// Each partial file gets exactly its missing bytes, asked for with the
// validator its start recorded, through redirects and TLS, with continuations
// made from several threads at once; the file ends byte for byte the server's.
TEST_F(ResumeTest, AppendsOnlyTheMissingBytes) {
  TestServer http;
  TestServer https(TlsOptions{});
  struct Case {
    const char* name;
    bool tls;
    std::string etag, last_modified;
    std::string if_range;  // what the continuation must send
    bool redirected;       // the link answers with a 302 to the file
    bool interim = false;  // interim answers come before the continuation's 206
  } cases[] = {
      {"etag", false, "\"v1\"", kDate1, "\"v1\"", false},
      {"date", false, "", kDate1, kDate1, false},
      {"weak-etag", false, "W/\"v1\"", kDate1, kDate1, false},
      {"tls", true, "\"t1\"", "", "\"t1\"", false},
      {"redirected", false, "\"r1\"", "", "\"r1\"", true},
      {"interim", true, "\"i1\"", "", "\"i1\"", false, true},
  };
  const size_t size = 300000, keep = 100001;
  std::map<std::string, std::string> bodies;
  for (const Case& c : cases) {
    TestServer& server = c.tls ? https : http;
    const std::string file = std::string("/") + c.name + ".bin";
    bodies[c.name] = Body(size, static_cast<unsigned>(bodies.size() + 1));
    Response first = Response::Ranged(Request{}, bodies[c.name], c.etag, c.last_modified);
    server.Set(file, Cut(first, keep));
    if (c.redirected) server.Set(std::string("/link-") + c.name, Response::Redirect(302, file));
  }
  auto link = [&](const Case& c) {
    TestServer& server = c.tls ? https : http;
    return server.Url(c.redirected ? std::string("/link-") + c.name
                                   : std::string("/") + c.name + ".bin");
  };
  for (const Case& c : cases) Interrupted(link(c), SavePath(c.name), keep);

  for (const Case& c : cases) {
    SetRanged(c.tls ? https : http, std::string("/") + c.name + ".bin", bodies[c.name], c.etag,
              c.last_modified, c.interim);
  }
  std::atomic<int> done{0};
  std::vector<int> results(std::size(cases), 1);
  std::vector<TarnelContinueInfo> infos(std::size(cases));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back([&, i] {
      results[i] = Continue(link(cases[i]), SavePath(cases[i].name));
      infos[i] = MultiTaskDown::GetLastContinue();
      ++done;
    });
  }
  EXPECT_TRUE(PumpUntil([&] { return done == static_cast<int>(std::size(cases)); }));
  for (std::thread& t : threads) t.join();
  for (const Case& c : cases) WaitEnds(SavePath(c.name), 2);
  Finish();

  std::vector<std::string> shown = ShownFiles();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string file = std::string("/") + c.name + ".bin";
    EXPECT_EQ(results[i], 0) << c.name;
    EXPECT_EQ(infos[i].start, TARNEL_CONTINUE_APPENDED) << c.name;
    EXPECT_EQ(infos[i].from, keep) << c.name;
    EXPECT_EQ(infos[i].total, size) << c.name;
    EXPECT_TRUE(ReadFile(SavePath(c.name)) == bodies[c.name]) << c.name;
    std::vector<Request> asked;
    for (const Request& r : (c.tls ? https : http).Requests()) {
      if (r.target == file) asked.push_back(r);
    }
    ASSERT_EQ(asked.size(), 2u) << c.name;
    // The start's request carries no range; the continuation's asks for the
    // rest of this version only.
    EXPECT_EQ(asked[0].Header("Range"), "") << c.name;
    EXPECT_EQ(asked[0].Header("If-Range"), "") << c.name;
    EXPECT_EQ(asked[1].Header("Range"), "bytes=" + std::to_string(keep) + "-") << c.name;
    EXPECT_EQ(asked[1].Header("If-Range"), c.if_range) << c.name;
    EXPECT_EQ(sent_.Of(file), std::vector<size_t>{size - keep}) << c.name;
    std::vector<End> ends = EndsOf(SavePath(c.name));
    ASSERT_EQ(ends.size(), 2u) << c.name;
    EXPECT_EQ(ends[0].cause, TARNEL_CAUSE_CLOSED_EARLY) << c.name;
    EXPECT_TRUE(ends[1].completed) << c.name;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), SavePath(c.name)), 1) << c.name;
  }
  // The first runs' rows went with the continuations: none is left behind.
  EXPECT_TRUE(RunningRows().empty());
  EXPECT_EQ(DoneRows().size(), std::size(cases));
}

// A file that changed on the server, or a server that answers a range with
// the whole file, gives the server's file from byte 0, and the record of the
// new version.
TEST_F(ResumeTest, ChangedFilesAreDownloadedAgainWhole) {
  TestServer http;
  struct Case {
    const char* name;
    std::string etag1, date1;  // the first run's version
    std::string etag2, date2;  // the version the continuation finds
    bool ignores_ranges;       // the server always answers 200
    size_t size2;
  } cases[] = {
      {"new-etag", "\"a\"", kDate1, "\"b\"", kDate1, false, 250000},
      {"new-date", "", kDate1, "", kDate2, false, 400000},
      {"ignores-range", "\"a\"", "", "\"a\"", "", true, 300000},
  };
  const size_t keep = 100001;
  std::map<std::string, std::string> second;
  for (const Case& c : cases) {
    const std::string target = std::string("/") + c.name;
    http.Set(target, Cut(Response::Ranged(Request{}, Body(300000, 7), c.etag1, c.date1), keep));
    Interrupted(http.Url(target), SavePath(c.name), keep);
    second[c.name] = Body(c.size2, c.ignores_ranges ? 7 : 8);
    if (c.ignores_ranges) {
      http.Set(target, Whole(second[c.name], c.etag2));
    } else {
      SetRanged(http, target, second[c.name], c.etag2, c.date2);
    }
    ASSERT_EQ(Continue(http.Url(target), SavePath(c.name)), 0) << c.name;
    TarnelContinueInfo info = MultiTaskDown::GetLastContinue();
    EXPECT_EQ(info.start, TARNEL_CONTINUE_CHANGED) << c.name;
    EXPECT_EQ(info.total, c.size2) << c.name;
    WaitEnds(SavePath(c.name), 2);
  }
  Finish();
  for (const Case& c : cases) {
    const std::string target = std::string("/") + c.name;
    EXPECT_TRUE(ReadFile(SavePath(c.name)) == second[c.name]) << c.name;
    std::vector<Request> asked = http.Requests();
    std::vector<Request> mine;
    for (const Request& r : asked) {
      if (r.target == target) mine.push_back(r);
    }
    ASSERT_EQ(mine.size(), 2u) << c.name;
    EXPECT_EQ(mine[1].Header("Range"), "bytes=" + std::to_string(keep) + "-") << c.name;
    EXPECT_TRUE(EndsOf(SavePath(c.name))[1].completed) << c.name;
    VXResumeRecord record;
    ASSERT_TRUE(VXResumeDb().Find(SavePath(c.name).c_str(), &record)) << c.name;
    EXPECT_EQ(record.etag, c.etag2) << c.name;
    EXPECT_EQ(record.last_modified, c.date2) << c.name;
    EXPECT_EQ(record.total_len, c.size2) << c.name;
  }
}

// Without a record to check the partial file against, the continuation asks
// for the whole file (no Range) and replaces the partial one.
TEST_F(ResumeTest, StartsOverWithoutARecordThatFits) {
  TestServer http;
  const size_t size = 200000, keep = 50000;
  const std::string body = Body(size, 3);
  struct Case {
    const char* name;
    std::string etag, date;  // the first run's validators
    // What happens to the partial file, or to the link, between the runs.
    enum { kNothing, kGrown, kRemoved, kEmptied, kOtherLink } change;
  } cases[] = {
      {"no-validators", "", "", Case::kNothing},
      {"weak-etag-only", "W/\"w\"", "", Case::kNothing},
      {"longer-than-recorded", "\"a\"", "", Case::kGrown},
      {"file-removed", "\"a\"", "", Case::kRemoved},
      {"file-emptied", "\"a\"", "", Case::kEmptied},
      {"other-link", "\"a\"", "", Case::kOtherLink},
  };
  for (const Case& c : cases) {
    const std::string target = std::string("/") + c.name;
    const std::string path = SavePath(c.name);
    http.Set(target, Cut(Response::Ranged(Request{}, body, c.etag, c.date), keep));
    Interrupted(http.Url(target), path, keep);
    SetRanged(http, target, body, c.etag, c.date);
    std::string link = http.Url(target);
    if (c.change == Case::kGrown) Append(path, std::string(size, 'x'));
    if (c.change == Case::kRemoved) std::filesystem::remove(path);
    if (c.change == Case::kEmptied) std::filesystem::resize_file(path, 0);
    if (c.change == Case::kOtherLink) {
      link = http.Url(target + "-elsewhere");
      SetRanged(http, target + "-elsewhere", body, c.etag, c.date);
    }
    ASSERT_EQ(Continue(link, path), 0) << c.name;
    EXPECT_EQ(MultiTaskDown::GetLastContinue().start, TARNEL_CONTINUE_FROM_START) << c.name;
    WaitEnds(path, 2);
    const Request last = http.Requests().back();
    EXPECT_EQ(last.Header("Range"), "") << c.name;
    EXPECT_EQ(last.Header("If-Range"), "") << c.name;
  }
  Finish();
  for (const Case& c : cases) {
    EXPECT_TRUE(ReadFile(SavePath(c.name)) == body) << c.name;
    EXPECT_TRUE(EndsOf(SavePath(c.name))[1].completed) << c.name;
  }
  EXPECT_TRUE(RunningRows().empty());
}

// A partial file that no record vouches for (another tool's) is continued
// by TarnelFileReaderContinueAny as wget -c does: Range without If-Range,
// appended only from a 206 that starts at its size; a 416 naming its size
// completes it as it is; anything else replaces it from byte 0.
TEST_F(ResumeTest, ContinueAnyTakesAPartialFileWithoutARecord) {
  const size_t size = 60000, keep = 20000;
  const std::string body = Body(size, 11);
  Response elsewhere = Response::Ok(body.substr(100));
  elsewhere.status = "206 Partial Content";
  elsewhere.headers.push_back("Content-Range: bytes 100-" + std::to_string(size - 1) + "/" +
                              std::to_string(size));
  Response other_length = Response::Ok("<html>416</html>");
  other_length.status = "416 Range Not Satisfiable";
  other_length.headers.push_back("Content-Range: bytes */" + std::to_string(size + 1));
  // After what its handlers read, so that it ends before they go.
  TestServer http;
  struct Case {
    const char* name;
    size_t on_disk;
    std::function<Response(const Request&)> answer;
    int start;
    size_t requests;
  } cases[] = {
      {"ranged", keep, [&](const Request& r) { return Response::Ranged(r, body, "\"e\""); },
       TARNEL_CONTINUE_UNVERIFIED, 1},
      {"complete", size, [&](const Request& r) { return Response::Ranged(r, body, ""); },
       TARNEL_CONTINUE_WHOLE, 1},
      {"no-ranges", keep, [&](const Request&) { return Response::Ok(body); },
       TARNEL_CONTINUE_REPLACED, 1},
      {"wrong-start", keep,
       [&](const Request& r) { return r.Header("Range").empty() ? Response::Ok(body) : elsewhere; },
       TARNEL_CONTINUE_REPLACED, 2},
      {"other-length", size,
       [&](const Request& r) {
         return r.Header("Range").empty() ? Response::Ok(body) : other_length;
       },
       TARNEL_CONTINUE_REPLACED, 2},
  };
  for (const Case& c : cases) {
    const std::string target = std::string("/") + c.name;
    const std::string path = SavePath(c.name);
    http.Set(target, c.answer);
    // What another tool left: the first bytes, or some other bytes.
    std::ofstream(path, std::ios::binary)
        << (c.start == TARNEL_CONTINUE_REPLACED ? std::string(c.on_disk, 'x')
                                                : body.substr(0, c.on_disk));
    std::string link = http.Url(target), file = path;
    ASSERT_EQ(manager_.TarnelFileReaderContinueAny(&link[0], &file[0]), 0) << c.name;
    TarnelContinueInfo how = MultiTaskDown::GetLastContinue();
    EXPECT_EQ(how.start, c.start) << c.name;
    if (c.start != TARNEL_CONTINUE_REPLACED) {
      EXPECT_EQ(how.from, c.on_disk) << c.name;
      EXPECT_EQ(how.total, size) << c.name;
    }
    WaitEnds(path, 1);
    const std::vector<Request> requests = http.Requests();
    ASSERT_EQ(http.Hits(target), c.requests) << c.name;
    size_t first = requests.size() - c.requests;
    EXPECT_EQ(requests[first].Header("Range"), "bytes=" + std::to_string(c.on_disk) + "-");
    EXPECT_EQ(requests[first].Header("If-Range"), "") << c.name;
  }
  Finish();
  for (const Case& c : cases) {
    EXPECT_TRUE(ReadFile(SavePath(c.name)) == body) << c.name;
    EXPECT_TRUE(EndsOf(SavePath(c.name))[0].completed) << c.name;
  }
  EXPECT_TRUE(RunningRows().empty());
}

// With keep_partial, a continuation of a file no record vouches for never
// empties it: 1 leaves a file longer than the server's as it is; 2 also
// refuses every answer that would replace the file from byte 0. What fits
// is continued as without it.
TEST_F(ResumeTest, KeepPartialNeverEmptiesAFileWithoutARecord) {
  const size_t size = 60000, keep = 20000;
  const std::string body = Body(size, 12);
  Response elsewhere = Response::Ok(body.substr(100));
  elsewhere.status = "206 Partial Content";
  elsewhere.headers.push_back("Content-Range: bytes 100-" + std::to_string(size - 1) + "/" +
                              std::to_string(size));
  TestServer http;  // after what its handlers read
  http.Set("/ranged", [&](const Request& r) { return Response::Ranged(r, body, ""); });
  http.Set("/plain", Response::Ok(body));
  http.Set("/elsewhere", [&](const Request& r) {
    return r.Header("Range").empty() ? Response::Ok(body) : elsewhere;
  });
  const std::string longer = body + "more of the user's";
  struct Case {
    const char* target;
    int keep;
    std::string on_disk;
    int cause;  // TARNEL_CAUSE_NONE: continued
    int start;  // continued: how
  } cases[] = {
      {"/ranged", 2, body.substr(0, keep), TARNEL_CAUSE_NONE, TARNEL_CONTINUE_UNVERIFIED},
      {"/ranged", 1, longer, TARNEL_CAUSE_PARTIAL_LONGER, 0},
      {"/ranged", 2, longer, TARNEL_CAUSE_PARTIAL_LONGER, 0},
      {"/plain", 2, std::string(keep, 'x'), TARNEL_CAUSE_PARTIAL_KEPT, 0},
      {"/plain", 1, std::string(keep, 'x'), TARNEL_CAUSE_NONE, TARNEL_CONTINUE_REPLACED},
      {"/elsewhere", 2, std::string(keep, 'x'), TARNEL_CAUSE_PARTIAL_KEPT, 0},
      {"/elsewhere", 1, std::string(keep, 'x'), TARNEL_CAUSE_NONE, TARNEL_CONTINUE_REPLACED},
  };
  std::vector<std::string> continued;
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = SavePath("k" + std::to_string(n++));
    SCOPED_TRACE(std::string(c.target) + " keep " + std::to_string(c.keep));
    std::ofstream(path, std::ios::binary) << c.on_disk;
    std::string link = http.Url(c.target), file = path;
    TarnelStartRequest start{TARNEL_START_CONTINUE_ANY, &link[0], &file[0], 0, -1, nullptr, 0};
    TarnelRequestOptions options{};
    options.keep_partial = c.keep;
    const size_t before = http.Requests().size();
    const int started = manager_.TarnelFileReaderWithOptions(&start, &options);
    if (c.cause != TARNEL_CAUSE_NONE) {
      EXPECT_EQ(started, -1);
      EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, c.cause);
      // Asked once, with the range, and the file left as it was.
      EXPECT_EQ(http.Requests().size(), before + 1);
      EXPECT_TRUE(ReadFile(path) == c.on_disk);
      continue;
    }
    ASSERT_EQ(started, 0);
    EXPECT_EQ(MultiTaskDown::GetLastContinue().start, c.start);
    WaitEnds(path, 1);
    continued.push_back(path);
  }
  Finish();
  for (const std::string& path : continued) EXPECT_TRUE(ReadFile(path) == body) << path;
}

// A partial file that was replaced by a symbolic link between the runs is
// not continued through it, however well the link's target would fit: the
// continuation is refused before any request and the target is untouched.
TEST_F(ResumeTest, NeverContinuesThroughALink) {
  TestServer http;
  const size_t size = 100000, keep = 30000;
  const std::string body = Body(size, 8);
  const std::string path = SavePath("part.bin"), moved = SavePath("elsewhere.bin");
  http.Set("/part.bin", Cut(Response::Ranged(Request{}, body, "\"v\""), keep));
  Interrupted(http.Url("/part.bin"), path, keep);
  SetRanged(http, "/part.bin", body, "\"v\"");
  std::filesystem::rename(path, moved);
  std::filesystem::create_symlink(moved, path);
  const size_t requests = http.Requests().size();
  EXPECT_EQ(Continue(http.Url("/part.bin"), path), -1);
  TarnelFailure why = MultiTaskDown::GetLastStartError();
  EXPECT_EQ(why.cause, TARNEL_CAUSE_SAVE_PATH);
  EXPECT_EQ(why.detail, TARNEL_SAVE_PATH_SYMBOLIC_LINK) << why.text;
  EXPECT_EQ(http.Requests().size(), requests);
  Finish();
  EXPECT_EQ(std::filesystem::file_size(moved), keep);
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

// A continued download keeps its one running row, and that row keeps the
// time it was first made, whether the server appends the missing bytes or
// sends a new version whole. The first row's time is set to an old one
// before the continuation, so the test needs no clock.
TEST_F(ResumeTest, ContinuationKeepsTheRowsFirstTime) {
  TestServer http;
  struct Case {
    const char* name;
    const char* etag2;  // the version the continuation finds
  } cases[] = {
      {"appended.bin", "\"a\""},
      {"changed.bin", "\"b\""},
  };
  const size_t size = 200000, keep1 = 50000, keep2 = 40000;
  char old_time[] = "2011-02-03-04-05";
  tm old{};
  old.tm_year = 111;
  old.tm_mon = 1;
  old.tm_mday = 3;
  old.tm_hour = 4;
  old.tm_min = 5;
  old.tm_isdst = -1;
  for (const Case& c : cases) {
    const std::string target = std::string("/") + c.name, path = SavePath(c.name);
    http.Set(target, Cut(Response::Ranged(Request{}, Body(size, 3), "\"a\""), keep1));
    Interrupted(http.Url(target), path, keep1);
    ASSERT_TRUE(tarnel_test::HistoryWritten());
    // The first run's row, as an old start would have left it.
    std::vector<std::string> first;
    for (const auto& row : RunningRows())
      if (row.size() > 6 && row[5] == path) first = row;
    ASSERT_EQ(first.size(), 7u) << c.name;
    ASSERT_NE(first[6], old_time) << c.name;
    VXDownloadDb& table = tarnel_reader::RunningTable();
    ASSERT_TRUE(table.RemoveSavePath(&first[5][0]));
    ASSERT_TRUE(table.Insert(&first[0][0], &first[1][0], &first[2][0], &first[3][0], &first[4][0],
                             &first[5][0], &old));
    // The continuation breaks off too, so that its row stays.
    const std::string body2 = Body(size, 4);
    const std::string etag2 = c.etag2;
    http.Set(target, [body2, etag2, keep2](const Request& request) {
      return Cut(Response::Ranged(request, body2, etag2), keep2);
    });
    ASSERT_EQ(Continue(http.Url(target), path), 0) << c.name;
    WaitEnds(path, 2);
    ASSERT_TRUE(tarnel_test::HistoryWritten());
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : RunningRows())
      if (row.size() > 6 && row[5] == path) rows.push_back(row);
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0][6], old_time) << c.name;
  }
  Finish();
}

// A partial file that already holds the whole version (its last bytes
// landed, its completion did not) completes on the server's 416, as a
// download that has just finished, without a body byte.
TEST_F(ResumeTest, WholeFileCompletesOnUnsatisfiableRange) {
  TestServer http;
  const size_t size = 120000, keep = 40000;
  const std::string body = Body(size, 4);
  const std::string path = SavePath("whole.bin");
  http.Set("/whole.bin", Cut(Response::Ranged(Request{}, body, "\"w1\""), keep));
  Interrupted(http.Url("/whole.bin"), path, keep);
  Append(path, body.substr(keep));
  SetRanged(http, "/whole.bin", body, "\"w1\"");

  ASSERT_EQ(Continue(http.Url("/whole.bin"), path), 0);
  TarnelContinueInfo info = MultiTaskDown::GetLastContinue();
  EXPECT_EQ(info.start, TARNEL_CONTINUE_WHOLE);
  EXPECT_EQ(info.from, size);
  EXPECT_EQ(info.total, size);
  WaitEnds(path, 2);
  Finish();

  EXPECT_EQ(http.Requests().back().Header("Range"), "bytes=" + std::to_string(size) + "-");
  EXPECT_TRUE(ReadFile(path) == body);
  EXPECT_TRUE(EndsOf(path)[1].completed);
  EXPECT_EQ(EndsOf(path)[1].cause, TARNEL_CAUSE_NONE);
  EXPECT_EQ(ShownFiles(), std::vector<std::string>{path});
  EXPECT_TRUE(RunningRows().empty());
  ASSERT_EQ(DoneRows().size(), 1u);
  EXPECT_EQ(DoneRows()[0][3], path);
}

// What a continuation must not append to: a range answer that does not fit
// the partial file is asked for again whole; a refused continuation leaves
// the partial file and its row as they were.
TEST_F(ResumeTest, AnswersThatDoNotFitAreNotAppended) {
  TestServer http;
  const size_t size = 90000, keep = 30000;
  const std::string body = Body(size, 5);
  const std::string etag = "\"m1\"";
  auto partial = [&](const std::string& range, const std::string& bytes) {
    Response r = Response::Ok(bytes, {"ETag: " + etag, "Content-Range: " + range});
    r.status = "206 Partial Content";
    return r;
  };
  auto unsatisfiable = [&](const std::string& range) {
    Response r = Response::Ok("", {"ETag: " + etag, "Content-Range: " + range});
    r.status = "416 Range Not Satisfiable";
    return r;
  };
  const std::string k = std::to_string(keep), n = std::to_string(size);
  struct Case {
    const char* name;
    Response ranged;  // the answer to the Range request
  } cases[] = {
      {"starts-elsewhere", partial("bytes 0-" + std::to_string(size - 1) + "/" + n, body)},
      {"other-total",
       partial("bytes " + k + "-" + n + "/" + std::to_string(size + 1), body.substr(keep) + "x")},
      {"stops-short", partial("bytes " + k + "-" + std::to_string(size - 2) + "/" + n,
                              body.substr(keep, size - keep - 1))},
      {"no-content-range",
       [&] {
         Response r = Response::Ok(body.substr(keep), {"ETag: " + etag});
         r.status = "206 Partial Content";
         return r;
       }()},
      {"416-of-another-length", unsatisfiable("bytes */" + k)},
  };
  for (const Case& c : cases) {
    const std::string target = std::string("/") + c.name;
    const std::string path = SavePath(c.name);
    http.Set(target, Cut(Response::Ranged(Request{}, body, etag), keep));
    Interrupted(http.Url(target), path, keep);
    Response ranged = c.ranged;
    http.Set(target, [ranged, body, etag](const Request& request) {
      return request.Header("Range").empty() ? Whole(body, etag) : ranged;
    });
    ASSERT_EQ(Continue(http.Url(target), path), 0) << c.name;
    EXPECT_EQ(MultiTaskDown::GetLastContinue().start, TARNEL_CONTINUE_CHANGED) << c.name;
    WaitEnds(path, 2);
    std::vector<Request> asked = http.Requests();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_NE(asked[asked.size() - 2].Header("Range"), "") << c.name;
    EXPECT_EQ(asked.back().Header("Range"), "") << c.name;
  }

  // Refused continuations: the file and the first run's row stay.
  const std::string path = SavePath("refused.bin");
  http.Set("/refused.bin", Cut(Response::Ranged(Request{}, body, etag), keep));
  Interrupted(http.Url("/refused.bin"), path, keep);
  Response missing = Response::Ok("gone");
  missing.status = "404 Not Found";
  http.Set("/refused.bin", missing);
  EXPECT_EQ(Continue(http.Url("/refused.bin"), path), -1);
  TarnelFailure why = MultiTaskDown::GetLastStartError();
  EXPECT_EQ(why.cause, TARNEL_CAUSE_HTTP_STATUS);
  EXPECT_EQ(why.detail, 404);
  EXPECT_EQ(Continue("ftp://127.0.0.1/x", path), -1);
  EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_BAD_LINK);
  Finish();

  for (const Case& c : cases) {
    EXPECT_TRUE(ReadFile(SavePath(c.name)) == body) << c.name;
    EXPECT_TRUE(EndsOf(SavePath(c.name))[1].completed) << c.name;
  }
  EXPECT_TRUE(ReadFile(path) == body.substr(0, keep));
  std::vector<std::vector<std::string>> rows = RunningRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][5], path);
}

}  // namespace

namespace {

// body as "Transfer-Encoding: chunked" in chunks of 4000 bytes.
std::string ChunkedBody(const std::string& body) {
  std::string out;
  char line[32];
  for (size_t at = 0; at < body.size(); at += 4000) {
    size_t n = std::min<size_t>(4000, body.size() - at);
    snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The answer of a server that does not look at If-Range: request as if it
// had asked for the range alone.
Response IgnoringIfRange(const Request& request, const std::string& body, const std::string& etag,
                         const std::string& last_modified) {
  Request bare;
  bare.head = "GET / HTTP/1.1\r\nRange: " + request.Header("Range") + "\r\n\r\n";
  return Response::Ranged(bare, body, etag, last_modified);
}

// A 206 without Content-Length ends at its range's last byte: one that stops
// short is a cut-off, which a later continuation takes up where it stopped;
// bytes past the range are never written. Delimited by the server's close
// and by chunks, over HTTP and TLS.
TEST_F(ResumeTest, RangedAnswersWithoutLengthEndAtTheirRange) {
  TestServer http;
  TestServer https(TlsOptions{});
  const size_t size = 120000, keep = 40000;
  const std::string etag = "\"g1\"";
  struct Case {
    const char* name;
    bool tls;
    bool chunked;
    long change;  // bytes sent more (or fewer) than the range holds
  } cases[] = {
      {"short-until-close", false, false, -100}, {"long-until-close", false, false, 5000},
      {"short-chunked", false, true, -100},      {"long-chunked", false, true, 5000},
      {"short-tls", true, false, -100},          {"long-chunked-tls", true, true, 5000},
  };
  unsigned seed = 20;
  for (const Case& c : cases) {
    TestServer& server = c.tls ? https : http;
    const std::string target = std::string("/") + c.name;
    const std::string path = SavePath(c.name);
    const std::string body = Body(size, seed++);
    server.Set(target, Cut(Response::Ranged(Request{}, body, etag), keep));
    Interrupted(server.Url(target), path, keep);

    std::string sent = body.substr(keep);
    if (c.change < 0) sent.resize(sent.size() - static_cast<size_t>(-c.change));
    if (c.change > 0) sent += Body(static_cast<size_t>(c.change), 99);
    Response ranged =
        Response::Ok(c.chunked ? ChunkedBody(sent) : sent,
                     {"ETag: " + etag, "Content-Range: bytes " + std::to_string(keep) + "-" +
                                           std::to_string(size - 1) + "/" + std::to_string(size)});
    if (c.chunked) ranged.headers.push_back("Transfer-Encoding: chunked");
    ranged.status = "206 Partial Content";
    ranged.add_content_length = false;
    server.Set(target, ranged);
    ASSERT_EQ(Continue(server.Url(target), path), 0) << c.name;
    EXPECT_EQ(MultiTaskDown::GetLastContinue().start, TARNEL_CONTINUE_APPENDED) << c.name;
    WaitEnds(path, 2);
    std::vector<End> ends = EndsOf(path);
    if (c.change > 0) {
      EXPECT_TRUE(ends[1].completed) << c.name;
      EXPECT_TRUE(ReadFile(path) == body) << c.name << ": " << ReadFile(path).size();
      continue;
    }
    // Cut off: kept as far as it came, and continued from there.
    EXPECT_FALSE(ends[1].completed) << c.name;
    EXPECT_EQ(ends[1].cause, TARNEL_CAUSE_CLOSED_EARLY) << c.name;
    EXPECT_TRUE(ReadFile(path) == body.substr(0, size - 100)) << c.name;
    SetRanged(server, target, body, etag);
    ASSERT_EQ(Continue(server.Url(target), path), 0) << c.name;
    TarnelContinueInfo info = MultiTaskDown::GetLastContinue();
    EXPECT_EQ(info.start, TARNEL_CONTINUE_APPENDED) << c.name;
    EXPECT_EQ(info.from, size - 100) << c.name;
    WaitEnds(path, 3);
    EXPECT_TRUE(EndsOf(path)[2].completed) << c.name;
    EXPECT_TRUE(ReadFile(path) == body) << c.name;
  }
  Finish();
  EXPECT_TRUE(RunningRows().empty());
  EXPECT_EQ(DoneRows().size(), std::size(cases));
}

// A server that ignores If-Range and answers with the range (or the 416) of
// another version, as its ETag or Last-Modified shows, is not appended to:
// the file is asked for again without Range and replaced whole.
TEST_F(ResumeTest, RangesOfAnotherVersionAreNotAppended) {
  TestServer http;
  const size_t size = 90000, keep = 30000;
  struct Case {
    const char* name;
    std::string etag1, date1;  // the first run's version
    std::string etag2, date2;  // the version the continuation finds, of the same size
    bool whole_first;          // the partial file holds all of the first version
  } cases[] = {
      {"other-etag", "\"v1\"", kDate1, "\"v2\"", kDate1, false},
      {"weak-etag", "\"v1\"", "", "W/\"v1\"", "", false},
      {"other-date", "", kDate1, "", kDate2, false},
      {"other-date-without-etag", "\"v1\"", kDate1, "", kDate2, false},
      {"416-of-other-etag", "\"v1\"", "", "\"v2\"", "", true},
  };
  unsigned seed = 40;
  for (const Case& c : cases) {
    const std::string target = std::string("/") + c.name;
    const std::string path = SavePath(c.name);
    const std::string first = Body(size, seed++), second = Body(size, seed++);
    http.Set(target, Cut(Response::Ranged(Request{}, first, c.etag1, c.date1), keep));
    Interrupted(http.Url(target), path, keep);
    if (c.whole_first) Append(path, first.substr(keep));
    Case version = c;
    http.Set(target, [second, version](const Request& request) {
      return IgnoringIfRange(request, second, version.etag2, version.date2);
    });
    ASSERT_EQ(Continue(http.Url(target), path), 0) << c.name;
    EXPECT_EQ(MultiTaskDown::GetLastContinue().start, TARNEL_CONTINUE_CHANGED) << c.name;
    WaitEnds(path, 2);
    EXPECT_TRUE(EndsOf(path)[1].completed) << c.name;
    EXPECT_TRUE(ReadFile(path) == second) << c.name;
    std::vector<Request> asked = http.Requests();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_NE(asked[asked.size() - 2].Header("If-Range"), "") << c.name;
    EXPECT_EQ(asked.back().Header("Range"), "") << c.name;
  }
  Finish();
  EXPECT_TRUE(RunningRows().empty());
}

}  // namespace
