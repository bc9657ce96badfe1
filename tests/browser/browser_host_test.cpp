// The browser host: its framing, the caller and cookie rules and the link
// checks as tables, and the real program run as a browser runs it, handing
// over to a window's socket that the test listens on.
#include "browser_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "browser_host_config.h"
#include "host_manifests.h"
#include "scratch_dir.h"

// Tests the browser host at two levels. The table tests call its functions directly, from framing
// through the rules for callers, cookies and links to the task line a window receives. The program
// tests spawn the built host through RunHost, feed it framed messages on a pipe and read its
// framed answers, while FakeWindow plays the desktop window on a socket in a scratch folder. The
// host learns the socket's path from TARNEL_DESKTOP_INSTANCE, so a FakeWindow has to listen before
// RunHost starts. The last test installs and removes manifests under a scratch home.
extern char** environ;

namespace {

using browser_host::FrameStatus;
using nlohmann::json;

// Copies the number as it lies in memory, so the four bytes follow the machine's byte order, as
// the framing does. On a little-endian machine LengthOf(2) gives the bytes 2, 0, 0, 0.
std::string LengthOf(uint32_t length) {
  std::string bytes(4, '\0');
  memcpy(&bytes[0], &length, 4);
  return bytes;
}

// The limit is inclusive: 1048576 bytes pass and 1048577 do not. The two rows that are too large
// carry 16 bytes or none after their length and still expect kTooLarge, not kShort, so the length
// has to be judged before the body is read. An end before the first byte is kEnd; an end inside
// the length or the body is kShort.
TEST(BrowserHostFraming, ReadsWholeMessagesAndRefusesTheRest) {
  struct Case {
    const char* what;
    std::string input;
    FrameStatus status;
    std::string message;
  } cases[] = {
      {"one message", LengthOf(2) + "{}", FrameStatus::kMessage, "{}"},
      {"an empty message", LengthOf(0), FrameStatus::kMessage, ""},
      {"nothing at all", "", FrameStatus::kEnd, ""},
      {"a length cut short", std::string("\x02\x00", 2), FrameStatus::kShort, ""},
      {"a message cut short", LengthOf(10) + "{\"kin", FrameStatus::kShort, ""},
      {"exactly 1 MiB", LengthOf(1024 * 1024) + std::string(1024 * 1024, ' '),
       FrameStatus::kMessage, std::string(1024 * 1024, ' ')},
      {"a byte over 1 MiB", LengthOf(1024 * 1024 + 1) + std::string(16, ' '),
       FrameStatus::kTooLarge, ""},
      {"the largest length", LengthOf(0xffffffffu), FrameStatus::kTooLarge, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FILE* in = fmemopen(const_cast<char*>(c.input.data()), c.input.size(), "r");
    // fmemopen may refuse a buffer of size zero, so the empty input is read from /dev/null, which
    // ends at once.
    if (c.input.empty()) {
      in = fopen("/dev/null", "r");
    }
    ASSERT_NE(in, nullptr);
    std::string message;
    EXPECT_EQ(browser_host::ReadFrame(in, &message), c.status);
    if (c.status == FrameStatus::kMessage) {
      EXPECT_EQ(message, c.message);
    }
    fclose(in);
  }
}

TEST(BrowserHostFraming, FramesInTheMachinesOrder) {
  std::string framed = browser_host::Frame("{\"ok\":true}");
  EXPECT_EQ(framed, LengthOf(11) + "{\"ok\":true}");
}

// Every row expects an exact refusal text, so none can pass merely because the program path does
// not exist. One bad link refuses the whole batch, even when the link before it is good.
TEST(BrowserHostMessages, RefusesWhatIsNotAKnownMessage) {
  struct Case {
    const char* what;
    std::string message;
    std::string error;
  } cases[] = {
      {"bad UTF-8", "{\"kind\":\"download\",\"url\":\"http://a.test/\xff\"}",
       "the message is not a JSON object in UTF-8"},
      {"a cut UTF-8 sequence", "{\"kind\":\"ping\",\"x\":\"\xc3\"}",
       "the message is not a JSON object in UTF-8"},
      {"not JSON", "kind=ping", "the message is not a JSON object in UTF-8"},
      {"not an object", "[\"ping\"]", "the message is not a JSON object in UTF-8"},
      {"an unknown kind", "{\"kind\":\"run\",\"command\":\"rm -rf /\"}", "unknown message kind"},
      {"no kind", "{\"url\":\"http://a.test/\"}", "unknown message kind"},
      {"an empty batch", "{\"kind\":\"batch\",\"items\":[]}", "the batch holds no links"},
      {"a file link", "{\"kind\":\"download\",\"url\":\"file:///etc/passwd\"}",
       "only http and https links are taken"},
      {"a batch with one bad link",
       "{\"kind\":\"batch\",\"items\":[{\"url\":\"http://a.test/1\"},{\"url\":\"ftp://a.test/\"}]}",
       "only http and https links are taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json answer = json::parse(browser_host::Answer(c.message, "/nonexistent/tarnel-desktop"));
    // The default is true, so an answer that lacks ok fails here instead of passing as a refusal.
    EXPECT_EQ(answer.value("ok", true), false);
    EXPECT_EQ(answer.value("error", ""), c.error);
  }
}

TEST(BrowserHostMessages, EchoesTheMessagesId) {
  json answer =
      json::parse(browser_host::Answer("{\"kind\":\"nothing\",\"id\":7}", "/nonexistent"));
  EXPECT_EQ(answer["id"], 7);
}

// The two lists are matched against different argument shapes. A Chromium origin comes as the
// first argument after the program and has to match whole, slash included. A Firefox add-on id
// counts only after the manifest's path, so the right id standing alone is refused.
TEST(BrowserHostCallers, TakesOnlyTheOriginsAndAddOnsItsManifestNames) {
  browser_host::Callers allowed{{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
                                {"browser@tarnel.invalid"}};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool allowed;
  } cases[] = {
      {"the extension's origin",
       {"host", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
       true},
      {"another extension",
       {"host", "chrome-extension://pppppppppppppppppppppppppppppppp/"},
       false},
      {"the origin without its slash",
       {"host", "chrome-extension://abcdefghijklmnopabcdefghijklmnop"},
       false},
      {"a web page's origin", {"host", "https://abcdefghijklmnopabcdefghijklmnop/"}, false},
      {"the add-on, from Firefox",
       {"host", "/home/u/.mozilla/native-messaging-hosts/org.tarnel.browser_host.json",
        "browser@tarnel.invalid"},
       true},
      {"another add-on",
       {"host", "/home/u/.mozilla/native-messaging-hosts/x.json", "evil@example.invalid"},
       false},
      {"the add-on's id alone", {"host", "browser@tarnel.invalid"}, false},
      {"no arguments", {"host"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(browser_host::CallerAllowed(c.args, allowed), c.allowed);
  }
}

TEST(BrowserHostCookies, GoesOnlyToTheHostsItsDomainMatches) {
  struct Case {
    const char* host;
    const char* domain;
    bool host_only;
    bool sent;
  } cases[] = {
      {"files.example.test", "files.example.test", true, true},
      {"FILES.example.test", "files.EXAMPLE.test", true, true},
      {"cdn.files.example.test", "files.example.test", true, false},
      {"files.example.test", ".example.test", false, true},
      {"example.test", ".example.test", false, true},
      {"a.b.example.test", "example.test", false, true},
      {"badexample.test", "example.test", false, false},
      {"example.test.evil.test", "example.test", false, false},
      {"example.test", "files.example.test", false, false},
      {"anything.test", "test", false, false},
      {"127.0.0.1", "127.0.0.1", true, true},
      {"10.0.0.1", "0.0.1", false, false},
      {"1.2.3.4", "2.3.4", false, false},
      {"files.example.test", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.domain);
    EXPECT_EQ(browser_host::DomainMatches(c.host, c.domain, c.host_only), c.sent);
  }
}

TEST(BrowserHostLinks, TakesWebLinksAndOtherToolsWrappedOnes) {
  struct Case {
    const char* what;
    std::string given;
    bool taken;
    std::string link;
    std::string host;
  } cases[] = {
      {"http", "http://files.example.test/a.iso", true, "http://files.example.test/a.iso",
       "files.example.test"},
      {"https with a port", "HTTPS://Files.Example.test:8443/a?b=c", true,
       "HTTPS://Files.Example.test:8443/a?b=c", "files.example.test"},
      {"wrapped http", "thunder://" + tarnel_test::Base64("AAhttp://w.example.test/f.binZZ"), true,
       "http://w.example.test/f.bin", "w.example.test"},
      {"wrapped ftp", "thunder://" + tarnel_test::Base64("AAftp://w.example.test/fZZ"), false, "",
       ""},
      {"ftp", "ftp://files.example.test/a", false, "", ""},
      {"javascript", "javascript:alert(1)", false, "", ""},
      {"data", "data:text/plain,hello", false, "", ""},
      {"no host", "http:///a", false, "", ""},
      {"a line break", "http://a.test/x\nrm -rf ~", false, "", ""},
      {"a space", "http://a.test/x y", false, "", ""},
      {"empty", "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    browser_host::WebLink link;
    std::string why;
    ASSERT_EQ(browser_host::ParseWebLink(c.given, &link, &why), c.taken) << why;
    if (!c.taken) continue;
    EXPECT_EQ(link.link, c.link);
    EXPECT_EQ(link.host, c.host);
  }
}

// Two of the seven cookies survive. The path /dl of own covers /dl/a.iso, but /dlx of deeper does
// not; other and www fail on the host; bad and semi hold a line break or a semicolon, which would
// break out of their place in a Cookie header. The raw string leaves the escapes to the JSON
// parser, so the parsed value holds a real line break.
TEST(BrowserHostTasks, KeepsOnlyTheFieldsThatPassTheirChecks) {
  json message = json::parse(R"({
    "kind": "download",
    "url": "https://files.example.test/dl/a.iso",
    "referrer": "https://www.example.test/page",
    "filename": "/home/u/Downloads/../../.bashrc",
    "mime": "application/x-iso9660-image",
    "size": 4096,
    "userAgent": "Mozilla/5.0 Test",
    "cookies": [
      {"name": "session", "value": "s1", "domain": ".example.test", "hostOnly": false, "path": "/"},
      {"name": "own", "value": "o1", "domain": "files.example.test", "hostOnly": true, "path": "/dl"},
      {"name": "other", "value": "x", "domain": "other.test", "hostOnly": false, "path": "/"},
      {"name": "deeper", "value": "x", "domain": "files.example.test", "hostOnly": true, "path": "/dlx"},
      {"name": "www", "value": "x", "domain": "www.example.test", "hostOnly": true, "path": "/"},
      {"name": "bad", "value": "a\r\nX-Injected: 1", "domain": ".example.test", "path": "/"},
      {"name": "semi", "value": "a; b=c", "domain": ".example.test", "path": "/"}
    ]
  })");
  std::vector<browser_host::Task> tasks;
  std::string why;
  ASSERT_TRUE(browser_host::TasksOfMessage(message, &tasks, &why)) << why;
  ASSERT_EQ(tasks.size(), 1u);
  const browser_host::Task& task = tasks[0];
  EXPECT_EQ(task.link, "https://files.example.test/dl/a.iso");
  EXPECT_EQ(task.referer, "https://www.example.test/page");
  EXPECT_EQ(task.cookie, "session=s1; own=o1");
  EXPECT_EQ(task.file_name, "bashrc");  // a plain name, no leading dot
  EXPECT_EQ(task.mime, "application/x-iso9660-image");
  EXPECT_EQ(task.size, 4096);
  EXPECT_EQ(task.user_agent, "Mozilla/5.0 Test");
}

TEST(BrowserHostTasks, DropsFieldsThatAreNotWhatTheySay) {
  // The raw string needs its json delimiter: the text holds a closing parenthesis followed by a
  // quote, after alert(1, and that pair would end a string opened without one.
  json message = json::parse(R"json({
    "kind": "download",
    "url": "http://files.example.test/a",
    "referrer": "javascript:alert(1)",
    "userAgent": "Agent\r\nX-Injected: 1",
    "mime": "text/html\r\n",
    "size": -5,
    "cookies": [{"name": "tls", "value": "x", "domain": "files.example.test", "hostOnly": true,
                 "path": "/", "secure": true}]
  })json");
  std::vector<browser_host::Task> tasks;
  std::string why;
  ASSERT_TRUE(browser_host::TasksOfMessage(message, &tasks, &why)) << why;
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].referer, "");
  EXPECT_EQ(tasks[0].user_agent, "");
  EXPECT_EQ(tasks[0].mime, "");
  EXPECT_EQ(tasks[0].size, -1);
  EXPECT_EQ(tasks[0].cookie, "");  // a secure cookie never goes over http
}

// The page and agent of the batch are defaults for its items. The first item names no referrer and
// takes the batch's; the second keeps its own.
TEST(BrowserHostTasks, ABatchSharesItsPageAndAgent) {
  json message = json::parse(R"({
    "kind": "batch", "referrer": "http://www.example.test/list", "userAgent": "UA",
    "items": [{"url": "http://a.example.test/1"}, {"url": "http://b.example.test/2",
               "referrer": "http://b.example.test/"}]
  })");
  std::vector<browser_host::Task> tasks;
  std::string why;
  ASSERT_TRUE(browser_host::TasksOfMessage(message, &tasks, &why)) << why;
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].referer, "http://www.example.test/list");
  EXPECT_EQ(tasks[1].referer, "http://b.example.test/");
  EXPECT_EQ(tasks[0].user_agent, "UA");
  EXPECT_EQ(tasks[1].user_agent, "UA");
}

