#include "instance_socket.h"

#include <stdlib.h>

#include <vector>

#include "winport.h"

namespace tarnel_desktop {

InstancePlace InstanceSocketPath() {
  InstancePlace place;
  const char* chosen = getenv("TARNEL_DESKTOP_INSTANCE");
  if (chosen != nullptr && chosen[0] != '\0') {
    place.path = chosen;
    return place;
  }
  const std::string name = "tarnel-desktop-" + std::to_string(WpCurrentUser());
  std::vector<char> folder(256);
  int error = 0;
  DWORD length =
      WpGetPrivateFolder(name.c_str(), static_cast<DWORD>(folder.size()), folder.data(), &error);
  if (length >= folder.size()) {
    folder.resize(length);
    length =
        WpGetPrivateFolder(name.c_str(), static_cast<DWORD>(folder.size()), folder.data(), &error);
  }
  place.folder.assign(folder.data(), length < folder.size() ? length : 0);
  switch (error) {
    case 0:
      place.path = place.folder + "/tarnel-desktop";
      break;
    case WP_PRIVATE_NOT_FOLDER:
      place.fault = InstanceFolderFault::kNotFolder;
      break;
    case WP_PRIVATE_NOT_OWNED:
      place.fault = InstanceFolderFault::kNotOwned;
      break;
    case WP_PRIVATE_OPEN:
      place.fault = InstanceFolderFault::kOpen;
      break;
    default:
      place.fault = InstanceFolderFault::kSystem;
      place.error = error;
      break;
  }
  return place;
}

bool PeerIsThisUser(intptr_t descriptor, uint32_t* peer_user) {
  DWORD user = 0;
  if (descriptor < 0 || WpSocketPeerUser(static_cast<SOCKET>(descriptor), &user) != 0) return false;
  if (peer_user != nullptr) *peer_user = user;
  return user == WpCurrentUser();
}

}  // namespace tarnel_desktop
