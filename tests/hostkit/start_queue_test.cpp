// The start queue against the loopback servers, hosted as tarndown hosts
// the engine: a list window pumped by the test's thread, the history in a
// scratch folder. Starts that a server drops are tried again, links past the
// table's slots wait for one and none is dropped, a download cut off is
// continued, Retry-After sets the pause, and a continuation starts with the
// options kept beside its row.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DownloadOptionsStore.h"
#include "HistoryFolder.h"
#include "ListWindow.h"
#include "StartQueue.h"
#include "UiInterface.h"
#include "hold.h"
#include "loopback_listener.h"
#include "scratch_dir.h"
#include "test_pki.h"
#include "test_server.h"
#include "winport.h"

namespace {

using hostkit::DownloadOptions;
using hostkit::JobId;
using hostkit::JobState;
using hostkit::JobView;
using hostkit::StartQueue;
using hostkit::StartRequest;
using tarnel_test::Hold;
using tarnel_test::Response;
using tarnel_test::TestServer;

std::string Body(size_t size, unsigned seed) {
  std::string body(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : body) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return body;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A server that resets the first connection asking for each target (RST,
// before any byte of an answer) and answers the later ones with the
// target's body. One connection at a time, on a thread of its own.
class ResettingServer {
 public:
  explicit ResettingServer(std::map<std::string, std::string> bodies)
      : bodies_(std::move(bodies)), listener_(tarnel_test::ListenOnLoopback(64, &port_)) {
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~ResettingServer() {
    if (listener_ < 0) return;
    shutdown(listener_, SHUT_RDWR);  // accept returns
    thread_.join();
    close(listener_);
  }
  bool listening() const { return listener_ >= 0; }
  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  size_t Hits(const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_[target];
  }

 private:
  void Serve() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      timeval wait{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      const size_t space = head.find(' ');
      const std::string target =
          space == std::string::npos
              ? ""
              : head.substr(space + 1, head.find(' ', space + 1) - space - 1);
      size_t hits;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        hits = ++hits_[target];
      }
      if (hits == 1) {
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else {
        const std::string& body = bodies_[target];
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        size_t sent = 0;
        while (sent < answer.size()) {
          ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      }
      close(fd);
    }
  }

  std::map<std::string, std::string> bodies_;
  int port_ = 0;
  int listener_;
  std::thread thread_;
  std::mutex mutex_;                    // guards hits_
  std::map<std::string, size_t> hits_;  // requests by target
};

// What the queue told, in order.
class Recorder : public StartQueue::Listener {
 public:
  struct Seen {
    enum Kind { kPlaced, kContinued, kRetrying, kEnded } kind;
    JobView view;
    TarnelFailure why;
    int attempt;
    std::chrono::seconds pause;
  };
  void Placed(const JobView& view) override { Add({Seen::kPlaced, view, {}, 0, {}}); }
  void Continued(const JobView& view, const TarnelContinueInfo&) override {
    Add({Seen::kContinued, view, {}, 0, {}});
  }
  void Retrying(const JobView& view, const TarnelFailure& why, int attempt,
                std::chrono::seconds pause) override {
    Add({Seen::kRetrying, view, why, attempt, pause});
  }
  void Ended(const JobView& view) override { Add({Seen::kEnded, view, {}, 0, {}}); }

  // The retries told of job id.
  std::vector<Seen> RetriesOf(JobId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Seen> found;
    for (const Seen& seen : seen_)
      if (seen.kind == Seen::kRetrying && seen.view.id == id) found.push_back(seen);
    return found;
  }
  size_t Count(Seen::Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const Seen& seen : seen_) count += seen.kind == kind;
    return count;
  }

 private:
  void Add(const Seen& seen) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(seen);
  }
  mutable std::mutex mutex_;  // guards seen_
  std::vector<Seen> seen_;
};

HINSTANCE IgnoreShell(HWND, LPCSTR, LPCSTR, LPCSTR, LPCSTR, int) { return WpShellExecuteDone(); }

class StartQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA wsa;
    WSAStartup(0x0202, &wsa);
    tarnel_test::TestPki::Get().TrustTestCa();
  }

