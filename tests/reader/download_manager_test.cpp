// End-to-end tests of MultiTaskDown, driven as a host drives it: the list
// control belongs to the test's own thread, which handles messages while the
// downloads run, the database files live in a fresh current directory, and the
// loopback test server answers over HTTP and HTTPS.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MultiTaskDown.h"
#include "NetSocketEx.h"
#include "UiInterface.h"
#include "VXDownDoneDb.h"
#include "VXDownloadDb.h"
#include "VXResumeDb.h"
#include "engine_host.h"
#include "history/running_table.h"
#include "list_window.h"
#include "test_pki.h"
#include "test_server.h"
#include "winport.h"

namespace {

using tarnel_test::Body;
using tarnel_test::BoxCount;
using tarnel_test::DoneRows;
using tarnel_test::EngineHost;
using tarnel_test::ExplorerCall;
using tarnel_test::ExplorerCalls;
using tarnel_test::PumpUntil;
using tarnel_test::ReadFile;
using tarnel_test::RefusingPort;
using tarnel_test::Response;
using tarnel_test::Rows;
using tarnel_test::RunningRows;
using tarnel_test::ServerCert;
using tarnel_test::TestPki;
using tarnel_test::TestServer;
using tarnel_test::TlsOptions;

// The engine host with a longer receive time-out, for the large bodies and
// the fifty parallel downloads here; no test of this file shows a box.
class DownloadManagerTest : public EngineHost {
 protected:
  void TearDown() override {
    EngineHost::TearDown();
    EXPECT_EQ(BoxCount(), 0);
  }
  DWORD NetTimeoutMs() const override { return 10000; }

  // Columns 0 to 4 of every row of the list, read from the window's own thread.
  std::vector<std::vector<std::string>> ListRows() { return tarnel_test::ReadListRows(hwnd_); }
};

TEST_F(DownloadManagerTest, FiftyDownloadsAtOnceOverHttpAndHttps) {
  TestServer http;
  TestServer https(TlsOptions{ServerCert::kLocalhost});
  const size_t kSizes[] = {0, 1, 4095, 4096, 3 * 4095, 3 * 1024 * 1024 + 17};
  struct Job {
    std::string url, save_path, body;
  };
  std::vector<Job> jobs;
  // The largest bodies wait after their first piece until every start is
  // made, so that downloads run at once however busy the machine is.
  http.CloseGate();
  https.CloseGate();
  for (unsigned i = 0; i < 50; ++i) {
    TestServer& server = i % 2 == 0 ? http : https;
    std::string target = "/files/f" + std::to_string(i) + ".bin";
    Job job{server.Url(target), SavePath("out" + std::to_string(i) + ".bin"),
            Body(kSizes[i % 6], i)};
    Response response = Response::Ok(job.body);
    if (job.body.size() > 1024 * 1024) {
      response.pieces = {256 * 1024};
      response.gated = true;
    }
    server.Set(target, response);
    jobs.push_back(job);
  }
  for (const Job& job : jobs) ASSERT_EQ(Start(job.url, job.save_path), 0) << job.url;
  EXPECT_GT(manager_.GetAllTaskCount(), 0u);
  http.OpenGate();
  https.OpenGate();
  Finish();

  // Every body completes, the empty ones at once.
  std::set<std::string> expected_calls, expected_done;
  for (const Job& job : jobs) {
    EXPECT_EQ(ReadFile(job.save_path), job.body) << job.url;
    expected_calls.insert(ExplorerCall(job.save_path));
    expected_done.insert(job.save_path);
  }
  std::vector<std::string> calls = ExplorerCalls();
  EXPECT_EQ(calls.size(), expected_calls.size());
  EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()), expected_calls);

  std::multiset<std::string> done;
  for (const auto& row : DoneRows()) {
    ASSERT_EQ(row.size(), 5u);
    done.insert(row[3]);
    EXPECT_EQ(row[0], std::filesystem::path(row[3]).filename().string());
    EXPECT_EQ(row[2], ".bin");
  }
  EXPECT_EQ(done, std::multiset<std::string>(expected_done.begin(), expected_done.end()));
  EXPECT_TRUE(RunningRows().empty());
}