// A hand-over is divided by line breaks, so one inside a field must travel as a JSON escape. The
// file name here holds a line break, yet the task line has none, and parsing gives the name back
// unchanged.
TEST(BrowserHostTasks, ATaskLineIsOneLineOfJson) {
  browser_host::Task task;
  task.link = "http://a.test/x";
  task.file_name = "two\nlines";
  std::string line = browser_host::TaskLine(task);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  ASSERT_EQ(line.rfind(browser_host::kTaskMarker, 0), 0u);
  json parsed = json::parse(line.substr(strlen(browser_host::kTaskMarker)));
  EXPECT_EQ(parsed["link"], "http://a.test/x");
  EXPECT_EQ(parsed["file_name"], "two\nlines");
}

// A window's socket of the test's own: takes one connection, reads until
// the empty line that ends a hand-over, answers with answer.
class FakeWindow {
 public:
  // Once this returns true the kernel queues connections, so the host can connect before Serve has
  // reached accept. The path needs room for its ending zero byte, hence one exactly as long as
  // sun_path is refused too.
  bool Listen(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
           listen(fd_, 4) == 0;
  }
  // Answers the hand-overs, one connection each, skipping connections that
  // send nothing (a ping's probe).
  void Serve(std::string answer, int handovers) {
    // The thread has its own copies of answer and handovers but writes received_ through this. No
    // lock guards received_, so it may be read only after the thread has been joined.
    thread_ = std::thread([this, answer, handovers] {
      int served = 0;
      while (served < handovers) {
        int peer = accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut the socket down, which is how a thread still
        // waiting for hand-overs comes to its end.
        if (peer < 0) return;
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = read(peer, buffer, sizeof(buffer))) > 0) {
          got.append(buffer, static_cast<size_t>(n));
          // Looks at all the text gathered so far, so the two line breaks are found even when they
          // arrive in different reads.
          if (got.size() >= 2 && got.compare(got.size() - 2, 2, "\n\n") == 0) break;
        }
        if (!got.empty()) {
          received_ += got;
          if (write(peer, answer.data(), answer.size()) < 0) {
          }
          ++served;
        }
        close(peer);
      }
    });
  }
  // Waits until the promised number of hand-overs has been served; without a call to Serve it
  // returns an empty text at once. The join is what makes it right to read received_ without a
  // lock.
  std::string Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  // The order matters: shutdown wakes a thread blocked in accept, join waits for its end, and only
  // then is the descriptor closed. Closing it first could give its number to another file while
  // the thread still uses it.
  ~FakeWindow() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string received_;
};