  void SetUp() override {
    ASSERT_TRUE(scratch_.Make("queue"));
    hostkit::HistoryFolder::Opened history =
        hostkit::HistoryFolder::Open(scratch_.path() + "/history");
    ASSERT_TRUE(history.usable) << history.why;
    store_ = std::make_unique<hostkit::DownloadOptionsStore>(history.folder);
    previous_shell_ = WpSetShellExecuteHandler(IgnoreShell);
    window_ = std::make_unique<hostkit::ListWindow>();
    UiInterface::StartShowDown();
    MultiTaskDown::SetEndCallback(&StartQueueTest::End, this);
    manager_.MultiInitialize();
    running_ = true;
  }

  void TearDown() override {
    Shut();
    MultiTaskDown::SetEndCallback(nullptr, nullptr);
    UiInterface::StopShowDown();
    window_.reset();
    store_.reset();
    WpSetShellExecuteHandler(previous_shell_);
    MultiTaskDown::UseDatabaseFolder(nullptr);
  }

  StartQueue& MakeQueue(int retries, unsigned long parallel = 0, size_t keep_final = 0) {
    StartQueue::Settings settings;
    settings.retries = retries;
    settings.parallel = parallel;
    settings.keep_final = keep_final;
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_ = std::make_unique<StartQueue>(manager_, settings, &recorder_, store_.get());
    return *queue_;
  }

  // Handles the window's messages until done() holds, at most ms.
  bool PumpUntil(const std::function<bool()>& done, int ms = 120000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      window_->Pump(10);
    }
    return true;
  }

  // As a host ends: the queue closed, its starts called off, the engine shut
  // down once no start is in it (which ends the downloads still running).
  void Shut() {
    if (!running_) return;
    if (queue_) {
      queue_->Close();
      MultiTaskDown::InterruptStarts();
      PumpUntil([this] { return !queue_->InEngine(); });
    }
    manager_.MultiUnInitialize();
    running_ = false;
    std::unique_ptr<StartQueue> queue;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      queue.swap(queue_);
    }
  }

  std::string Path(const std::string& name) const { return scratch_.path() + "/" + name; }

  void CheckNoneDropped(size_t links, unsigned long parallel, size_t at_once);

  static size_t CountIn(const std::vector<JobView>& views, JobState state) {
    size_t count = 0;
    for (const JobView& view : views) count += view.state == state;
    return count;
  }

  MultiTaskDown manager_;
  Recorder recorder_;
  std::unique_ptr<hostkit::DownloadOptionsStore> store_;
  tarnel_test::ScratchDir scratch_;

 private:
  static void End(void* context, const char*, const char* save_path, int completed,
                  const TarnelFailure* how) {
    auto* self = static_cast<StartQueueTest*>(context);
    std::lock_guard<std::mutex> lock(self->queue_mutex_);
    if (self->queue_) self->queue_->NoteEnd(save_path, completed != 0, *how);
  }

  std::unique_ptr<hostkit::ListWindow> window_;
  WpShellExecuteHandler previous_shell_ = nullptr;
  bool running_ = false;
  std::mutex queue_mutex_;  // guards queue_ for the end callback
  std::unique_ptr<StartQueue> queue_;
};

// A start of kind into path (a file, or a folder).
StartRequest Request(int32_t kind, const std::string& link, const std::string& path) {
  StartRequest request;
  request.kind = kind;
  request.link = link;
  request.path = path;
  return request;
}
StartRequest IntoFolder(const std::string& link, const std::string& folder) {
  return Request(TARNEL_START_FOLDER, link, folder);
}
StartRequest IntoFile(const std::string& link, const std::string& path) {
  return Request(TARNEL_START_FILE, link, path);
}