// The host starts downloads on the thread that owns its list, while earlier
// ones end and the workers refill the list, waiting for that very thread:
// no start waits for a lock such a worker holds (the SQLite busy time-out is
// 5 s), and every start keeps its validators' record.
TEST_F(DownloadManagerTest, StartsOnTheWindowThreadWhileOthersEndWaitForNoLock) {
  TestServer http;
  TestServer https(TlsOptions{ServerCert::kLocalhost});
  constexpr int kDownloads = 64;
  std::vector<std::string> paths;
  for (int i = 0; i < kDownloads; ++i) {
    TestServer& server = i % 2 == 0 ? http : https;
    std::string target = "/v" + std::to_string(i) + ".bin";
    // About 0.6 s each: the list holds many rows, and ends come all along.
    Response paced = Response::Ok(Body(64 * 1024 + i, i), {"ETag: \"v" + std::to_string(i) + "\""});
    paced.pieces = {4095};
    paced.piece_delay_ms = 40;
    server.Set(target, paced);
    paths.push_back(SavePath("v" + std::to_string(i) + ".bin"));
    ASSERT_EQ(Start(server.Url(target), paths.back()), 0) << target;
    // The host handles its messages between two starts: refills that
    // earlier ends began go on, and are in the middle of the list when the
    // next start comes.
    PumpUntil([] { return false; }, 5, 1);
  }
  Finish();
  for (int i = 0; i < kDownloads; ++i) {
    EXPECT_TRUE(ReadFile(paths[i]) == Body(64 * 1024 + i, i)) << paths[i];
    VXResumeRecord record;
    ASSERT_TRUE(VXResumeDb().Find(paths[i].c_str(), &record)) << paths[i];
    EXPECT_EQ(record.etag, "\"v" + std::to_string(i) + "\"");
  }
  EXPECT_EQ(DoneRows().size(), static_cast<size_t>(kDownloads));
}

TEST_F(DownloadManagerTest, RowsShowInTheDownloadingViewWhileRunning) {
  TestServer server;
  Response slow = Response::Ok(Body(10 * 4095, 7));
  slow.pieces = {4095};
  slow.piece_delay_ms = 150;
  server.Set("/slow.iso", slow);
  std::string url = server.Url("/slow.iso");
  ASSERT_EQ(Start(url, SavePath("slow.iso")), 0);

  std::vector<std::string> shown;
  // A refill inserts a row's name first and its other columns message by
  // message, so wait for a row that is complete.
  ASSERT_TRUE(PumpUntil([&] {
    auto rows = ListRows();
    if (rows.empty() || rows[0].size() < 5 || rows[0][4].empty()) return false;
    shown = rows[0];
    return true;
  }));
  EXPECT_EQ(shown[0], "slow.iso");
  EXPECT_EQ(shown[1], "40.0KB\n");
  EXPECT_EQ(shown[4], url);
  Finish();
  EXPECT_EQ(ReadFile(SavePath("slow.iso")), Body(10 * 4095, 7));
  EXPECT_TRUE(RunningRows().empty());
  EXPECT_EQ(ExplorerCalls().size(), 1u);
}

// Initializing again while a download runs keeps its table and its workers:
// the download goes on to its end as if nothing had been called.
TEST_F(DownloadManagerTest, ASecondInitializeLeavesRunningDownloadsAlone) {
  TestServer server;
  const std::string body = Body(8 * 4095, 3);
  Response slow = Response::Ok(body);
  slow.pieces = {4095};
  slow.piece_delay_ms = 100;
  server.Set("/slow.bin", slow);
  ASSERT_EQ(Start(server.Url("/slow.bin"), SavePath("slow.bin")), 0);
  ASSERT_TRUE(PumpUntil([&] { return ReadFile(SavePath("slow.bin")).size() >= 4095; }));
  manager_.MultiInitialize();
  EXPECT_EQ(manager_.GetAllTaskCount(), 1u);
  Finish();
  std::string file = ReadFile(SavePath("slow.bin"));
  EXPECT_EQ(file.size(), body.size());
  EXPECT_TRUE(file == body);
  EXPECT_TRUE(RunningRows().empty());
  EXPECT_EQ(ExplorerCalls().size(), 1u);
}

