// Debian's chromium, headless, with Tarnel's extension and host, in a
// loopback-only network: a page of the test's server sets a session cookie
// and starts a download that the server gives only with that cookie and the
// page as Referer. The extension hands it to the host, which starts the
// window (offscreen); the window downloads it with the browser's cookie,
// Referer and User-Agent, and the browser's own download is cancelled and
// erased. Then, with no host installed, the browser keeps its download.
// Exits 77 (skipped) without chromium or a network namespace.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "browser_host_config.h"
#include "host_manifests.h"
#include "loopback_network.h"
#include "test_server.h"

// Drives a real chromium through two runs and judges them by the files on disk and the requests
// the test's server recorded. Prepare lays out a run's profile, settings and, for the first run,
// the host's manifest; StartChromium then spawns the browser, loads the extension and opens the
// page. Control goes through Command, which sends one JSON message on the debugging pipe and waits
// for its answer, and WaitFor polls for what happens outside the pipe's answers. Run holds what
// these steps share. The popup's picture is taken while the browser and the window are still up.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as empty text, so callers can poll for one that is still to
// come.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Waits for condition, a tenth of a second at a time, at most limit_s
// seconds (a bound for a hung browser, not a measure of anything).
template <typename Condition>
bool WaitFor(Condition condition, int limit_s) {
  for (int i = 0; i < limit_s * 10; ++i) {
    if (condition()) return true;
    usleep(100 * 1000);
  }
  // One more look after the last sleep, so a change during that sleep still counts.
  return condition();
}

bool Fail(const std::string& why) {
  fprintf(stderr, "FAILED: %s\n", why.c_str());
  return false;
}

// The pid of the program answering at the window's socket, or 0.
pid_t WindowPid(const std::string& socket_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
  pid_t pid = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    // The kernel knows which process listens at the socket, so no message has to be sent. If the
    // connection or this call fails, pid stays 0.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) pid = peer.pid;
  }
  close(fd);
  return pid;
}

// The state of one browser run. Profile, download folders and socket lie under home, so the two
// runs do not meet. The buffer is kept here because bytes read past one answer belong to the next
// Command.
struct Run {
  fs::path home;
  fs::path browser_downloads;
  fs::path tarnel_downloads;
  std::string socket_path;
  pid_t chromium = 0;
  int to_browser = -1;  // its debugging pipe
  int from_browser = -1;
  std::string from_browser_buffer;
};