// A server that closes the connection without a byte of an answer, one that
// stays silent past the time-out, and one that resets the connection: each
// start is tried again and saves the whole file. A refusal stays final.
TEST_F(StartQueueTest, StartsThatTheServerDropsAreTriedAgainUntilTheyComplete) {
  constexpr int kEach = 6;
  std::map<std::string, std::string> reset_bodies;
  for (int i = 0; i < kEach; ++i)
    reset_bodies["/reset/" + std::to_string(i) + ".bin"] = Body(20000, 100 + i);
  ResettingServer resetting(reset_bodies);
  ASSERT_TRUE(resetting.listening());
  TestServer server;
  Hold hold;  // destroyed before the server, so that its silent answers end
  auto asked = std::make_shared<std::map<std::string, int>>();
  auto asked_mutex = std::make_shared<std::mutex>();
  Response gone = Response::Ok("missing");
  gone.status = "404 Not Found";
  server.Set("/missing.bin", gone);
  struct Link {
    std::string url, body;
    int32_t first_cause;
  };
  std::vector<Link> links;
  for (int i = 0; i < kEach; ++i) {
    for (const char* kind : {"close", "silent"}) {
      const std::string target = std::string("/") + kind + "/" + std::to_string(i) + ".bin";
      const std::string body = Body(20000, static_cast<unsigned>(i + (kind[0] == 'c' ? 0 : 50)));
      const bool silent = kind[0] == 's';
      server.Set(target, TestServer::Handler([=, &hold](const tarnel_test::Request&) {
                   int n;
                   {
                     std::lock_guard<std::mutex> lock(*asked_mutex);
                     n = ++(*asked)[target];
                   }
                   if (n > 1) return Response::Ok(body);
                   if (silent) hold.Wait();
                   return Response::NoAnswer();
                 }));
      links.push_back(
          {server.Url(target), body, silent ? TARNEL_CAUSE_TIMED_OUT : TARNEL_CAUSE_NO_ANSWER});
    }
  }
  for (const auto& entry : reset_bodies)
    links.push_back({resetting.Url(entry.first), entry.second, TARNEL_CAUSE_NO_ANSWER});

  StartQueue& queue = MakeQueue(3);
  std::filesystem::create_directories(Path("out"));
  std::vector<JobId> ids;
  for (const Link& link : links) {
    StartRequest request = IntoFolder(link.url, Path("out"));
    request.options.receive_timeout_ms = 400;  // the silent ones time out soon
    ids.push_back(queue.Add(request));
  }
  const JobId refused = queue.Add(IntoFolder(server.Url("/missing.bin"), Path("out")));
  ASSERT_TRUE(PumpUntil([&] { return queue.AllFinal(); }));

  for (size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(links[i].url);
    JobView view;
    ASSERT_TRUE(queue.Find(ids[i], &view));
    EXPECT_EQ(view.state, JobState::kCompleted) << view.failure.text;
    EXPECT_EQ(Slurp(view.save_path), links[i].body);
    std::vector<Recorder::Seen> retries = recorder_.RetriesOf(ids[i]);
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].why.cause, links[i].first_cause) << retries[0].why.text;
    EXPECT_EQ(retries[0].attempt, 1);
    EXPECT_EQ(retries[0].pause, std::chrono::seconds(1));
  }
  for (int i = 0; i < kEach; ++i)
    EXPECT_EQ(resetting.Hits("/reset/" + std::to_string(i) + ".bin"), 2u);
  JobView view;
  ASSERT_TRUE(queue.Find(refused, &view));
  EXPECT_EQ(view.state, JobState::kFailed);
  EXPECT_EQ(view.failure.detail, 404);
  EXPECT_FALSE(view.started);
  EXPECT_TRUE(recorder_.RetriesOf(refused).empty());
  EXPECT_EQ(server.Hits("/missing.bin"), 1u);
}