TEST_F(DownloadManagerTest, RedirectChainEndsInTheRowOfTheLastLink) {
  TestServer http;
  TestServer https(TlsOptions{ServerCert::kLocalhost});
  std::string body = Body(5 * 4095 + 3, 3);
  Response last = Response::Ok(body);
  last.pieces = {4095};
  last.piece_delay_ms = 100;
  https.Set("/final/data.tar", last);
  http.Set("/start", Response::Redirect(302, "next/hop"));  // relative to /start's folder
  http.Set("/next/hop", Response::Redirect(301, "/moved"));
  http.Set("/moved", Response::Redirect(307, https.Url("/final/data.tar")));
  ASSERT_EQ(Start(http.Url("/start"), SavePath("data.tar")), 0);

  Rows running;
  ASSERT_TRUE(PumpUntil([&] { return !(running = RunningRows()).empty(); }));
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0][0], "data.tar");
  EXPECT_EQ(running[0][4], https.Url("/final/data.tar"));
  Finish();
  EXPECT_EQ(ReadFile(SavePath("data.tar")), body);
  EXPECT_EQ(http.Hits("/next/hop"), 1u);
  EXPECT_EQ(http.Hits("/moved"), 1u);
  EXPECT_TRUE(RunningRows().empty());
  EXPECT_EQ(DoneRows().size(), 1u);
}

TEST_F(DownloadManagerTest, RefusedStartsReturnMinusOneAndLeaveNoTask) {
  TestServer server;
  std::string self = server.Url("/self.zip");
  for (char& c : self) c = static_cast<char>(toupper(c));  // same link, other letter case
  server.Set("/self.zip", Response::Redirect(302, self));
  server.Set("/prefix.zip", Response::Redirect(302, server.Url("")));
  server.Set("/loop/a", Response::Redirect(302, "/loop/b"));
  server.Set("/loop/b", Response::Redirect(302, "/loop/a"));
  server.Set("/long", Response::Raw("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'p') +
                                    "\r\n\r\nbody"));
  server.Set("/silent", Response::NoAnswer());
  RefusingPort refusing;
  // A refused start leaves no file: the file is opened only for a final 200,
  // so an existing file at the save path stays as it was.
  const std::string links[] = {
      server.Url("/self.zip"),
      server.Url("/prefix.zip"),   // followed to "/", which is a 404
      server.Url("/missing.zip"),  // 404
      server.Url("/loop/a"),       // more than 20 hops
      server.Url("/long"),         // header not ended within 64 KiB
      server.Url("/silent"),       // no status line
      "ftp://127.0.0.1/x",        refusing.Url("/x"),
  };
  int n = 0;
  for (const std::string& link : links) {
    std::string path = SavePath("refused" + std::to_string(n++));
    EXPECT_EQ(Start(link, path), -1) << link;
    EXPECT_FALSE(std::filesystem::exists(path)) << link;
  }
  {
    std::ofstream(SavePath("kept")) << "earlier";
    EXPECT_EQ(Start(server.Url("/missing.zip"), SavePath("kept")), -1);
    EXPECT_EQ(ReadFile(SavePath("kept")), "earlier");
  }
  EXPECT_LE(server.Hits("/loop/a") + server.Hits("/loop/b"), 21u);
  EXPECT_GE(server.Hits("/loop/a") + server.Hits("/loop/b"), 20u);
  EXPECT_EQ(manager_.GetAllTaskCount(), 0u);
  Finish();
  EXPECT_TRUE(RunningRows().empty());
  EXPECT_TRUE(ExplorerCalls().empty());
}