// Debian's chromium is a script that adds flags of /etc/chromium.d (an
// empty --load-extension among them); the browser itself is run instead.
std::string ChromiumProgram() {
  for (const char* path : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"})
    if (access(path, X_OK) == 0) return path;
  return "chromium";
}

// One command on chromium's debugging pipe and its answer (JSON texts ended
// by a zero byte); false with the error.
bool Command(Run* run, int id, const nlohmann::json& command, std::string* why,
             nlohmann::json* result = nullptr) {
  nlohmann::json message = command;
  message["id"] = id;
  std::string text = message.dump();
  text.push_back('\0');
  if (write(run->to_browser, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    *why = "the debugging pipe is closed";
    return false;
  }
  for (;;) {
    size_t end;
    // Reads only while the buffer holds no whole message, since one read may bring part of a
    // message or several at once.
    while ((end = run->from_browser_buffer.find('\0')) == std::string::npos) {
      char buffer[65536];
      ssize_t n = read(run->from_browser, buffer, sizeof(buffer));
      if (n <= 0) {
        *why = "chromium closed its debugging pipe";
        return false;
      }
      run->from_browser_buffer.append(buffer, static_cast<size_t>(n));
    }
    nlohmann::json answer =
        nlohmann::json::parse(run->from_browser_buffer.substr(0, end), nullptr, false);
    if (getenv("TARNEL_E2E_VERBOSE") != nullptr)
      fprintf(stderr, "pipe: %s\n",
              run->from_browser_buffer.substr(0, std::min<size_t>(end, 300)).c_str());
    // The message leaves the buffer together with its zero byte before it is judged, so that
    // passing over it moves on to the next one.
    run->from_browser_buffer.erase(0, end + 1);
    // Events carry no id and read as -1, which no command here uses. They are dropped, and so are
    // answers with another id, so a command must get its answer before the next one is sent.
    if (!answer.is_object() || answer.value("id", -1) != id) continue;
    if (answer.contains("error")) {
      *why = answer["error"].dump();
      return false;
    }
    if (result != nullptr) *result = answer["result"];
    return true;
  }
}

// A picture of the extension's popup (opened as a page) into
// SCREENSHOT_DIR/browser-popup.png, once it shows whether Tarnel answers.
bool SavePopup(Run* run, std::string* why) {
  nlohmann::json target, attached, state;
  // Opens the popup as a tab and attaches to it. With flatten, later commands for the tab go over
  // the same pipe with the sessionId beside the method.
  if (!Command(
          run, 10,
          {{"method", "Target.createTarget"},
           {"params", {{"url", "chrome-extension://" TARNEL_CHROMIUM_EXTENSION_ID "/popup.html"}}}},
          why, &target) ||
      !Command(run, 11,
               {{"method", "Target.attachToTarget"},
                {"params", {{"targetId", target["targetId"]}, {"flatten", true}}}},
               why, &attached))
    return false;
  const std::string session = attached.value("sessionId", "");
  // 10 and 11 are taken above, so every later command, each poll included, gets a fresh number
  // from 12 on.
  int id = 12;
  bool shown = WaitFor(
      [&] {
        nlohmann::json result;
        return Command(run, id++,
                       {{"sessionId", session},
                        {"method", "Runtime.evaluate"},
                        {"params", {{"expression", "document.getElementById('state').className"}}}},
                       why, &result) &&
               !result["result"].value("value", "").empty();
      },
      60);
  if (!shown) {
    *why = "the popup never showed whether Tarnel answers";
    return false;
  }
  nlohmann::json picture;
  if (!Command(run, id++,
               {{"sessionId", session},
                {"method", "Emulation.setDeviceMetricsOverride"},
                {"params",
                 {{"width", 360}, {"height", 420}, {"deviceScaleFactor", 1}, {"mobile", false}}}},
               why) ||
      !Command(run, id++,
               {{"sessionId", session},
                {"method", "Page.captureScreenshot"},
                {"params", {{"format", "png"}}}},
               why, &picture))
    return false;
  // The picture comes as base64; decoded with OpenSSL's decoder.
  const std::string encoded = picture.value("data", "");
  std::string png(encoded.size(), '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&png[0]),
                               reinterpret_cast<const unsigned char*>(encoded.data()),
                               static_cast<int>(encoded.size()));
  // Also catches -1, the decoder's result for bad input, before length is turned into an unsigned
  // size.
  if (length < 8) {
    *why = "the popup's picture is not base64";
    return false;
  }
  // EVP_DecodeBlock counts the padding as bytes.
  size_t padding = 0;
  // Base64 ends in at most two padding signs: 8 characters of which the last two are padding
  // decode to 6 counted bytes, and 4 of them are real.
  for (size_t i = encoded.size(); i > 0 && encoded[i - 1] == '=' && padding < 2; --i) ++padding;
  png.resize(static_cast<size_t>(length) - padding);
  fs::create_directories(SCREENSHOT_DIR);
  const std::string to = std::string(SCREENSHOT_DIR) + "/browser-popup.png";
  // The picture is written under a name with the process id and then renamed within the folder, so
  // a reader never finds half a picture and runs side by side do not share the unfinished file.
  const std::string aside = to + "." + std::to_string(getpid());
  Write(aside, png);
  fs::rename(aside, to);
  printf("screenshot: %s\n", to.c_str());
  return true;
}

// Returns the pid, or 0 on failure. run.chromium is set as soon as the process exists, so the
// caller can still Stop it when a later step fails and 0 is returned.
pid_t StartChromium(Run* run_given, const std::string& page) {
  Run& run = *run_given;
  std::vector<std::string> args = {
      "chromium", "--headless=new",
      // The test runs as root in CI, where chromium's own sandbox will not start.
      "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
      // The extension is loaded through the debugging pipe (fds 3 and 4):
      // this chromium no longer takes --load-extension.
      "--remote-debugging-pipe", "--enable-unsafe-extension-debugging",
      "--user-data-dir=" + (run.home / "chromium").string(), "about:blank"};
  // Built up from nothing instead of copied, because the host and the window get their environment
  // by way of chromium: they then use this run's folders and socket, not the user's.
  std::vector<std::string> env = {
      "HOME=" + run.home.string(),
      "XDG_CONFIG_HOME=" + (run.home / "config").string(),
      "XDG_DATA_HOME=" + (run.home / "data").string(),
      "XDG_CACHE_HOME=" + (run.home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (run.home / "runtime").string(),
      "TARNEL_DESKTOP_INSTANCE=" + run.socket_path,
      "QT_QPA_PLATFORM=offscreen",
      "PATH=/usr/bin:/bin",
  };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("LANG=", 0) == 0 || entry.rfind("ASAN_OPTIONS=", 0) == 0 ||
        entry.rfind("TSAN_OPTIONS=", 0) == 0 || entry.rfind("LSAN_OPTIONS=", 0) == 0 ||
        entry.rfind("UBSAN_OPTIONS=", 0) == 0)
      env.push_back(entry);
  }
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  int commands[2], answers[2];
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Chromium reads its commands from descriptor 3 and writes its answers to 4; the copies stay
  // open across exec, unlike the ends they are made from.
  posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
  posix_spawn_file_actions_adddup2(&actions, answers[1], 4);
  const std::string log = (run.home / "chromium.log").string();
  // The log is opened twice, for output and errors. O_APPEND sends each write to the end of the
  // file, so the two do not overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = 0;
  int error =
      posix_spawn(&pid, ChromiumProgram().c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the child's ends closed here, a read meets the end of the pipe once chromium is gone, and
  // Command fails instead of waiting.
  close(commands[0]);
  close(answers[1]);
  if (getenv("TARNEL_E2E_VERBOSE") != nullptr)
    fprintf(stderr, "spawned %d (error %d), pipes %d->3 %d->4\n", pid, error, commands[0],
            answers[1]);
  run.to_browser = commands[1];
  run.from_browser = answers[0];
  if (error != 0) return 0;
  run.chromium = pid;
  std::string why;
  // Each step needs the one before, and the chain stops at the first failure. The page is opened
  // last because its script starts the download at once; an extension that is not listening yet
  // would miss it.
  if (!Command(
          &run, 1,
          {{"method", "Extensions.loadUnpacked"}, {"params", {{"path", TARNEL_EXTENSION_DIR}}}},
          &why) ||
      !WaitFor(
          [&] {
            // The extension's service worker has run its script: its
            // listeners are in place (an evaluation in it comes after).
            nlohmann::json targets, attached, result;
            if (!Command(&run, 3, {{"method", "Target.getTargets"}}, &why, &targets)) return false;
            for (const auto& target : targets["targetInfos"]) {
              if (target.value("type", "") != "service_worker") continue;
              if (!Command(&run, 4,
                           {{"method", "Target.attachToTarget"},
                            {"params", {{"targetId", target["targetId"]}, {"flatten", true}}}},
                           &why, &attached))
                return false;
              // typeof gives undefined, not an error, while the function does not exist, so the
              // poll simply tries again.
              return Command(&run, 5,
                             {{"sessionId", attached.value("sessionId", "")},
                              {"method", "Runtime.evaluate"},
                              {"params", {{"expression", "typeof takeDownload"}}}},
                             &why, &result) &&
                     result["result"].value("value", "") == "function";
            }
            return false;
          },
          60) ||
      !Command(&run, 2, {{"method", "Target.createTarget"}, {"params", {{"url", page}}}}, &why)) {
    fprintf(stderr, "chromium: %s\n", why.c_str());
    return 0;
  }
  return pid;
}

void Stop(pid_t pid) {
  // kill with pid 0 would signal this program's whole process group, so the 0 that means not
  // started has to stop here.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

Run Prepare(const fs::path& root, const std::string& name, bool with_host) {
  Run run;
  run.home = root / name;
  run.browser_downloads = run.home / "browser-downloads";
  run.tarnel_downloads = run.home / "tarnel-downloads";
  run.socket_path = (run.home / "window").string();
  fs::create_directories(run.browser_downloads);
  fs::create_directories(run.tarnel_downloads);
  fs::create_directories(run.home / "runtime");
  fs::permissions(run.home / "runtime", fs::perms::owner_all);
  Write(run.home / "config/tarnel/tarnel-desktop.conf",
        "[General]\nsave_folder=" + run.tarnel_downloads.string() + "\n");
  nlohmann::json preferences = {
      {"download",
       {{"default_directory", run.browser_downloads.string()}, {"prompt_for_download", false}}},
      {"profile", {{"default_content_setting_values", {{"automatic_downloads", 1}}}}}};
  // Written before the first start, because chromium reads the profile's settings when it starts.
  // With prompt_for_download false no dialog holds the download up.
  Write(run.home / "chromium/Default/Preferences", preferences.dump());
  // Apart from the folders' names, this manifest is all that sets the two runs apart: without it
  // chromium finds no host for the extension to talk to.
  if (with_host)
    Write(run.home / "chromium/NativeMessagingHosts" /
              (std::string(browser_host::kHostName) + ".json"),
          browser_host::ManifestText(false, TARNEL_BROWSER_HOST_PATH));
  return run;
}

bool FilesIn(const fs::path& folder, std::vector<std::string>* names) {
  names->clear();
  // With an error_code, a folder that is missing counts as empty instead of throwing.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    names->push_back(entry.path().filename().string());
  return !names->empty();
}

}  // namespace

int main() {
  if (system("command -v chromium >/dev/null 2>&1") != 0) {
    printf("chromium is not installed (Debian package chromium): the browser test is skipped\n");
    return 77;
  }
  std::string no_network = tarnel_test::EnterLoopbackOnlyNetwork();
  if (!no_network.empty()) {
    printf("%s: the browser test is skipped\n", no_network.c_str());
    return 77;
  }
  // mkdtemp writes the final name into this array, so it cannot be a string literal. The short
  // path also keeps the socket well within sun_path: with /handed/window added it is 45 characters
  // long.
  char root_template[] = "/tmp/tarnel-chromium-e2e-XXXXXX";
  if (mkdtemp(root_template) == nullptr) return 1;
  const fs::path root = root_template;

  // 2097485 bytes in a pattern that starts 0, 247, 238, so a file that has the right length but
  // was never filled does not compare equal.
  std::string body(2 * 1024 * 1024 + 333, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
  tarnel_test::TestServer server;
  const std::string page = server.Url("/page.html");
  server.Set("/page.html", [](const tarnel_test::Request&) {
    return tarnel_test::Response::Ok(
        "<!doctype html><html><body><a id=f href=\"/file.bin\" download>the file</a>"
        "<script>document.getElementById('f').click()</script></body></html>",
        {"Content-Type: text/html", "Set-Cookie: session=s3cr3t; Path=/; HttpOnly"});
  });
  // body is captured by reference, which holds because it is declared before server and so
  // outlives it.
  server.Set("/file.bin", [&body, page](const tarnel_test::Request& request) {
    // A request without the cookie or the right Referer still gets an answer, but with another
    // body, so a hand-over that lost either one shows up as a saved file that never equals body.
    if (request.Header("Cookie").find("session=s3cr3t") == std::string::npos ||
        request.Header("Referer") != page)
      return tarnel_test::Response::Ok("no", {"Content-Type: text/plain"});
    tarnel_test::Response response =
        tarnel_test::Response::Ok(body, {"Content-Type: application/octet-stream",
                                         "Content-Disposition: attachment; filename=\"file.bin\""});
    // The browser's own request (it says where it fetches for) is slow, so
    // that it is still running when the extension has it cancelled.
    if (!request.Header("Sec-Fetch-Mode").empty()) {
      response.pieces = {16 * 1024};
      response.piece_delay_ms = 200;
    }
    return response;
  });

  bool ok = true;
  {
    Run run = Prepare(root, "handed", true);
    if (StartChromium(&run, page) == 0) ok = Fail("chromium did not start");
    const fs::path got = run.tarnel_downloads / "file.bin";
    if (ok && !WaitFor([&] { return Read(got) == body; }, 120))
      ok = Fail("the window did not save the whole file as " + got.string());
    std::vector<std::string> left;
    // Counts unfinished files too, so the folder has to be quite empty. left.front() is reached
    // only when the last look found something, so left is not empty there.
    if (ok && !WaitFor([&] { return !FilesIn(run.browser_downloads, &left); }, 60))
      ok = Fail("the browser kept its download: " + left.front());
    std::string browser_agent, tarnel_agent;
    bool tarnel_asked = false;
    for (const tarnel_test::Request& request : server.Requests()) {
      if (request.target != "/file.bin") continue;
      if (!request.Header("Sec-Fetch-Mode").empty()) {
        browser_agent = request.Header("User-Agent");
        continue;
      }
      tarnel_asked = true;
      tarnel_agent = request.Header("User-Agent");
      if (request.Header("Cookie").find("session=s3cr3t") == std::string::npos)
        ok = Fail("Tarnel's request carried no session cookie:\n" + request.head);
      if (request.Header("Referer") != page)
        ok = Fail("Tarnel's request carried another Referer:\n" + request.head);
    }
    if (!tarnel_asked) ok = Fail("Tarnel never asked for the file");
    // An empty browser_agent means the browser's own request was never seen. It fails too, since
    // two empty agents would otherwise pass as equal.
    if (tarnel_asked && (browser_agent.empty() || tarnel_agent != browser_agent))
      ok = Fail("Tarnel's User-Agent '" + tarnel_agent + "' is not the browser's '" +
                browser_agent + "'");
    std::string why;
    // Needs chromium to draw the popup and the window to answer it, so it has to come before both
    // are stopped.
    if (ok && !SavePopup(&run, &why)) ok = Fail("popup: " + why);
    Stop(run.chromium);
    // The host started the window, so this program learns its pid only through the socket; if
    // nothing answers there, the pid is 0 and Stop does nothing.
    Stop(WindowPid(run.socket_path));
    if (!ok) {
      for (const tarnel_test::Request& request : server.Requests())
        fprintf(stderr, "request:\n%s", request.head.c_str());
      FilesIn(run.browser_downloads, &left);
      for (const std::string& name : left)
        fprintf(stderr, "in the browser's folder: %s\n", name.c_str());
      fprintf(stderr, "chromium's log:\n%s\n", Read(run.home / "chromium.log").c_str());
    }
  }
  if (ok) {
    // No host: the extension cannot reach Tarnel and the browser keeps it.
    Run run = Prepare(root, "no-host", false);
    if (StartChromium(&run, page) == 0) ok = Fail("chromium did not start");
    const fs::path kept = run.browser_downloads / "file.bin";
    // Here the browser fetches the file itself, with its own cookie and Referer, so what it keeps
    // has to equal body as well.
    if (ok && !WaitFor([&] { return Read(kept) == body; }, 120))
      ok = Fail("the browser did not keep its download as " + kept.string());
    Stop(run.chromium);
    if (!ok) fprintf(stderr, "chromium's log:\n%s\n", Read(run.home / "chromium.log").c_str());
  }
  std::error_code error;
  // After a failure the folder stays, with chromium's log and whatever was downloaded.
  if (ok) fs::remove_all(root, error);
  if (ok) printf("the browser handed the download over, and kept it without a host\n");
  return ok ? 0 : 1;
}
