// The engine's side of a plain-HTTP download fed by a scripted server: the
// input is everything the server answers. Each hop's connection is one end of
// a local stream socket whose other end writes the answer, shuts its sending
// side and reads (and keeps) the request until the engine closes; an answer
// that fits the socket's buffer is written whole at once and the request read
// once the engine is done, a longer one is served by a thread. The download is started by the
// engine's own start code, whose redirect walk connects each hop to the next scripted server (each
// answering what the earlier hops' heads left of the input); a task with
// status 200 is published and given turns until it completes or fails. Checked after every run: the
// request arrived whole, the header read stopped at the first body byte (the file holds exactly the
// body bytes expected), a refused start leaves no file or an empty one, a completed task has one
// finished row and one Explorer call and no running row, a failed one keeps its running row, and
// nothing stays open. The same answer then goes to ReadHeaderHTTP on a task published unread.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DbInterface.h"
#include "MultiTaskDown.h"
#include "TarnelHttpParser.h"
#include "TransferDecoder.h"
#include "UiInterface.h"
#include "VXDownDoneDb.h"
#include "VXDownloadDb.h"
#include "download/redirect_walk.h"
#include "download/task_record.h"
#include "engine/engine_access.h"
#include "engine/task_turn.h"
#include "fuzz_input.h"
#include "history/running_table.h"
#include "http/head_reader.h"
#include "http/response_head.h"
#include "local_listener.h"
#include "net/transport.h"
#include "parse_owners.h"
#include "scratch_dir.h"
#include "winport.h"

struct MultiTaskDownTestAccess {
  static int Start(MultiTaskDown& m, const char* url, const char* save_path,
                   const tarnel_reader::WalkOptions& options) {
    return tarnel_reader::Engine::StartTask(&m, url, save_path, options);
  }
  static char* Request(MultiTaskDown& m, const char* host, int port, const char* path) {
    return m.GetReqHeader("GET", host, port, path);
  }
  static void DeleteSocket(MultiTaskDown& m, NetSocketEx* sock) { m.DeleteFailedNetSocketEx(sock); }
  static void Initialize(MultiTaskDown& m) { m.Initialize(); }
  static bool Place(MultiTaskDown& m, TASK_INFO* info) {
    return tarnel_reader::Engine::PlaceTaskInfo(&m, info) >= 0;
  }
  static TASK_INFO* At(MultiTaskDown& m, int i) { return m.GetTaskInfoByIndex(i); }
  static CSWrapper& Lock() { return MultiTaskDown::ccs; }
};