// A transfer that stops early ends as a failed turn: the row stays with the
// progress it had, the partial file stays, the slot is emptied, and no
// Explorer window opens.
// The probe and the start follow a link through the same redirects: each
// relative Location is read against the hop that sent it, a hop's own path
// (or its absence) is what is requested, and only a Location equal to the
// link itself counts as a redirect to itself.
TEST_F(DownloadManagerTest, ProbeAndStartEndOnTheSameLink) {
  TestServer first;
  TestServer second;
  second.Set("/", Response::Ok("root of the second host"));
  first.Set("/other-host",
            Response::Redirect(302, "http://127.0.0.1:" + std::to_string(second.port())));
  first.Set("/a/b/start", Response::Redirect(302, "../c/next"));
  first.Set("/a/c/next", Response::Redirect(301, "d.bin"));
  first.Set("/a/c/d.bin", Response::Ok("relative twice"));
  first.Set("/x?tok=1", Response::Redirect(302, "/x"));
  first.Set("/x", Response::Ok("token stripped"));
  first.Set("/f.bin.strip", Response::Redirect(307, "/f.bin"));
  first.Set("/f.bin", Response::Ok("suffix stripped"));
  first.Set("/to-garbage", Response::Redirect(302, "/garbage"));
  first.Set("/garbage", Response::Raw("not an answer\r\n\r\nLocation: /x\r\n\r\n"));
  struct Case {
    std::string link;
    std::string final_link;  // empty: refused
    std::string body;
  } cases[] = {
      {first.Url("/other-host"), "http://127.0.0.1:" + std::to_string(second.port()),
       "root of the second host"},
      {first.Url("/a/b/start"), first.Url("/a/c/d.bin"), "relative twice"},
      {first.Url("/x?tok=1"), first.Url("/x"), "token stripped"},
      {first.Url("/f.bin.strip"), first.Url("/f.bin"), "suffix stripped"},
      {first.Url("/to-garbage"), "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string link = c.link;
    ParseServerResp* resp = manager_.RespAutoAllocStructHTTP(&link[0]);
    ASSERT_NE(resp, nullptr) << c.link;
    if (c.final_link.empty()) {
      EXPECT_NE(resp->status, 200) << c.link;
      EXPECT_EQ(Start(c.link, SavePath("case" + std::to_string(n))), -1) << c.link;
    } else {
      EXPECT_EQ(resp->status, 200) << c.link;
      EXPECT_EQ(std::string(resp->location), c.final_link) << c.link;
      EXPECT_EQ(Start(c.link, SavePath("case" + std::to_string(n))), 0) << c.link;
    }
    TarnelHttpParser::FreeParseServerResp(resp);
    ++n;
  }
  Finish();
  n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(ReadFile(SavePath("case" + std::to_string(n++))), c.body) << c.link;
  }
  EXPECT_EQ(second.Hits("/"), 2u);  // the probe's request and the start's
  EXPECT_EQ(first.Hits("/a/c/d.bin"), 2u);
  EXPECT_EQ(first.Hits("/x"), 2u);
  EXPECT_EQ(first.Hits("/garbage"), 2u);
}

TEST_F(DownloadManagerTest, FailedTransfersLeaveTheirRowAndPartialFile) {
  TestServer http;
  TestServer https(TlsOptions{ServerCert::kLocalhost});
  std::string part = Body(5000, 9);
  Response cut = Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + part);
  http.Set("/cut.bin", cut);
  https.Set("/cut.bin", cut);
  // Beyond 32 bits: a length kept in 32 bits would call these ten bytes complete.
  Response huge = Response::Ok("0123456789", {"Content-Length: 4294967306"});
  huge.add_content_length = false;
  http.Set("/huge.bin", huge);
  // A file that takes no bytes: FullDiskTest; a stream that takes none:
  // StreamTest.
  struct Case {
    std::string url, save_path, size, progress, file;
  } cases[] = {
      {http.Url("/cut.bin"), SavePath("cut-http.bin"), "9.8KB\n", "50/100\n", part},
      {https.Url("/cut.bin"), SavePath("cut-https.bin"), "9.8KB\n", "50/100\n", part},
      {http.Url("/huge.bin"), SavePath("huge.bin"), "4.0GB\n", "0/100", "0123456789"},
  };
  for (const Case& c : cases) ASSERT_EQ(Start(c.url, c.save_path), 0) << c.url;
  Finish();
  std::map<std::string, std::vector<std::string>> rows;
  for (const auto& row : RunningRows()) rows[row[4]] = row;
  for (const Case& c : cases) {
    ASSERT_EQ(rows.count(c.url), 1u) << c.url;
    EXPECT_EQ(rows[c.url][1], c.size) << c.url;
    EXPECT_EQ(rows[c.url][3], c.progress) << c.url;
    EXPECT_EQ(rows[c.url][5], c.save_path) << c.url;
    EXPECT_EQ(ReadFile(c.save_path), c.file) << c.url;
  }
  EXPECT_EQ(manager_.GetAllTaskCount(), 0u);
  EXPECT_TRUE(ExplorerCalls().empty());
  EXPECT_TRUE(DoneRows().empty());
}