// The host run as a browser runs it: the caller's origin as its argument,
// messages on its standard input. Returns its answers.
std::vector<json> RunHost(const std::vector<std::string>& args, const std::string& input,
                          const std::vector<std::string>& env) {
  // A host that ends early leaves the rest of the input unread.
  signal(SIGPIPE, SIG_IGN);
  int to_host[2], from_host[2];
  // Close-on-exec keeps these four ends out of the host, which gets only the copies made as
  // descriptors 0 and 1. If it inherited to_host[1], it would hold its own input open and never
  // see it end.
  if (pipe2(to_host, O_CLOEXEC) != 0 || pipe2(from_host, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_host[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_host[1], 1);
  std::vector<std::string> all_args = {TARNEL_BROWSER_HOST_PATH};
  all_args.insert(all_args.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv and envp point into the strings of all_args and environment, so neither vector may change
  // until posix_spawn has returned.
  for (std::string& arg : all_args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  // The test's own variables go before the inherited ones: when a name appears twice, glibc's
  // getenv finds the first.
  std::vector<std::string> environment(env);
  for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  pid_t pid = 0;
  int spawned =
      posix_spawn(&pid, TARNEL_BROWSER_HOST_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held from_host[1], the read loop below would never see the end of the host's
  // answers.
  close(to_host[0]);
  close(from_host[1]);
  std::vector<json> answers;
  if (spawned == 0) {
    // A pipe holds only a limited amount. If one thread wrote all the input before reading, it
    // could block here while the host is blocked on answers that nobody reads.
    std::thread writer([&] {
      size_t done = 0;
      while (done < input.size()) {
        ssize_t n = write(to_host[1], input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(to_host[1]);
    });
    FILE* out = fdopen(from_host[0], "r");
    std::string message;
    while (browser_host::ReadFrame(out, &message) == FrameStatus::kMessage)
      answers.push_back(json::parse(message));
    fclose(out);
    // The thread uses input and to_host by reference, so it has to end before this function
    // returns.
    writer.join();
    int status = 0;
    waitpid(pid, &status, 0);
  } else {
    close(to_host[1]);
    close(from_host[0]);
  }
  return answers;
}

std::string Origin() {
  return "chrome-extension://" + std::string(TARNEL_CHROMIUM_EXTENSION_ID) + "/";
}

TEST(BrowserHostProgram, HandsADownloadToTheWindowAndAnswersOnceItTookIt) {
  tarnel_test::ScratchDir dir;
  ASSERT_TRUE(dir.Make("browser-host"));
  const std::string socket_path = dir.path() + "/window";
  FakeWindow window;
  ASSERT_TRUE(window.Listen(socket_path));
  // One hand-over, though two messages are sent: the ping only probes the socket without sending
  // anything, and Serve does not count such a connection.
  window.Serve("ok\n", 1);
  json download{
      {"kind", "download"},
      {"id", 1},
      {"url", "http://127.0.0.1:9/f.bin"},
      {"referrer", "http://127.0.0.1:9/page"},
      {"userAgent", "Test Agent"},
      {"cookies", {{{"name", "s"}, {"value", "1"}, {"domain", "127.0.0.1"}, {"hostOnly", true}}}}};
  std::string input =
      browser_host::Frame(R"({"kind":"ping","id":0})") + browser_host::Frame(download.dump());
  // The program path leads nowhere, so an ok for the download can come only from the window at the
  // socket.
  std::vector<json> answers = RunHost({Origin()}, input,
                                      {"TARNEL_DESKTOP_INSTANCE=" + socket_path,
                                       "TARNEL_DESKTOP_PROGRAM=/nonexistent/tarnel-desktop"});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["ok"], true);
  EXPECT_EQ(answers[0]["window"], true);
  EXPECT_FALSE(answers[0].value("version", "").empty());
  EXPECT_EQ(answers[1]["ok"], true) << answers[1].dump();
  EXPECT_EQ(answers[1]["id"], 1);
  std::string got = window.Received();
  ASSERT_EQ(got.rfind(browser_host::kTaskMarker, 0), 0u) << got;
  json task = json::parse(got.substr(strlen(browser_host::kTaskMarker),
                                     got.find('\n') - strlen(browser_host::kTaskMarker)));
  EXPECT_EQ(task["link"], "http://127.0.0.1:9/f.bin");
  EXPECT_EQ(task["referer"], "http://127.0.0.1:9/page");
  EXPECT_EQ(task["user_agent"], "Test Agent");
  EXPECT_EQ(task["cookie"], "s=1");
}

TEST(BrowserHostProgram, PassesTheWindowsRefusalOn) {
  tarnel_test::ScratchDir dir;
  ASSERT_TRUE(dir.Make("browser-host"));
  const std::string socket_path = dir.path() + "/window";
  FakeWindow window;
  ASSERT_TRUE(window.Listen(socket_path));
  // The word error and the line break belong to the protocol; the host's answer carries only the
  // text between them.
  window.Serve("error the queue is closed\n", 1);
  std::vector<json> answers =
      RunHost({Origin()}, browser_host::Frame(R"({"kind":"download","url":"http://a.test/"})"),
              {"TARNEL_DESKTOP_INSTANCE=" + socket_path});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["ok"], false);
  EXPECT_EQ(answers[0]["error"], "the queue is closed");
}

// Neither the socket nor the program exists. The ping is still answered, with window false, while
// the download is refused with the reason that the program could not be started.
TEST(BrowserHostProgram, WithoutAWindowToStartTheDownloadIsRefused) {
  tarnel_test::ScratchDir dir;
  ASSERT_TRUE(dir.Make("browser-host"));
  std::vector<json> answers =
      RunHost({Origin()},
              browser_host::Frame(R"({"kind":"ping"})") +
                  browser_host::Frame(R"({"kind":"download","url":"http://a.test/"})"),
              {"TARNEL_DESKTOP_INSTANCE=" + dir.path() + "/none",
               "TARNEL_DESKTOP_PROGRAM=" + dir.path() + "/no-such-program"});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["window"], false);
  EXPECT_EQ(answers[1]["ok"], false);
  EXPECT_NE(answers[1].value("error", "").find("could not be started"), std::string::npos)
      << answers[1].dump();
}

// The origin has the right form but another id. Serve is not called, so the refusal has to come
// without any answer from the window.
TEST(BrowserHostProgram, RefusesACallerItsManifestDoesNotName) {
  tarnel_test::ScratchDir dir;
  ASSERT_TRUE(dir.Make("browser-host"));
  const std::string socket_path = dir.path() + "/window";
  FakeWindow window;
  ASSERT_TRUE(window.Listen(socket_path));
  std::vector<json> answers =
      RunHost({"chrome-extension://pppppppppppppppppppppppppppppppp/"},
              browser_host::Frame(R"({"kind":"download","url":"http://a.test/"})"),
              {"TARNEL_DESKTOP_INSTANCE=" + socket_path});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["ok"], false);
  EXPECT_NE(answers[0].value("error", "").find("not one the host's manifest names"),
            std::string::npos);
}

// The body really is 1048577 bytes long and a well-formed ping follows it, yet one answer is
// expected: the host reports the size and ends without taking another message. RunHost's writer
// may then find the pipe closed and gives up the rest.
TEST(BrowserHostProgram, EndsAtAMessageOverOneMebibyte) {
  std::vector<json> answers =
      RunHost({Origin()},
              LengthOf(1024 * 1024 + 1) + std::string(1024 * 1024 + 1, ' ') +
                  browser_host::Frame(R"({"kind":"ping"})"),
              {"TARNEL_DESKTOP_PROGRAM=/nonexistent"});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["error"], "the message is larger than 1 MiB");
}

TEST(BrowserHostManifests, InstallWritesWhereTheBrowsersAreAndUninstallRemoves) {
  tarnel_test::ScratchDir home;
  ASSERT_TRUE(home.Make("browser-home"));
  ASSERT_EQ(mkdir((home.path() + "/.config").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((home.path() + "/.config/vivaldi").c_str(), 0700), 0);
  auto places = browser_host::UserManifestPlaces(home.path(), std::string());
  auto installed = browser_host::InstallManifests(places, "/opt/tarnel/bin/tarnel-browser-host");
  ASSERT_EQ(installed.size(), places.size());
  for (size_t i = 0; i < places.size(); ++i) {
    SCOPED_TRACE(places[i].browser);
    // A manifest is expected where the place is marked always or where the browser's folder was
    // made above. For the other places done has to be false and no manifest may be found.
    bool expected = places[i].always || places[i].browser == "Vivaldi";
    EXPECT_EQ(installed[i].done, expected) << installed[i].error;
    EXPECT_EQ(browser_host::ManifestInstalled(places[i]), expected);
    if (!expected) continue;
    std::ifstream file(installed[i].path);
    json manifest = json::parse(file);
    EXPECT_EQ(manifest["name"], browser_host::kHostName);
    EXPECT_EQ(manifest["path"], "/opt/tarnel/bin/tarnel-browser-host");
    EXPECT_EQ(manifest["type"], "stdio");
    if (places[i].firefox) {
      EXPECT_EQ(manifest["allowed_extensions"][0], TARNEL_FIREFOX_ADDON_ID);
    } else {
      EXPECT_EQ(manifest["allowed_origins"][0], Origin());
    }
  }
  EXPECT_EQ(installed[0].path,
            home.path() + "/.config/chromium/NativeMessagingHosts/org.tarnel.browser_host.json");
  EXPECT_EQ(installed.back().path,
            home.path() + "/.mozilla/native-messaging-hosts/org.tarnel.browser_host.json");
  browser_host::UninstallManifests(places);
  for (const auto& place : places) EXPECT_FALSE(browser_host::ManifestInstalled(place));
}

}  // namespace
