// File-system services, and the folder that stands for the system drive's root.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "winport.h"

namespace {

std::mutex g_sysdir_mutex;
std::string g_sysdir_override;  // guarded by g_sysdir_mutex; empty: none

// Copies text into buffer the way the Windows path calls do: the length
// without terminator on success, the size needed with it when too small.
DWORD CopyOut(const std::string& text, DWORD size, LPSTR buffer) {
  if (buffer == nullptr || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

DWORD ErrnoToError(int err) {
  switch (err) {
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

std::string HomeDirectory() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr)
    return result->pw_dir;
  return "/tmp";
}

std::string SystemDirectoryOverride() {
  std::lock_guard<std::mutex> lock(g_sysdir_mutex);
  return g_sysdir_override;
}

// The whole file, for a lock that a download's stream holds on it.
struct flock WholeFile(short type) {
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;
  return whole;
}

// Whether a lock held on another open file (of this process or another)
// keeps descriptor's file from being written by a download. An open file
// description's own lock (F_OFD_*) is used: it goes with the descriptor, not
// with the process, so two opens in one process exclude each other too, and
// it ends when the last descriptor of that open is closed.
bool HeldElsewhere(int descriptor) {
  struct flock probe = WholeFile(F_WRLCK);
  if (fcntl(descriptor, F_OFD_GETLK, &probe) != 0) return false;  // no locks here
  return probe.l_type != F_UNLCK;
}

// Holds descriptor's file for its open file: 0, or WP_OPEN_IN_USE when
// another open holds it. A file system without locks leaves it unheld.
int Hold(int descriptor) {
  struct flock hold = WholeFile(F_WRLCK);
  if (fcntl(descriptor, F_OFD_SETLK, &hold) == 0) return 0;
  return errno == EAGAIN || errno == EACCES ? WP_OPEN_IN_USE : 0;
}

}  // namespace

extern "C" {

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
  std::string cwd(4096, '\0');
  while (getcwd(&cwd[0], cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      SetLastError(ErrnoToError(errno));
      return 0;
    }
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(strlen(cwd.c_str()));
  return CopyOut(cwd, size, buffer);
}

BOOL PathFileExistsA(LPCSTR path) {
  struct stat st;
  if (path == nullptr || path[0] == '\0') return FALSE;
  return stat(path, &st) == 0 ? TRUE : FALSE;
}

BOOL PathIsRelativeA(LPCSTR path) {
  if (path == nullptr || path[0] == '\0') return TRUE;
  if (path[0] == '/' || path[0] == '\\') return FALSE;
  bool drive =
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':';
  return drive ? FALSE : TRUE;
}

BOOL CreateDirectoryA(LPCSTR path, void* /*security*/) {
  if (path == nullptr || path[0] == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (mkdir(path, 0777) != 0) {
    SetLastError(ErrnoToError(errno));
    return FALSE;
  }
  return TRUE;
}

UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
  std::string dir = SystemDirectoryOverride();
  if (dir.empty()) dir = "/usr/lib";
  return CopyOut(dir, size, buffer);
}

char WpPathSeparator(void) { return SystemDirectoryOverride().empty() ? '/' : '\\'; }

DWORD WpGetSaveRoot(DWORD size, LPSTR buffer) {
  std::string sysdir = SystemDirectoryOverride();
  std::string root;
  if (!sysdir.empty()) {
    root = sysdir.substr(0, 3);  // "D:\" of "D:\Windows\System32"
  } else {
    root = HomeDirectory();
    if (root.empty() || root.back() != '/') root += '/';
  }
  return CopyOut(root, size, buffer);
}

void WpSetSystemDirectory(LPCSTR directory) {
  std::lock_guard<std::mutex> lock(g_sysdir_mutex);
  g_sysdir_override = directory != nullptr ? directory : "";
}

DWORD WpCurrentUser(void) { return static_cast<DWORD>(geteuid()); }

namespace {

// 0 when path is a folder (not a symbolic link) of the calling user's that
// its group and others cannot reach into, else why not.
int PrivateFolderFault(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return WP_PRIVATE_NOT_FOLDER;  // a symbolic link too
  if (st.st_uid != geteuid()) return WP_PRIVATE_NOT_OWNED;
  if ((st.st_mode & 077) != 0) return WP_PRIVATE_OPEN;
  return 0;
}

}  // namespace

DWORD WpGetPrivateFolder(LPCSTR name, DWORD size, LPSTR buffer, int* error) {
  int ignored;
  if (error == nullptr) error = &ignored;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    std::string folder = runtime;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (PrivateFolderFault(folder) == 0) {
      *error = 0;
      return CopyOut(folder, size, buffer);
    }
  }
  // Not the session's: one of the user's own in the temporary folder. Its
  // name is known to everyone, so whatever is found there is examined as it
  // is (lstat: a symbolic link planted there is refused, never followed).
  if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr ||
      strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    *error = EINVAL;
    return CopyOut(std::string(), size, buffer);
  }
  std::string folder = std::string("/tmp/") + name;
  *error = 0;
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) *error = errno;
  if (*error == 0) *error = PrivateFolderFault(folder);
  return CopyOut(folder, size, buffer);
}