// Without a length the body ends where the server closes the connection:
// the task completes with the whole body under the name the server gave.
TEST_F(DownloadManagerTest, NoContentLengthEndsAtTheServersCloseNamedByTheServer) {
  TestServer server;
  std::string body = Body(3 * 4095 + 100, 5);
  Response r = Response::Ok(body, {"Content-Disposition: attachment; filename=\"report.pdf\""});
  r.add_content_length = false;
  r.pieces = {4095};
  r.piece_delay_ms = 150;
  server.Set("/get?id=7", r);
  ASSERT_EQ(Start(server.Url("/get?id=7"), SavePath("download.tmp")), 0);
  Rows rows;
  ASSERT_TRUE(PumpUntil([&] { return !(rows = RunningRows()).empty(); }));
  EXPECT_EQ(rows[0][0], "report.pdf");
  Finish();
  EXPECT_EQ(ReadFile(SavePath("download.tmp")), body);
  EXPECT_TRUE(RunningRows().empty());
  Rows done = DoneRows();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0][1], "12.1KB\n");
  EXPECT_EQ(ExplorerCalls().size(), 1u);
}

// The end of a body is known from its length; bytes the server sends behind
// it (the next answer on a kept connection) are not part of the file.
TEST_F(DownloadManagerTest, ReadsStopAtTheEndOfTheBody) {
  TestServer http;
  TestServer https(TlsOptions{ServerCert::kLocalhost});
  std::string body = Body(4095 + 905, 6);
  Response r = Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body +
                             std::string(8000, 'X'));
  r.keep_alive = true;
  http.Set("/k.bin", r);
  https.Set("/k.bin", r);
  ASSERT_EQ(Start(http.Url("/k.bin"), SavePath("k-http.bin")), 0);
  ASSERT_EQ(Start(https.Url("/k.bin"), SavePath("k-https.bin")), 0);
  Finish();
  EXPECT_EQ(ReadFile(SavePath("k-http.bin")), body);
  EXPECT_EQ(ReadFile(SavePath("k-https.bin")), body);
  EXPECT_EQ(ExplorerCalls().size(), 2u);
  EXPECT_TRUE(RunningRows().empty());
}

// The hops share one response record, but a body is delimited by its own
// answer only: a length that an earlier redirect gave does not cut the final
// body, which here ends at the server's close.
TEST_F(DownloadManagerTest, LengthOfARedirectHopDoesNotDelimitTheFinalBody) {
  TestServer server;
  std::string body = Body(5000, 11);
  server.Set("/old.bin", Response::Raw("HTTP/1.1 302 Found\r\nLocation: /new.bin\r\n"
                                       "Content-Length: 3000\r\n\r\n"));
  Response last = Response::Ok(body);
  last.add_content_length = false;
  server.Set("/new.bin", last);
  ASSERT_EQ(Start(server.Url("/old.bin"), SavePath("new.bin")), 0);
  Finish();
  EXPECT_EQ(ReadFile(SavePath("new.bin")), body);
  EXPECT_TRUE(RunningRows().empty());
  Rows done = DoneRows();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0][1], "4.9KB\n");
  EXPECT_EQ(ExplorerCalls(), std::vector<std::string>{ExplorerCall(SavePath("new.bin"))});
}

// A server that stops sending mid-body holds up no other download: the
// healthy ones complete while it is still waited for, and it fails alone once
// it has sent nothing for the connection time-out, keeping its row and the
// bytes it sent.
TEST_F(DownloadManagerTest, AStalledServerHoldsUpNoOtherDownload) {
  SetNetTimeoutForTesting(5000);
  TestServer stalled;
  TestServer http;
  TestServer https(TlsOptions{ServerCert::kLocalhost});
  const std::string sent = Body(1000, 7);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  Response stall = Response::Raw(head + sent + Body(99000, 8));
  stall.pieces = {head.size() + sent.size(), 4096};
  stall.gated = true;  // everything after the first write waits for the gate
  stalled.CloseGate();
  stalled.Set("/stall.bin", stall);
  const std::string body = Body(1 << 20, 9);
  http.Set("/healthy.bin", Response::Ok(body));
  https.Set("/healthy.bin", Response::Ok(body));

  ASSERT_EQ(Start(stalled.Url("/stall.bin"), SavePath("stall.bin")), 0);
  ASSERT_EQ(Start(http.Url("/healthy.bin"), SavePath("http.bin")), 0);
  ASSERT_EQ(Start(https.Url("/healthy.bin"), SavePath("https.bin")), 0);
  ASSERT_TRUE(PumpUntil([] { return ExplorerCalls().size() == 2; }));
  EXPECT_EQ(manager_.GetAllTaskCount(), 1u);  // the stalled download is still waited for
  EXPECT_EQ(ReadFile(SavePath("http.bin")), body);
  EXPECT_EQ(ReadFile(SavePath("https.bin")), body);

  Finish();
  EXPECT_EQ(ExplorerCalls().size(), 2u);
  EXPECT_EQ(ReadFile(SavePath("stall.bin")), sent);
  Rows running = RunningRows();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0][0], "stall.bin");
  EXPECT_EQ(running[0][3], "1/100\n");
  stalled.OpenGate();
}

