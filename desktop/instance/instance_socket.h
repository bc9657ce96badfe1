// The window's single-instance socket: where it is and who may use it. A
// later tarnel-desktop (and any other program of the user's that hands links
// to the window, such as a browser's host) connects there; the links it hands
// over may carry passwords, so the socket lives in a folder no other user can
// reach, and both ends check that the other runs as the same user before a
// byte is sent or read. No Qt here: any host can link it.
//
// The protocol on the socket: the links as UTF-8, one per line, then an
// empty line; the window answers "ok\n" once it has taken them.
#ifndef TARNEL_DESKTOP_INSTANCE_SOCKET_H
#define TARNEL_DESKTOP_INSTANCE_SOCKET_H

#include <stdint.h>

#include <string>

namespace tarnel_desktop {

// Why InstanceSocketPath found no place.
enum class InstanceFolderFault {
  kNone,
  kNotFolder,  // the folder's name is taken by a file or a symbolic link
  kNotOwned,   // the folder is another user's
  kOpen,       // the folder's group or other users may reach into it
  kSystem,     // it could not be made or examined (errno in error)
};

struct InstancePlace {
  std::string path;    // the socket's path; empty when refused
  std::string folder;  // the folder it is in (or that was refused)
  InstanceFolderFault fault = InstanceFolderFault::kNone;
  int error = 0;  // kSystem: the errno
};

// The socket's path for this user: $TARNEL_DESKTOP_INSTANCE when set (tests,
// so that their windows do not meet the user's), else "tarnel-desktop" in the
// user's private folder ($XDG_RUNTIME_DIR when it is the user's alone, else
// /tmp/tarnel-desktop-<uid>, made closed; refused when that is not the
// user's alone).
InstancePlace InstanceSocketPath();

// The user the peer of a connected local socket runs as, and whether it is
// this process's own. False (with *peer_user untouched) when the kernel
// cannot tell, which counts as another user's.
bool PeerIsThisUser(intptr_t descriptor, uint32_t* peer_user = nullptr);

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_INSTANCE_SOCKET_H