// More links than the engine's table has slots (or than the host lets run
// at once), their answers held: the table fills, the others wait, none
// fails; once the answers go on, every link is saved.
void StartQueueTest::CheckNoneDropped(size_t links, unsigned long parallel, size_t at_once) {
  TestServer server;
  std::vector<std::string> bodies;
  for (size_t i = 0; i < links; ++i) {
    bodies.push_back(Body(4000, static_cast<unsigned>(i)));
    Response held = Response::Ok(bodies.back());
    held.pieces = {1000};
    held.gated = true;  // the head and a first piece, then nothing until the gate opens
    server.Set("/many/" + std::to_string(i) + ".bin", held);
  }
  server.CloseGate();
  StartQueue& queue = MakeQueue(0, parallel);
  const std::string folder = Path("many");
  std::filesystem::create_directories(folder);
  std::vector<JobId> ids;
  for (size_t i = 0; i < links; ++i)
    ids.push_back(queue.Add(IntoFolder(server.Url("/many/" + std::to_string(i) + ".bin"), folder)));
  size_t most_running = 0;
  auto running = [&] {
    const size_t now = CountIn(queue.Jobs(), JobState::kRunning);
    most_running = std::max(most_running, now);
    return now;
  };
  ASSERT_TRUE(PumpUntil([&] { return running() == at_once; }));
  std::vector<JobView> views = queue.Jobs();
  EXPECT_EQ(CountIn(views, JobState::kFailed), 0u);
  EXPECT_EQ(CountIn(views, JobState::kWaiting), links - at_once);
  // While no download can end, never more ran at once. (Once they end, a
  // slot the engine freed may be taken before its end is told.)
  EXPECT_EQ(most_running, at_once);
  server.OpenGate();
  ASSERT_TRUE(PumpUntil([&] { return queue.AllFinal(); }));
  EXPECT_EQ(CountIn(queue.Jobs(), JobState::kCompleted), links);
  for (size_t i = 0; i < links; ++i) {
    JobView view;
    ASSERT_TRUE(queue.Find(ids[i], &view));
    EXPECT_EQ(Slurp(view.save_path), bodies[i]) << view.save_path;
  }
}

// A queue that keeps two final jobs forgets those that ended before them,
// as a host that runs for days needs; a job not final is never forgotten,
// Forget drops a final one at once, and no id is given twice.
TEST_F(StartQueueTest, FinalJobsPastTheKeptOnesAreForgotten) {
  TestServer server;
  Hold hold;  // destroyed before the server, so that its held answer ends
  const std::string held_body = Body(3000, 7);
  server.Set("/held.bin", TestServer::Handler([&hold, held_body](const tarnel_test::Request&) {
               hold.Wait();
               return Response::Ok(held_body);
             }));
  for (int i = 0; i < 5; ++i)
    server.Set("/f" + std::to_string(i) + ".bin", Response::Ok(Body(2000, 10 + i)));
  StartQueue& queue = MakeQueue(0, 0, 2);
  auto ids_of = [&queue] {
    std::vector<JobId> ids;
    for (const JobView& view : queue.Jobs()) ids.push_back(view.id);
    return ids;
  };
  auto final_job = [&queue](JobId id) {
    JobView view;
    return queue.Find(id, &view) && view.Final();
  };
  const JobId held = queue.Add(IntoFile(server.Url("/held.bin"), Path("held.bin")));
  ASSERT_TRUE(PumpUntil([&] { return server.Hits("/held.bin") == 1; }));
  // One at a time, so that the order they end in is the order added.
  std::vector<JobId> ids;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    ids.push_back(queue.Add(IntoFile(server.Url("/" + name), Path(name))));
    ASSERT_TRUE(PumpUntil([&] { return final_job(ids.back()); })) << name;
  }
  EXPECT_EQ(ids_of(), (std::vector<JobId>{held, ids[3], ids[4]}));
  JobView view;
  EXPECT_FALSE(queue.Find(ids[0], &view));
  EXPECT_TRUE(queue.Find(ids[4], &view));
  EXPECT_EQ(view.state, JobState::kCompleted);
  EXPECT_FALSE(queue.Forget(held));  // still starting
  EXPECT_TRUE(queue.Forget(ids[3]));
  EXPECT_FALSE(queue.Forget(ids[3]));
  EXPECT_FALSE(queue.Forget(ids[0]));
  EXPECT_EQ(ids_of(), (std::vector<JobId>{held, ids[4]}));

  hold.Open();
  ASSERT_TRUE(PumpUntil([&] { return queue.AllFinal(); }));
  EXPECT_TRUE(final_job(held));
  EXPECT_EQ(Slurp(Path("held.bin")), held_body);
  EXPECT_EQ(ids_of(), (std::vector<JobId>{held, ids[4]}));
  // Every end was told all the same, and a new job has a new id.
  EXPECT_EQ(recorder_.Count(Recorder::Seen::kEnded), 6u);
  const JobId later = queue.Add(IntoFile(server.Url("/f0.bin"), Path("later.bin")));
  EXPECT_GT(later, ids[4]);
  ASSERT_TRUE(PumpUntil([&] { return final_job(later); }));
  EXPECT_EQ(ids_of(), (std::vector<JobId>{held, later}));
}

