// Where the browsers look for native-messaging hosts of the user's, and the
// manifests that name tarnel-browser-host there. No Qt: the window's
// --install-browser-hosts and its tests use it alike.
#ifndef TARNEL_BROWSER_HOST_MANIFESTS_H
#define TARNEL_BROWSER_HOST_MANIFESTS_H

#include <string>
#include <vector>

namespace browser_host {

// The name the extension connects to (chrome.runtime.connectNative).
constexpr const char kHostName[] = "org.tarnel.browser_host";

struct ManifestPlace {
  std::string browser;  // "Chromium", "Google Chrome", ..., "Firefox"
  std::string folder;   // the folder of manifests
  bool firefox = false;
  // Made when missing (Chromium and Firefox); the others are written only
  // where the browser's own folder exists.
  bool always = false;
  std::string browser_folder;  // the browser's folder that must exist unless always
};

// The places under home (the user's home) and config_home ($XDG_CONFIG_HOME,
// or home/.config when empty).
std::vector<ManifestPlace> UserManifestPlaces(const std::string& home,
                                              const std::string& config_home);

// A manifest's text naming host_path, for the Chromium family or Firefox.
std::string ManifestText(bool firefox, const std::string& host_path);

struct ManifestOutcome {
  std::string browser;
  std::string path;      // the manifest's file
  bool done = false;     // written (or removed)
  bool skipped = false;  // the browser is not there
  std::string error;
};

// Writes the manifest of each place (a file of the user's, replaced whole).
std::vector<ManifestOutcome> InstallManifests(const std::vector<ManifestPlace>& places,
                                              const std::string& host_path);
// Removes them; a manifest that is not there is no error.
std::vector<ManifestOutcome> UninstallManifests(const std::vector<ManifestPlace>& places);
// Whether place holds a manifest of this host.
bool ManifestInstalled(const ManifestPlace& place);

}  // namespace browser_host

#endif  // TARNEL_BROWSER_HOST_MANIFESTS_H