namespace {

using Access = MultiTaskDownTestAccess;

// The first link of every run.
const char kFirstLink[] = "http://127.0.0.1/files/download.bin";

std::string g_dir;
std::string g_start_dir;
std::string g_save_path;
std::string g_listen_path;
NetSocketEx* g_listener = nullptr;
MultiTaskDown g_manager;

int g_explorer_calls = 0;
std::string g_explorer_path;  // the file Explorer was asked to show
int g_boxes = 0;

HINSTANCE RecordShell(HWND, LPCSTR, LPCSTR file, LPCSTR parameters, LPCSTR, int) {
  ++g_explorer_calls;
  LPCSTR path = WpExplorerSelectPath(file, parameters);
  g_explorer_path = path != nullptr ? path : "";
  return WpShellExecuteDone();
}

int CountBox(HWND, LPCWSTR, LPCWSTR, UINT) {
  ++g_boxes;
  return IDOK;
}

// Rows of the running table whose link is g_row_url, counted by RowCallback.
std::string g_row_url;
int g_rows = 0;

int RowCallback(void*, int count, char** values, char**) {
  if (count >= 5 && values[4] != nullptr && g_row_url == values[4]) ++g_rows;
  return 0;
}

int RunningRows(const std::string& url) {
  g_row_url = url;
  g_rows = 0;
  tarnel_reader::RunningTable().Queue(RowCallback);
  return g_rows;
}

int g_done_rows = 0;

// Empties the finished table for the next run, over the engine's own
// connection (which stays open, so the file is kept).
void RemoveFinishedRows() {
  auto path = tarnel_fuzz::Terminated(g_save_path);
  tarnel_reader::FinishedTable().RemoveSavePath(path.data());
}

int DoneCallback(void*, int, char**, char**) {
  ++g_done_rows;
  return 0;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Where a header read stops, and whether it ran out of room first.
struct HeadSplit {
  size_t consumed;
  bool too_long;
};

// Where ReadHeaderHTTP stops: at its CR LF CR LF from position 4 on, at
// the end of the input, or after 4095 bytes without one.
HeadSplit SplitTaskHeader(const std::string& answer) {
  const size_t limit = static_cast<size_t>(tarnel_reader::kHeadLimit);
  for (size_t i = 0; i < limit; ++i) {
    if (i == answer.size()) return {i, false};
    if (i >= 4 && answer.compare(i - 3, 4, "\r\n\r\n") == 0) return {i + 1, false};
  }
  return {limit, true};
}

// Where one head read of a start (or a probe) stops, from offset begin: at
// its first empty line (CR LF or LF), at the end of the input, or at the
// walk's limit.
HeadSplit SplitOneHead(const std::string& answer, size_t begin) {
  std::string head;
  while (head.size() < tarnel_reader::kHeadReadLimit) {
    if (begin + head.size() == answer.size()) return {begin + head.size(), false};
    head.push_back(answer[begin + head.size()]);
    if (tarnel_reader::EndsHead(head)) return {begin + head.size(), false};
  }
  return {begin + head.size(), true};
}

// A hop's answer as the walk reads it: its interim heads (1xx but 101, well
// formed, at most kMaxInterimAnswers of them), then the final head.
struct HopSplit {
  size_t final_begin;  // where the final head starts
  size_t consumed;     // where it ends
  bool too_long;       // the final head ran to the limit without its empty line
  int interim;         // interim heads skipped
};

HopSplit SplitHead(const std::string& answer) {
  HopSplit hop{0, 0, false, 0};
  for (;;) {
    HeadSplit one = SplitOneHead(answer, hop.final_begin);
    hop.consumed = one.consumed;
    hop.too_long = one.too_long;
    const std::string head = answer.substr(hop.final_begin, one.consumed - hop.final_begin);
    if (one.too_long || !tarnel_reader::EndsHead(head)) return hop;
    const tarnel_reader::HeadFacts facts = tarnel_reader::ReadHeadFacts(head);
    if (!tarnel_reader::IsInterim(facts.status) || facts.malformed || facts.too_long) return hop;
    if (++hop.interim > tarnel_reader::kMaxInterimAnswers) return hop;
    hop.final_begin = one.consumed;
  }
}

// One hop's server: the far end of the engine's connection, served by a
// thread until the engine closes its end.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string answer, std::string expected_request = "")
      : answer_(std::move(answer)), expected_request_(std::move(expected_request)) {}
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer() { Join(); }

  // The engine's end, owned by the caller (the engine, once a record holds it).
  NetSocketEx* Connect() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, g_listen_path.c_str(), g_listen_path.size() + 1);
    FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0);
    NetSocketEx* sock = new NetSocketEx;
    FUZZ_CHECK(g_listener->Accept(*sock, nullptr, nullptr));
    // The engine's connections wait GetNetTimeout() at most.
    WpSetSocketTimeout(sock->GetSocketHandle(), SO_RCVTIMEO, GetNetTimeout());
    WpSetSocketTimeout(sock->GetSocketHandle(), SO_SNDTIMEO, GetNetTimeout());
    FUZZ_CHECK(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0);
    fd_ = fd;
    // Room for the longest input, so that a thread is rarely needed.
    int room = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    if (answer_.empty()) Shut();
    while (!shut_ && Send()) {
    }
    if (!shut_) thread_ = std::thread([this] { Serve(); });
    return sock;
  }

  // Waits until the engine has closed its end; then the request is whole.
  void Join() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (fd_ >= 0) {
      Serve();
    }
  }

  const std::string& request() const { return request_; }
  const std::string& answer() const { return answer_; }
  // The request the engine should have sent for this hop's link.
  const std::string& expected_request() const { return expected_request_; }

 private:
  void Shut() {
    shutdown(fd_, SHUT_WR);
    shut_ = true;
  }

  // Sends what the socket takes of the rest of the answer; false once it
  // takes no more for now.
  bool Send() {
    ssize_t n = send(fd_, answer_.data() + sent_, answer_.size() - sent_, MSG_NOSIGNAL);
    if (n > 0) sent_ += static_cast<size_t>(n);
    // The engine may close before taking the whole answer (a redirect).
    if (sent_ == answer_.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) Shut();
    return n > 0;
  }

  // Sends the rest of the answer and reads the request until the engine
  // closes its end.
  void Serve() {
    char sink[4096];
    for (;;) {
      pollfd p{fd_, static_cast<short>(POLLIN | (shut_ ? 0 : POLLOUT)), 0};
      if (poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(fd_, sink, sizeof(sink), 0);
        if (n == 0) break;  // the engine closed its end
        if (n > 0) {
          request_.append(sink, static_cast<size_t>(n));
        } else if (errno != EAGAIN && errno != EINTR) {
          break;
        }
      }
      if (!shut_ && (p.revents & POLLOUT)) Send();
    }
    close(fd_);
    fd_ = -1;
  }

  std::string answer_;
  std::string expected_request_;
  std::string request_;
  int fd_ = -1;
  size_t sent_ = 0;
  bool shut_ = false;
  std::thread thread_;
};