// Two downloads under one file name: the one that completes removes only its
// own running row.
TEST_F(DownloadManagerTest, CompletionRemovesOnlyItsOwnRow) {
  TestServer server;
  server.Set("/a/same.zip", Response::Ok(Body(2000, 1)));
  server.Set("/b/same.zip",
             Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + Body(10, 2)));
  ASSERT_EQ(Start(server.Url("/a/same.zip"), SavePath("one.zip")), 0);
  ASSERT_EQ(Start(server.Url("/b/same.zip"), SavePath("two.zip")), 0);
  Finish();
  Rows rows = RunningRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "same.zip");
  EXPECT_EQ(rows[0][4], server.Url("/b/same.zip"));
  EXPECT_EQ(ExplorerCalls(), std::vector<std::string>{ExplorerCall(SavePath("one.zip"))});
}

// One link started into two folders: each download keeps a row of its own
// with its own save path while both run, and the one that completes first
// removes its row only; the other's row stays, still naming its file.
TEST_F(DownloadManagerTest, TwoDownloadsOfOneLinkKeepARowEach) {
  TestServer server;
  const std::string slow_body = Body(40 * 4095, 3), fast_body = Body(3000, 4);
  auto asked = std::make_shared<std::atomic<int>>(0);
  server.Set("/same.bin", TestServer::Handler([=](const tarnel_test::Request&) {
               if (++*asked > 1) return Response::Ok(fast_body);
               Response slow = Response::Ok(slow_body);  // about 2.4 s, reports on the way
               slow.pieces = {4095};
               slow.piece_delay_ms = 60;
               return slow;
             }));
  const std::string url = server.Url("/same.bin");
  for (const char* folder : {"a", "b"}) std::filesystem::create_directory(SavePath(folder));
  const std::string slow_path = SavePath("a/same.bin"), fast_path = SavePath("b/same.bin");
  ASSERT_EQ(Start(url, slow_path), 0);
  // The second starts once the first has reported, so that a report that
  // rewrote every row of the link would show.
  ASSERT_TRUE(PumpUntil([&] {
    Rows rows = RunningRows();
    return rows.size() == 1 && rows[0][3] != "0/100";
  }));
  ASSERT_EQ(Start(url, fast_path), 0);
  // Its row follows the start through the history's writer.
  ASSERT_TRUE(tarnel_test::HistoryWritten());
  std::set<std::string> wrong;
  bool fast_done = false;
  ASSERT_TRUE(PumpUntil([&] {
    Rows rows = RunningRows();
    std::set<std::string> paths;
    for (const auto& row : rows) paths.insert(row[5]);
    fast_done = fast_done || ReadFile(fast_path) == fast_body;
    const bool slow_done = ReadFile(slow_path) == slow_body;
    const unsigned running = manager_.GetAllTaskCount();
    // A row for each download, its own path in it, until its file is whole
    // (its row goes just before it leaves the table).
    bool right = paths.size() == rows.size();
    for (const auto& path : paths) right = right && (path == slow_path || path == fast_path);
    if (running > 0 && !slow_done) right = right && paths.count(slow_path) == 1;
    if (running == 2 && !fast_done) right = right && paths.count(fast_path) == 1;
    if (!right) {
      for (const auto& row : rows) wrong.insert(row[5]);
      if (rows.empty()) wrong.insert("no row");
    }
    return manager_.GetAllTaskCount() == 0;
  }));
  Finish();
  EXPECT_TRUE(wrong.empty()) << "rows named: " << *wrong.begin();
  EXPECT_TRUE(fast_done);
  EXPECT_EQ(ReadFile(slow_path), slow_body);
  EXPECT_TRUE(RunningRows().empty());
  Rows done = DoneRows();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0][3], fast_path);
  EXPECT_EQ(done[1][3], slow_path);
}