TEST_F(StartQueueTest, LinksPastTheTablesSlotsWaitForOneAndNoneIsDropped) {
  CheckNoneDropped(300, 0, 256);
}

TEST_F(StartQueueTest, LinksPastTheHostsLimitWaitForTheirTurn) { CheckNoneDropped(8, 3, 3); }

// A download whose body stops short is continued from where it stopped,
// with If-Range; once whole, the options kept beside its row are forgotten.
TEST_F(StartQueueTest, ADownloadCutOffIsContinuedWhereItStopped) {
  const std::string body = Body(300000, 7);
  TestServer server;
  auto asked = std::make_shared<std::atomic<int>>(0);
  server.Set("/cut.bin", TestServer::Handler([&body, asked](const tarnel_test::Request& request) {
               Response whole = Response::Ranged(request, body, "\"v1\"");
               if (++*asked > 1) return whole;
               std::string head = "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n";
               return Response::Raw(head + body.substr(0, body.size() / 2));
             }));
  StartQueue& queue = MakeQueue(2);
  const std::string path = Path("cut.bin");
  const JobId id = queue.Add(IntoFile(server.Url("/cut.bin"), path));
  ASSERT_TRUE(PumpUntil([&] { return queue.AllFinal(); }));
  JobView view;
  ASSERT_TRUE(queue.Find(id, &view));
  EXPECT_EQ(view.state, JobState::kCompleted) << view.failure.text;
  EXPECT_EQ(Slurp(path), body);
  std::vector<Recorder::Seen> retries = recorder_.RetriesOf(id);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].why.cause, TARNEL_CAUSE_CLOSED_EARLY);
  std::vector<tarnel_test::Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(body.size() / 2) + "-");
  EXPECT_EQ(requests[1].Header("If-Range"), "\"v1\"");
  store_->Flush();
  DownloadOptions kept;
  EXPECT_FALSE(store_->Find(path, &kept));
}

// A "not now" answer's Retry-After sets the pause before the next try, up
// to a minute; without one the back-off's first pause is a second.
TEST_F(StartQueueTest, RetryAfterSetsThePauseUpToAMinute) {
  const struct {
    const char* header;
    int seconds;
  } cases[] = {
      {"Retry-After: 0", 0}, {"Retry-After: 2", 2}, {nullptr, 1}, {"Retry-After: 3600", 60}};
  TestServer server;
  StartQueue& queue = MakeQueue(1);
  std::vector<JobId> ids;
  for (size_t i = 0; i < 4; ++i) {
    Response busy = Response::Ok("busy");
    busy.status = "503 Service Unavailable";
    if (cases[i].header != nullptr) busy.headers.push_back(cases[i].header);
    const std::string target = "/busy/" + std::to_string(i);
    server.Set(target, busy);
    ids.push_back(queue.Add(IntoFile(server.Url(target), Path("busy" + std::to_string(i)))));
  }
  ASSERT_TRUE(PumpUntil([&] { return recorder_.Count(Recorder::Seen::kRetrying) == 4; }));
  for (size_t i = 0; i < 4; ++i) {
    std::vector<Recorder::Seen> retries = recorder_.RetriesOf(ids[i]);
    ASSERT_EQ(retries.size(), 1u) << i;
    EXPECT_EQ(retries[0].pause, std::chrono::seconds(cases[i].seconds)) << i;
    EXPECT_EQ(retries[0].why.detail, 503);
  }
  // Closed while they wait: each ends with its last refusal, never started.
  queue.Close();
  ASSERT_TRUE(PumpUntil([&] { return queue.AllFinal(); }));
  for (JobId id : ids) {
    JobView view;
    ASSERT_TRUE(queue.Find(id, &view));
    EXPECT_EQ(view.state, JobState::kFailed);
    EXPECT_EQ(view.failure.detail, 503);
    EXPECT_FALSE(view.started);
  }
}