using tarnel_parser::Text;

// The request as the engine builds it for a hop without credentials: a link
// with a userinfo adds its "Authorization: Basic" line behind the Host line.
std::string WithoutAuthorization(const std::string& request) {
  size_t at = request.find("\r\nAuthorization: Basic ");
  if (at == std::string::npos) return request;
  size_t end = request.find("\r\n", at + 2);
  return end == std::string::npos ? request : request.substr(0, at) + request.substr(end);
}

std::string ExpectedRequest(const ParseUrlObj& link) {
  Text expected(Access::Request(g_manager, link.host, link.port, link.path));
  FUZZ_CHECK(expected != nullptr);
  return expected.get();
}

void RemoveDir() {
  delete g_listener;
  g_listener = nullptr;
  std::error_code ignored;
  std::filesystem::current_path("/", ignored);
  std::filesystem::remove_all(g_dir, ignored);
}

// Waits until the task's connection has something to read (or has ended),
// as the reader job waits before it gives a turn.
void WaitForBytes(TASK_INFO* info) {
  WSAPOLLFD p{static_cast<NetSocketEx*>(info->conn)->GetSocketHandle(), POLLIN, 0};
  WSAPoll(&p, 1, static_cast<INT>(GetNetTimeout()));
}

// The running task: turns as the reader job gives them, under the turns'
// lock. Every turn but the last reads at least one byte.
void RunTurns(size_t body_size) {
  for (size_t turn = 0; Access::At(g_manager, 0) != nullptr; ++turn) {
    FUZZ_CHECK(turn <= body_size + 2);
    WaitForBytes(Access::At(g_manager, 0));
    tarnel_reader::ScopedCs lock(Access::Lock());
    TASK_INFO* info = Access::At(g_manager, 0);
    FUZZ_CHECK(MultiTaskDown::ReadDataHTTP(info, &g_manager, 0));
  }
}