// Shut-down from the thread that owns the list returns where no receive
// time-out could end the downloads, and they end as failed ones do: rows and
// partial files stay, no Explorer window opens.
class ShutDownTest : public DownloadManagerTest {
 protected:
  void SetUp() override {
    DownloadManagerTest::SetUp();
    SetNetTimeoutForTesting(tarnel_test::kNoNetTimeOutMs);
  }

  void ShutDownAndCheck(const std::vector<std::string>& names, const std::string& body) {
    manager_.MultiUnInitialize();
    running_ = false;
    EXPECT_EQ(manager_.GetAllTaskCount(), 0u);
    EXPECT_EQ(RunningRows().size(), names.size());
    size_t stored = 0;
    for (const std::string& name : names) {
      std::string file = ReadFile(SavePath(name));
      EXPECT_LT(file.size(), body.size()) << name;
      EXPECT_EQ(file, body.substr(0, file.size())) << name;
      stored += file.size();
    }
    EXPECT_GT(stored, 0u);
    EXPECT_TRUE(ExplorerCalls().empty());
    EXPECT_TRUE(DoneRows().empty());
  }
};

// With no task in the table the idle workers end at once.
TEST_F(ShutDownTest, WithoutTasksReturnsAtOnce) {
  manager_.MultiUnInitialize();
  running_ = false;
  EXPECT_EQ(manager_.GetAllTaskCount(), 0u);
}

LRESULT HostListProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// A turn that ended sends its report to this thread, which is not handling
// messages: with a list of the host's own window procedure (winport's own
// list-view answers on the sender's thread) the turn waits in the middle of
// it, holding the turn lock.
TEST_F(ShutDownTest, WhileATurnWaitsForTheWindowThread) {
  static const bool registered = [] {
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = HostListProc;
    window_class.lpszClassName = "TarnelHostList";
    return RegisterClassA(&window_class) != 0;
  }();
  ASSERT_TRUE(registered);
  HWND host_list =
      CreateWindowExA(0, "TarnelHostList", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(host_list, nullptr);
  UiInterface::InitDownloadHwnd(host_list);
  TestServer http;
  TestServer https(TlsOptions{ServerCert::kLocalhost});
  std::string body = Body(1 << 20, 8);
  Response slow = Response::Ok(body);
  slow.pieces = {4095};
  slow.piece_delay_ms = 200;
  http.Set("/big.bin", slow);
  https.Set("/big.bin", slow);
  ASSERT_EQ(Start(http.Url("/big.bin"), SavePath("big-http.bin")), 0);
  ASSERT_EQ(Start(https.Url("/big.bin"), SavePath("big-https.bin")), 0);
  Sleep(2500);
  ShutDownAndCheck({"big-http.bin", "big-https.bin"}, body);
  UiInterface::InitDownloadHwnd(hwnd_);
  DestroyWindow(host_list);
}

// The server stops sending: the turn waits in a receive.
TEST_F(ShutDownTest, WhileATurnWaitsForTheServer) {
  TestServer http;
  TestServer https(TlsOptions{ServerCert::kLocalhost});
  std::string body = Body(1 << 20, 8);
  Response stalled = Response::Ok(body);
  stalled.pieces = {6000};
  stalled.piece_delay_ms = 60000;
  http.Set("/big.bin", stalled);
  https.Set("/big.bin", stalled);
  ASSERT_EQ(Start(https.Url("/big.bin"), SavePath("big-https.bin")), 0);
  ASSERT_EQ(Start(http.Url("/big.bin"), SavePath("big-http.bin")), 0);
  ASSERT_TRUE(PumpUntil([this] { return ReadFile(SavePath("big-https.bin")).size() >= 4095; }));
  ShutDownAndCheck({"big-https.bin", "big-http.bin"}, body);
}

}  // namespace