// Stopped while it waits for its turn, a job ends unstarted and its server
// never hears of it; stopped while it runs, its download ends as stopped,
// its partial file kept.
TEST_F(StartQueueTest, StopEndsAWaitingJobUnstartedAndARunningOneThroughTheEngine) {
  TestServer server;
  Response held = Response::Ok(Body(100000, 3));
  held.pieces = {1000};
  held.gated = true;
  server.Set("/first.bin", held);
  server.Set("/second.bin", Response::Ok("second"));
  server.CloseGate();
  StartQueue& queue = MakeQueue(3, 1);
  const JobId first = queue.Add(IntoFile(server.Url("/first.bin"), Path("first.bin")));
  const JobId second = queue.Add(IntoFile(server.Url("/second.bin"), Path("second.bin")));
  JobView view;
  ASSERT_TRUE(
      PumpUntil([&] { return queue.Find(first, &view) && view.state == JobState::kRunning; }));
  queue.Stop(second);
  ASSERT_TRUE(queue.Find(second, &view));
  EXPECT_EQ(view.state, JobState::kStopped);
  queue.Stop(first);
  ASSERT_TRUE(PumpUntil([&] { return queue.AllFinal(); }));
  server.OpenGate();
  ASSERT_TRUE(queue.Find(first, &view));
  EXPECT_EQ(view.state, JobState::kStopped);
  EXPECT_EQ(view.failure.cause, TARNEL_CAUSE_STOPPED);
  EXPECT_TRUE(view.started);
  EXPECT_TRUE(std::filesystem::exists(Path("first.bin")));
  ASSERT_TRUE(queue.Find(second, &view));
  EXPECT_FALSE(view.started);
  EXPECT_EQ(server.Hits("/second.bin"), 0u);
  EXPECT_TRUE(recorder_.RetriesOf(first).empty());
}

// A download over TLS that no CA vouches for, started with -k over two
// connections and a field of its own, is cut off (every answer stops short); its options are kept
// beside its row, less its Cookie. A continuation that asks for them
// finishes the file with the same bytes, sending the field and no Cookie;
// one that does not fails on the certificate, the file left as it was.
TEST_F(StartQueueTest, AContinuationTakesTheOptionsKeptBesideItsRow) {
  const std::string body = Body(600000, 11);
  TestServer server(tarnel_test::TlsOptions{tarnel_test::ServerCert::kUntrusted});
  auto cutting = std::make_shared<std::atomic<bool>>(true);
  server.Set("/tls.bin", TestServer::Handler([&body, cutting](const tarnel_test::Request& request) {
               Response whole = Response::Ranged(request, body, "\"t1\"");
               if (!*cutting) return whole;
               // Each answer promises its range and ends at a third of it.
               std::string head = "HTTP/1.1 " + whole.status + "\r\n";
               for (const std::string& line : whole.headers) head += line + "\r\n";
               head += "Content-Length: " + std::to_string(whole.body.size()) + "\r\n\r\n";
               Response cut = Response::Raw(head + whole.body.substr(0, whole.body.size() / 3));
               cut.skip_close_notify = true;
               return cut;
             }));
  const std::string path = Path("tls.bin");
  StartQueue& queue = MakeQueue(0);
  StartRequest first = IntoFile(server.Url("/tls.bin"), path);
  first.options.insecure = true;
  first.options.connections = 2;
  first.options.min_split = 64 << 10;
  first.options.headers = {"X-Trace: 7", "Cookie: session=secret"};
  const JobId cut = queue.Add(first);
  ASSERT_TRUE(PumpUntil([&] { return queue.AllFinal(); }));
  JobView view;
  ASSERT_TRUE(queue.Find(cut, &view));
  ASSERT_EQ(view.state, JobState::kFailed) << view.failure.text;
  ASSERT_TRUE(view.started);
  const std::string partial = Slurp(path);
  ASSERT_LT(partial.size(), body.size());
  store_->Flush();
  DownloadOptions kept;
  ASSERT_TRUE(store_->Find(path, &kept));
  EXPECT_TRUE(kept.insecure);
  EXPECT_EQ(kept.connections, 2);
  EXPECT_EQ(kept.headers, std::vector<std::string>{"X-Trace: 7"});

  StartRequest again = Request(TARNEL_START_CONTINUE, server.Url("/tls.bin"), path);
  const JobId refused = queue.Add(again);
  ASSERT_TRUE(PumpUntil([&] { return queue.AllFinal(); }));
  ASSERT_TRUE(queue.Find(refused, &view));
  EXPECT_EQ(view.state, JobState::kFailed);
  EXPECT_EQ(view.failure.cause, TARNEL_CAUSE_TLS_CERTIFICATE) << view.failure.text;
  EXPECT_EQ(Slurp(path), partial);

  *cutting = false;
  const size_t before = server.Requests().size();
  again.stored_options = true;
  const JobId continued = queue.Add(again);
  ASSERT_TRUE(PumpUntil([&] { return queue.AllFinal(); }));
  ASSERT_TRUE(queue.Find(continued, &view));
  EXPECT_EQ(view.state, JobState::kCompleted) << view.failure.text;
  EXPECT_EQ(Slurp(path), body);
  std::vector<tarnel_test::Request> requests = server.Requests();
  ASSERT_GT(requests.size(), before);
  for (size_t i = before; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].Header("X-Trace"), "7") << requests[i].head;
    EXPECT_EQ(requests[i].Header("Cookie"), "") << requests[i].head;
    EXPECT_EQ(requests[i].Header("If-Range"), "\"t1\"") << requests[i].head;
  }
}

}  // namespace

