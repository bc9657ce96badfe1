/*
 * Works out where each browser of the user looks for native-messaging manifests, and writes,
 * removes or checks this host's manifest there. The list of places is built first and is then the
 * input of the other calls; nothing is kept between them. Installing and removing give one outcome
 * per place, in the order of the list, and a failure at one place does not stop the rest.
 */
#include "host_manifests.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "browser_host_config.h"

namespace browser_host {
namespace {

bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes path and its missing parents (closed to others); false with errno.
bool MakeFolders(const std::string& path) {
  // Ends the recursion: an empty path or an existing folder needs no work.
  if (path.empty() || IsFolder(path)) return true;
  size_t slash = path.rfind('/');
  // Parents come first, since mkdir makes one level only: with just /home/u there,
  // /home/u/.config/chromium makes .config, then chromium. A slash at position 0 is the root,
  // which is not tried.
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
  // EEXIST counts as success, as another process may have made the folder since the check above.
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string FileOf(const ManifestPlace& place) { return place.folder + "/" + kHostName + ".json"; }

}  // namespace

std::vector<ManifestPlace> UserManifestPlaces(const std::string& home,
                                              const std::string& config_home) {
  const std::string config = config_home.empty() ? home + "/.config" : config_home;
  std::vector<ManifestPlace> places;
  auto chromium_family = [&](const char* browser, const std::string& folder, bool always) {
    ManifestPlace place;
    place.browser = browser;
    place.browser_folder = config + "/" + folder;
    place.folder = place.browser_folder + "/NativeMessagingHosts";
    place.always = always;
    places.push_back(place);
  };
  chromium_family("Chromium", "chromium", true);
  chromium_family("Google Chrome", "google-chrome", false);
  chromium_family("Brave", "BraveSoftware/Brave-Browser", false);
  chromium_family("Vivaldi", "vivaldi", false);
  chromium_family("Microsoft Edge", "microsoft-edge", false);
  ManifestPlace firefox;
  firefox.browser = "Firefox";
  firefox.browser_folder = home + "/.mozilla";
  firefox.folder = firefox.browser_folder + "/native-messaging-hosts";
  firefox.firefox = true;
  firefox.always = true;
  places.push_back(firefox);
  return places;
}

std::string ManifestText(bool firefox, const std::string& host_path) {
  // The ordered type writes the keys in the order they are added here.
  nlohmann::ordered_json manifest{{"name", kHostName},
                                  {"description", "Tarnel: downloads handed over from the browser"},
                                  {"path", host_path},
                                  {"type", "stdio"}};
  if (firefox)
    manifest["allowed_extensions"] = {TARNEL_FIREFOX_ADDON_ID};
  else
    manifest["allowed_origins"] = {std::string("chrome-extension://") +
                                   TARNEL_CHROMIUM_EXTENSION_ID + "/"};
  return manifest.dump(2) + "\n";
}

std::vector<ManifestOutcome> InstallManifests(const std::vector<ManifestPlace>& places,
                                              const std::string& host_path) {
  std::vector<ManifestOutcome> outcomes;
  for (const ManifestPlace& place : places) {
    ManifestOutcome outcome;
    outcome.browser = place.browser;
    outcome.path = FileOf(place);
    // Checked before anything is made, so no folder appears for a browser that is absent.
    if (!place.always && !IsFolder(place.browser_folder)) {
      outcome.skipped = true;
      outcomes.push_back(outcome);
      continue;
    }
    const std::string text = ManifestText(place.firefox, host_path);
    // The new text goes to a neighbour in the same folder, so the rename below replaces the
    // manifest in one step and a browser never reads half of it.
    const std::string temporary = outcome.path + ".new";
    int fd = -1;
    // When the folders fail, fd stays -1 and errno still holds the reason, so the branch below
    // reports both failures. O_NOFOLLOW makes open fail on a symbolic link at the temporary name.
    if (MakeFolders(place.folder))
      fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      outcome.error = strerror(errno);
    } else {
      bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      // close stands first so that it runs even after a failed write.
      written = close(fd) == 0 && written;
      if (written && rename(temporary.c_str(), outcome.path.c_str()) == 0) {
        outcome.done = true;
      } else {
        outcome.error = strerror(errno);
        unlink(temporary.c_str());
      }
    }
    outcomes.push_back(outcome);
  }
  return outcomes;
}

std::vector<ManifestOutcome> UninstallManifests(const std::vector<ManifestPlace>& places) {
  std::vector<ManifestOutcome> outcomes;
  for (const ManifestPlace& place : places) {
    ManifestOutcome outcome;
    outcome.browser = place.browser;
    outcome.path = FileOf(place);
    if (unlink(outcome.path.c_str()) == 0)
      outcome.done = true;
    else if (errno == ENOENT)
      outcome.skipped = true;
    else
      outcome.error = strerror(errno);
    outcomes.push_back(outcome);
  }
  return outcomes;
}

bool ManifestInstalled(const ManifestPlace& place) {
  FILE* file = fopen(FileOf(place).c_str(), "re");
  if (file == nullptr) return false;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
  fclose(file);
  // With exceptions off, broken or empty text gives a discarded value, which is no object, so the
  // answer is false.
  nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
  return manifest.is_object() && manifest.value("name", "") == kHostName;
}

}  // namespace browser_host