void RunOnce(const std::string& input) {
  // Each hop's server answers what the previous hops' heads left of the
  // input; only plain HTTP goes over the scripted connections.
  std::vector<std::unique_ptr<ScriptedServer>> servers;
  std::string answer = input;
  tarnel_reader::WalkOptions options;
  options.connect = [&](const tarnel_reader::Transport& transport,
                        const ParseUrlObj& hop) -> void* {
    if (transport.kind() != tarnel_reader::TaskKind::kHttp) return nullptr;
    if (!servers.empty()) answer.erase(0, SplitHead(servers.back()->answer()).consumed);
    servers.push_back(std::make_unique<ScriptedServer>(answer, ExpectedRequest(hop)));
    return servers.back()->Connect();
  };
  const int slot = Access::Start(g_manager, kFirstLink, g_save_path.c_str(), options);
  if (slot < 0) {
    for (auto& server : servers) {
      server->Join();
      FUZZ_CHECK(WithoutAuthorization(server->request()) == server->expected_request());
    }
    // A refused start leaves no file, or an empty one for a refused status.
    FUZZ_CHECK(ReadWholeFile(g_save_path).empty());
    return;
  }
  FUZZ_CHECK(slot == 0 && !servers.empty());
  TASK_INFO* info = Access::At(g_manager, 0);
  FUZZ_CHECK(info != nullptr && info->header_read == 1 && info->file != nullptr);
  const std::string current = info->url;
  const std::string file_name = info->file_name;
  const ScriptedServer& last = *servers.back();
  const HopSplit head = SplitHead(last.answer());
  FUZZ_CHECK(!head.too_long && head.interim <= tarnel_reader::kMaxInterimAnswers);
  const std::string final_head =
      last.answer().substr(head.final_begin, head.consumed - head.final_begin);
  const std::string body = last.answer().substr(head.consumed);

  const int explorer_before = g_explorer_calls;
  RunTurns(body.size());
  for (auto& server : servers) {
    server->Join();  // the task's end closed the last connection
    FUZZ_CHECK(WithoutAuthorization(server->request()) == server->expected_request());
  }

  // The task ends as the last head frames its body: a length completes once
  // that many bytes came (and fails at the server's close before), chunks at
  // the last chunk (and fail when cut or malformed), anything else at the
  // server's close, which the scripted server makes after its answer; a
  // transfer-coded body (gzip inside, say) fails when its coding is cut or
  // damaged, and the file holds what its decoding gave.
  std::string expected = body;
  bool complete = true;
  const tarnel_reader::HeadFacts facts = tarnel_reader::ReadHeadFacts(final_head);
  // A start goes on only with a final head the parser took whole.
  FUZZ_CHECK(!facts.too_long && !tarnel_reader::IsInterim(facts.status));
  switch (tarnel_reader::FramingOf(facts)) {
    case tarnel_reader::BodyFraming::kNone:
      expected.clear();
      break;
    case tarnel_reader::BodyFraming::kLength:
      complete = body.size() >= facts.length;
      if (complete) expected = body.substr(0, static_cast<size_t>(facts.length));
      break;
    case tarnel_reader::BodyFraming::kChunked:
    case tarnel_reader::BodyFraming::kUntilClose: {
      // Transfer codings undone (the start refuses those that cannot be),
      // up to the last chunk or the server's close.
      if (facts.transfer_encoding.empty()) break;
      TransferDecoder decoder;
      FUZZ_CHECK(decoder.Init(facts.transfer_encoding));
      FUZZ_CHECK(decoder.chunked() ==
                 (tarnel_reader::FramingOf(facts) == tarnel_reader::BodyFraming::kChunked));
      std::string encoded = body;
      expected.clear();
      TransferDecoder::Result result =
          decoder.Feed(encoded.empty() ? nullptr : &encoded[0], encoded.size(),
                       [&expected](const char* data, size_t length) {
                         expected.append(data, length);
                         return true;
                       });
      if (result == TransferDecoder::Result::kMore) result = decoder.Finish();
      complete = result == TransferDecoder::Result::kDone;
      break;
    }
  }
  const std::string file = ReadWholeFile(g_save_path);
  FUZZ_CHECK(file == expected);
  if (complete) {
    FUZZ_CHECK(RunningRows(current) == 0);
    FUZZ_CHECK(g_explorer_calls == explorer_before + 1);
    FUZZ_CHECK(g_explorer_path == g_save_path);
    g_done_rows = 0;
    tarnel_reader::FinishedTable().Queue(DoneCallback);
    FUZZ_CHECK(g_done_rows == 1);
    RemoveFinishedRows();
  } else {
    FUZZ_CHECK(RunningRows(current) == 1);
    FUZZ_CHECK(g_explorer_calls == explorer_before);
    std::vector<char> name_copy(file_name.begin(), file_name.end());
    name_copy.push_back('\0');
    auto url_copy = tarnel_fuzz::Terminated(current);
    tarnel_reader::RunningTable().RemoveTask(name_copy.data(), url_copy.data());
  }
}