namespace {

// A continuation that takes the options kept beside its row still goes
// through the proxy of its own run (the store keeps none): with that proxy
// refusing, it fails on the proxy, and the origin hears nothing of it.
TEST_F(StartQueueTest, AContinuationWithKeptOptionsGoesThroughTheRunsProxy) {
  const std::string body = Body(300000, 12);
  TestServer server;
  auto cutting = std::make_shared<std::atomic<bool>>(true);
  server.Set("/p.bin", TestServer::Handler([&body, cutting](const tarnel_test::Request& request) {
               Response whole = Response::Ranged(request, body, "\"p1\"");
               if (!*cutting) return whole;
               std::string head = "HTTP/1.1 " + whole.status + "\r\n";
               for (const std::string& line : whole.headers) head += line + "\r\n";
               head += "Content-Length: " + std::to_string(whole.body.size()) + "\r\n\r\n";
               return Response::Raw(head + whole.body.substr(0, whole.body.size() / 3));
             }));
  const std::string path = Path("p.bin");
  StartQueue& queue = MakeQueue(0);
  StartRequest first = IntoFile(server.Url("/p.bin"), path);
  first.options.headers = {"X-Trace: 8"};  // something for the store to keep
  const JobId cut = queue.Add(first);
  ASSERT_TRUE(PumpUntil([&] { return queue.AllFinal(); }));
  JobView view;
  ASSERT_TRUE(queue.Find(cut, &view));
  ASSERT_TRUE(view.started);
  const std::string partial = Slurp(path);
  ASSERT_LT(partial.size(), body.size());
  store_->Flush();
  DownloadOptions kept;
  ASSERT_TRUE(store_->Find(path, &kept));

  *cutting = false;
  tarnel_test::RefusingPort proxy;
  const size_t before = server.Requests().size();
  StartRequest again = Request(TARNEL_START_CONTINUE, server.Url("/p.bin"), path);
  again.stored_options = true;
  again.options.proxy_http = "http://127.0.0.1:" + std::to_string(proxy.port());
  const JobId continued = queue.Add(again);
  ASSERT_TRUE(PumpUntil([&] { return queue.AllFinal(); }));
  ASSERT_TRUE(queue.Find(continued, &view));
  EXPECT_EQ(view.state, JobState::kFailed);
  EXPECT_EQ(view.failure.cause, TARNEL_CAUSE_PROXY_FAILED) << view.failure.text;
  EXPECT_EQ(server.Requests().size(), before);
  EXPECT_EQ(Slurp(path), partial);
}

}  // namespace