FILE* WpOpenDownloadFile(LPCSTR path, int mode, int* error) {
  auto refuse = [error](int why) -> FILE* {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  if (path == nullptr || path[0] == '\0') return refuse(ENOENT);
  // Without O_NONBLOCK a FIFO would hold the open until a reader came; the
  // descriptor is made blocking again once it is known to be a file.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (mode == WP_OPEN_APPEND) flags |= O_APPEND;
  int fd = open(path, flags, 0666);
  if (fd < 0) {
    int why = errno;
    struct stat st;
    if (why == ELOOP && lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
      return refuse(WP_OPEN_SYMBOLIC_LINK);
    // A FIFO without a reader, a device without its driver, a folder.
    if (why == ENXIO || why == EISDIR) return refuse(WP_OPEN_NOT_REGULAR);
    return refuse(why);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return refuse(WP_OPEN_NOT_REGULAR);
  }
  // Held before anything in it changes: another download's file is never
  // emptied.
  if (Hold(fd) != 0) {
    close(fd);
    return refuse(WP_OPEN_IN_USE);
  }
  if ((mode == WP_OPEN_REPLACE && ftruncate(fd, 0) != 0) ||
      fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
    int why = errno;
    close(fd);
    return refuse(why);
  }
  // "wb" of fdopen neither truncates nor moves the offset.
  FILE* file = fdopen(fd, mode == WP_OPEN_APPEND ? "ab" : "wb");
  if (file == nullptr) {
    int why = errno;
    close(fd);
    return refuse(why);
  }
  return file;
}

int WpFileInUse(LPCSTR path) {
  if (path == nullptr || path[0] == '\0') return 0;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st;
  const bool held = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && HeldElsewhere(fd);
  close(fd);
  return held ? 1 : 0;
}

int WpFileDeleted(FILE* file) {
  struct stat st;
  if (file == nullptr || fstat(fileno(file), &st) != 0) return 0;
  return st.st_nlink == 0 ? 1 : 0;
}

FILE* WpOpenDescriptorStream(int descriptor, int* error) {
  // A duplicate shares the open file description: its offset and O_APPEND
  // are the descriptor's own, and closing the stream closes only the copy.
  // Mode "w" of fdopen neither truncates nor changes those flags ("a" would
  // set O_APPEND on the shared description).
  int access = descriptor >= 0 ? fcntl(descriptor, F_GETFL) : -1;
  if (access < 0 || (access & O_ACCMODE) == O_RDONLY) {
    if (error != nullptr) *error = EBADF;
    return nullptr;
  }
  // A regular file that a download holds is that download's: the stream
  // would write over its bytes. The stream itself holds nothing: its open
  // file is the host's, and may outlive it.
  struct stat st;
  if (fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode) && HeldElsewhere(descriptor)) {
    if (error != nullptr) *error = WP_OPEN_IN_USE;
    return nullptr;
  }
  int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  FILE* stream = copy >= 0 ? fdopen(copy, "wb") : nullptr;
  if (stream == nullptr) {
    if (error != nullptr) *error = errno;
    if (copy >= 0) close(copy);
  }
  return stream;
}

int _stricmp(const char* a, const char* b) { return strcasecmp(a, b); }

int _strnicmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }

int WpFileTruncate(FILE* file, uint64_t size) {
  if (file == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (fflush(file) != 0) return -1;
  return ftruncate(fileno(file), static_cast<off_t>(size)) == 0 ? 0 : -1;
}

int WpFileFreeSpace(FILE* file, uint64_t* bytes) {
  if (file == nullptr || bytes == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct statvfs info;
  if (fstatvfs(fileno(file), &info) != 0) return -1;
  const uint64_t block = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  const uint64_t blocks = info.f_bavail;
  *bytes = block != 0 && blocks > UINT64_MAX / block ? UINT64_MAX : blocks * block;
  return 0;
}

int WpFileWriteAt(FILE* file, const void* data, size_t size, uint64_t offset) {
  if (file == nullptr || (data == nullptr && size > 0)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = fileno(file);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return -1;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
    offset += static_cast<uint64_t>(written);
  }
  return 0;
}

}  // extern "C"

int WpWritePrivateFile(LPCSTR path, const void* data, size_t size, int* error) {
  auto fail = [error](int why) {
    if (error != nullptr) *error = why;
    return -1;
  };
  if (path == nullptr || path[0] == '\0') return fail(ENOENT);
  // mkstemp makes the file with mode 0600, in the same folder so that the
  // rename stays on one file system.
  std::string temporary = std::string(path) + ".XXXXXX";
  int fd = mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) return fail(errno);
  const char* bytes = static_cast<const char*>(data);
  size_t written = 0;
  int why = 0;
  while (written < size) {
    ssize_t n = write(fd, bytes + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (why == 0 && fsync(fd) != 0) why = errno;
  if (close(fd) != 0 && why == 0) why = errno;
  if (why == 0 && rename(temporary.c_str(), path) != 0) why = errno;
  if (why != 0) {
    unlink(temporary.c_str());
    return fail(why);
  }
  if (error != nullptr) *error = 0;
  return 0;
}