// The same answer to a task published before its header was read, as
// ReadHeaderHTTP takes it: the header is consumed and discarded (the task is
// given up when it does not end), then the turns take the rest as body.
void RunHeaderOnce(const std::string& input) {
  ScriptedServer server(input);
  NetSocketEx* sock = server.Connect();
  tarnel_reader::TaskRecord info(tarnel_reader::NewTaskRecord(
      tarnel_reader::TaskKind::kHttp, "127.0.0.1", "files/download.bin", g_save_path.c_str()));
  FUZZ_CHECK(info != nullptr);
  info->conn = sock;
  info->file = fopen(g_save_path.c_str(), "wb");
  info->file_name = tarnel_reader::NewCutTaskText("download.bin", 256);
  info->url = tarnel_reader::NewTaskText(kFirstLink, 65535);
  FUZZ_CHECK(info->file != nullptr && info->file_name != nullptr && info->url != nullptr);
  TASK_INFO* task = info.get();
  FUZZ_CHECK(Access::Place(g_manager, info.release()));

  const HeadSplit head = SplitTaskHeader(input);
  const bool ended =
      !head.too_long && head.consumed >= 5 && input.compare(head.consumed - 4, 4, "\r\n\r\n") == 0;
  {
    tarnel_reader::ScopedCs lock(Access::Lock());
    FUZZ_CHECK(MultiTaskDown::ReadHeaderHTTP(task, &g_manager, 0));
    if (!ended) {
      FUZZ_CHECK(Access::At(g_manager, 0) == nullptr);  // given up
    } else {
      FUZZ_CHECK(Access::At(g_manager, 0) == task && task->header_read == 1);
      FUZZ_CHECK(!MultiTaskDown::ReadHeaderHTTP(task, &g_manager, 0));  // read before
    }
  }
  if (ended) RunTurns(input.size());  // no length: the body ends at the server's close
  server.Join();
  FUZZ_CHECK(server.request().empty());
  if (ended) FUZZ_CHECK(ReadWholeFile(g_save_path) == input.substr(head.consumed));
  // Without a length the body ends at the server's close: the task completed.
  RemoveFinishedRows();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Database files go to the current directory: a folder of this run's own,
  // on memory when the machine has one, so each run's writes cost little.
  std::error_code error;
  std::filesystem::path base = "/dev/shm";
  if (!std::filesystem::is_directory(base, error)) base = std::filesystem::temp_directory_path();
  static tarnel_test::ScratchDir scratch;
  if (!scratch.Make("engine-fuzz", base)) std::abort();
  g_dir = scratch.path();
  g_save_path = g_dir + "/download.bin";
  g_listen_path = g_dir + "/server.sock";
  g_start_dir = std::filesystem::current_path().string();
  // Opened in the folder, the running table stays there.
  std::filesystem::current_path(g_dir);
  tarnel_reader::ReopenRunningTable(nullptr);
  tarnel_reader::RunningTable().Create();
  std::filesystem::current_path(g_start_dir);

  g_listener = tarnel_fuzz::ListenLocally(g_listen_path, 16);
  std::atexit(RemoveDir);

  SetNetTimeoutForTesting(2000);
  WpSetShellExecuteHandler(RecordShell);
  WpSetMessageBoxHandler(CountBox);
  // No list window: the turns' list calls go nowhere.
  UiInterface::InitDownloadHwnd(nullptr);
  UiInterface::StopShowDone();
  UiInterface::StartShowDown();
  Access::Initialize(g_manager);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The finished table of a completed task is made in the current directory.
  // libFuzzer's own paths are relative to the start directory, so each run
  // goes back to it (a crash report needs an absolute -artifact_prefix).
  FUZZ_CHECK(chdir(g_dir.c_str()) == 0);
  const std::string input(reinterpret_cast<const char*>(data), size);
  RunOnce(input);
  std::remove(g_save_path.c_str());
  RunHeaderOnce(input);
  std::remove(g_save_path.c_str());
  FUZZ_CHECK(chdir(g_start_dir.c_str()) == 0);
  FUZZ_CHECK(g_boxes == 0);
  FUZZ_CHECK(Access::At(g_manager, 0) == nullptr);
  return 0;
}
