// The real tarnel-desktop under Xvfb: started with a link of the loopback
// test server, it downloads it and, once it has ended, saves a PNG of its
// window in each view, of the close question while it runs and of the
// new-task dialog (TARNEL_DESKTOP_SCREENSHOTS) into the build folder and
// quits; once in English, once in Chinese (screenshots/zh). Skipped (77)
// without xvfb-run.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "test_server.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// One run of the window in the language of locale, its screenshots into
// published; 0 when it downloaded both links and saved every picture. The
// pictures are made in the run's own scratch home and only then copied into
// published, each renamed into place, so that runs at once (several copies
// of the suite) never meet halfway.
int RunWindow(const tarnel_test::TestServer& server, const std::string& body,
              const std::string& locale, const std::string& published) {
  char home_template[] = "/tmp/tarnel-desktop-e2e-XXXXXX";
  if (mkdtemp(home_template) == nullptr) return 1;
  std::string home = home_template;
  std::string folder = home + "/screenshots";
  std::string downloads = home + "/Downloads";
  mkdir(downloads.c_str(), 0700);
  std::string config = home + "/config/tarnel";
  system(("mkdir -p '" + config + "'").c_str());
  std::ofstream(config + "/tarnel-desktop.conf") << "[General]\nsave_folder=" << downloads << "\n";

  std::string command =
      "cd '" + home + "' && env HOME='" + home + "' XDG_DATA_HOME='" + home + "/data'" +
      " XDG_CONFIG_HOME='" + home + "/config' LC_ALL=" + locale + " TARNEL_DESKTOP_INSTANCE=e2e-" +
      std::to_string(getpid()) + " TARNEL_DESKTOP_SCREENSHOTS='" + folder + "'" +
      " timeout 90 xvfb-run -a -s '-screen 0 1280x800x24' '" TARNEL_DESKTOP_PATH "' '" +
      server.Url("/e2e/notes.txt") + "' '" + server.Url("/e2e/report.pdf") + "'";
  int status = system(command.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "tarnel-desktop under xvfb-run (%s) ended with %d\n", locale.c_str(), status);
    return 1;
  }
  if (Read(downloads + "/report.pdf") != body || !Exists(downloads + "/notes.txt")) {
    fprintf(stderr, "the downloads are not in %s\n", downloads.c_str());
    return 1;
  }
  static const char* const kShots[] = {
      "view-all.png",      "view-downloading.png", "view-finished.png", "view-running.png",
      "quit-question.png", "new-task-refusal.png", "new-task-links.png"};
  for (const char* shot : kShots) {
    std::string path = folder + "/" + shot;
    if (!Exists(path) || Read(path).compare(0, 4, "\x89PNG") != 0) {
      fprintf(stderr, "no screenshot %s\n", path.c_str());
      return 1;
    }
  }
  for (const char* shot : kShots) {
    std::string from = folder + "/" + shot, to = published + "/" + shot;
    std::string aside = to + "." + std::to_string(getpid());
    if (system(("mkdir -p '" + published + "' && cp '" + from + "' '" + aside + "'").c_str()) !=
            0 ||
        rename(aside.c_str(), to.c_str()) != 0) {
      fprintf(stderr, "the screenshot %s could not be copied to %s\n", from.c_str(), to.c_str());
      return 1;
    }
    printf("screenshot: %s\n", to.c_str());
  }
  system(("rm -rf '" + home + "'").c_str());
  return 0;
}

}  // namespace

int main() {
#ifdef SKIP_REASON
  printf("the end-to-end run under Xvfb is skipped in %s\n", SKIP_REASON);
  return 77;
#endif
  if (system("command -v xvfb-run >/dev/null 2>&1") != 0) {
    printf("xvfb-run is not installed: the end-to-end run under Xvfb is skipped\n");
    return 77;
  }
  tarnel_test::TestServer server;
  std::string body(3 * 1024 * 1024 + 17, 'x');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  tarnel_test::Response response = tarnel_test::Response::Ok(body);
  response.pieces = {256 * 1024};
  response.piece_delay_ms = 150;  // two seconds or so: the window shows it running
  server.Set("/e2e/report.pdf", response);
  server.Set("/e2e/notes.txt", tarnel_test::Response::Ok("a small file\n"));
  // In English, then in Chinese (drawn with the CJK font .ci/run installs).
  if (RunWindow(server, body, "C", SCREENSHOT_DIR) != 0) return 1;
  if (RunWindow(server, body, "zh_CN.UTF-8", SCREENSHOT_DIR "/zh") != 0) return 1;
  return 0;
}
