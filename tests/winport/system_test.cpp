// Critical sections, events, the language identifier, files, message boxes and
// the shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "winport.h"

namespace {

// The refusals are checked from other threads because the owner's own try would succeed as a
// re-entry. Each helper thread is joined at once, so the checks run in a fixed order against a
// known lock depth.
TEST(WinportCriticalSection, RecursiveForOwnerExclusiveForOthers) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);  // the owner may enter again
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
  LeaveCriticalSection(&cs);
  // Two enters and one leave make the depth 2 - 1 = 1, so the section is still held and others are
  // still refused.
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
  LeaveCriticalSection(&cs);
  // The second leave brought the depth to 0. The thread that now gets in must leave again itself,
  // or the counting threads below would wait forever.
  std::thread([&] {
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);
  }).join();
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The counter is a plain int, so unguarded increments from several threads could be lost.
      // With the section held around each one, 4 threads of 1000 rounds give exactly 4000.
      for (int i = 0; i < 1000; ++i) {
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
  DeleteCriticalSection(&cs);
}

// The second argument of CreateEventA picks manual reset and the third the initial state. The
// first event therefore starts set and is used up by the wait that sees it, while the second
// starts unset and stays set until ResetEvent.
TEST(WinportEvents, AutoAndManualReset) {
  HANDLE autoev = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoev, 10), WAIT_TIMEOUT);  // consumed
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The setting thread is joined before the wait, so the event is already set when the wait begins
  // and the 1000 ms are only an upper bound.
  std::thread([&] { SetEvent(manual); }).join();
  EXPECT_EQ(WaitForSingleObject(manual, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
  HANDLE both[] = {autoev, manual};
  // The automatic event was consumed above, so only index 1 is set and the result is WAIT_OBJECT_0
  // plus that index. Waiting for both at once must then run out its 10 ms.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(autoev));
  EXPECT_TRUE(CloseHandle(manual));
  // The variable still holds the old value after the close. Both a wait and a second close on it
  // have to fail, each with its own failure value.
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
  EXPECT_FALSE(CloseHandle(manual));
}

// Gives each test a process environment without the three locale variables and puts the earlier
// one back afterwards, so that neither the caller's locale nor a test's own settings leak into
// other tests.
class LocaleEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var : kVars) {
      const char* v = getenv(var);
      // The flag tells a variable that was unset from one set to an empty text; with the text
      // alone, TearDown would bring back an unset variable as an empty one. The value is copied
      // because the pointer from getenv may not survive the changes that follow.
      saved_.push_back(v ? std::make_pair(true, std::string(v)) : std::make_pair(false, ""));
      unsetenv(var);
    }
  }
  void TearDown() override {
    // Entry i of saved_ belongs to entry i of kVars, since SetUp pushes them in that order.
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i].first)
        setenv(kVars[i], saved_[i].second.c_str(), 1);
      else
        unsetenv(kVars[i]);
    }
  }
  static constexpr const char* kVars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<bool, std::string>> saved_;
};

// Covers how a locale name becomes an identifier: encoding and modifier suffixes do not matter
// (de_DE@euro gives 0x0407), a language without a country is enough (fr gives 0x040C), and C,
// POSIX and unknown names fall back to 0x0409. The variables change between calls in one process,
// so an identifier remembered from an earlier call would fail here.
TEST_F(LocaleEnv, LanguageIdFromLocaleReadAtEveryCall) {
  struct Case {
    const char* lang;
    LANGID id;
  } cases[] = {
      {"zh_CN.UTF-8", 0x0804}, {"zh_TW.UTF-8", 0x0404}, {"zh_HK", 0x0C04}, {"en_US.UTF-8", 0x0409},
      {"de_DE@euro", 0x0407},  {"ja_JP.eucJP", 0x0411}, {"fr", 0x040C},    {"C", 0x0409},
      {"POSIX", 0x0409},       {"xx_YY", 0x0409},
  };
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0409);  // nothing set
  for (const auto& c : cases) {
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(GetSystemDefaultLangID(), c.id) << c.lang;
  }
  // LANG is given a different language from LC_MESSAGES, so 0x0804 can only have come from the
  // latter.
  setenv("LANG", "en_US.UTF-8", 1);
  setenv("LC_MESSAGES", "zh_CN.UTF-8", 1);
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0804);  // LC_MESSAGES before LANG
  setenv("LC_ALL", "zh_TW.UTF-8", 1);
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0404);  // LC_ALL before both
  // With LC_ALL empty the lookup must go on to LC_MESSAGES (0x0804), neither stopping at the
  // default nor skipping to LANG, which would both give 0x0409.
  setenv("LC_ALL", "", 1);
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0804);  // empty counts as unset
}

TEST(WinportFiles, CurrentDirectoryExistenceAndCreation) {
  char small[2];
  // A buffer that is too small yields the size needed, terminator included, while a successful
  // call yields the length without it. For "/tmp" that is 5 and then 4, which is why the string is
  // cut to the length afterwards.
  DWORD needed = GetCurrentDirectoryA(sizeof small, small);
  std::string cwd(needed, '\0');
  DWORD length = GetCurrentDirectoryA(needed, &cwd[0]);
  EXPECT_EQ(length + 1, needed);
  cwd.resize(length);
  EXPECT_EQ(cwd[0], '/');
  EXPECT_NE(cwd.back(), '/');
  EXPECT_TRUE(PathFileExistsA(cwd.c_str()));

  char tmpl[] = "/tmp/winport-fs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = std::string(tmpl) + "/sub";
  EXPECT_FALSE(PathFileExistsA(dir.c_str()));
  EXPECT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
  EXPECT_TRUE(PathFileExistsA(dir.c_str()));
  // The two failures must be told apart by GetLastError: here the folder is already there, whereas
  // below the parent "a" is missing, since only the last part of a path is created.
  EXPECT_FALSE(CreateDirectoryA(dir.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryA((std::string(tmpl) + "/a/b").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(PathFileExistsA(""));
  rmdir(dir.c_str());
  rmdir(tmpl);
}

// Reads a whole file as raw bytes. A file that cannot be opened also gives an empty text, so an
// empty result alone does not prove that the file exists.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A download's file is opened only as a regular file of its own: a link in
// its place (to a file, or to none) or a FIFO is refused at the open itself,
// so nothing swapped in after an earlier check is written through or waited
// on, and a refused file is not emptied.
TEST(WinportFiles, DownloadFilesOpenOnlyAsRegularFilesNeverThroughLinks) {
  char tmpl[] = "/tmp/winport-open-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string outside = dir + "/outside.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before anything looks at it.
  std::ofstream(outside) << "precious";
  ASSERT_EQ(symlink(outside.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
  // The expected value is either one of the WP_OPEN codes or a plain errno value, as for the
  // missing parent folder; both come back through the same error argument.
  const struct {
    const char* name;
    int expected;
  } refused[] = {{"link", WP_OPEN_SYMBOLIC_LINK},
                 {"dangling", WP_OPEN_SYMBOLIC_LINK},
                 {"fifo", WP_OPEN_NOT_REGULAR},
                 {"folder", WP_OPEN_NOT_REGULAR},
                 {"missing/file", ENOENT}};
  for (const auto& r : refused) {
    // Both modes are tried because each could do its own harm: replacing would empty a link's
    // target, and either could create the file a dangling link names. The checks after the loop
    // look for exactly these effects.
    for (int mode : {WP_OPEN_REPLACE, WP_OPEN_APPEND}) {
      int error = 0;
      EXPECT_EQ(WpOpenDownloadFile((dir + "/" + r.name).c_str(), mode, &error), nullptr) << r.name;
      EXPECT_EQ(error, r.expected) << r.name << " " << mode;
    }
  }
  EXPECT_EQ(Contents(outside), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir + "/nowhere"));

  // A regular file is emptied, or written at its end.
  const std::string file = dir + "/file.bin";
  for (int mode : {WP_OPEN_REPLACE, WP_OPEN_APPEND, WP_OPEN_REPLACE}) {
    // The file is reset to "old" on each turn, so the expected text depends on the mode alone:
    // "oldnew" for append, "new" for replace.
    std::ofstream(file, std::ios::binary) << "old";
    FILE* stream = WpOpenDownloadFile(file.c_str(), mode, nullptr);
    ASSERT_NE(stream, nullptr);
    fputs("new", stream);
    fclose(stream);
    EXPECT_EQ(Contents(file), mode == WP_OPEN_APPEND ? "oldnew" : "new");
  }
  std::filesystem::remove_all(dir);
}

// A download's file is held by its stream until closed: another open, in
// this process or in another, is refused in every mode without emptying
// it, and a descriptor stream onto it too; a device is never held.
TEST(WinportFiles, AnOpenDownloadFileIsHeldUntilClosed) {
  char tmpl[] = "/tmp/winport-held-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/held.bin";
  std::ofstream(file, std::ios::binary) << "first";
  EXPECT_EQ(WpFileInUse(file.c_str()), 0);
  FILE* held = WpOpenDownloadFile(file.c_str(), WP_OPEN_KEEP, nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(WpFileInUse(file.c_str()), 1);
  // The attempts include the replacing mode, so a refusal that came only after truncation would
  // show up in the later check that the file still reads "first".
  for (int mode : {WP_OPEN_REPLACE, WP_OPEN_APPEND, WP_OPEN_KEEP}) {
    int error = 0;
    EXPECT_EQ(WpOpenDownloadFile(file.c_str(), mode, &error), nullptr) << mode;
    EXPECT_EQ(error, WP_OPEN_IN_USE) << mode;
  }
  // The child inherits a copy of the held stream, and its own open must be refused all the same.
  // It reports through its exit status and leaves with _exit, so that it neither flushes output
  // buffered by the parent nor runs the rest of the tests.
  pid_t child = fork();
  if (child == 0) {
    int error = 0;
    FILE* other = WpOpenDownloadFile(file.c_str(), WP_OPEN_REPLACE, &error);
    _exit(other == nullptr && error == WP_OPEN_IN_USE && WpFileInUse(file.c_str()) == 1 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process opened it";
  // A plain open still succeeds while the file is held: the hold is seen by the Wp calls, not
  // imposed on ordinary ones. This descriptor stays open for the later part of the test.
  int fd = open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  int error = 0;
  EXPECT_EQ(WpOpenDescriptorStream(fd, &error), nullptr);
  EXPECT_EQ(error, WP_OPEN_IN_USE);
  EXPECT_EQ(Contents(file), "first");
  fclose(held);

  // The descriptor opened above is still open, yet the file counts as free: only the streams made
  // by the Wp calls hold it.
  EXPECT_EQ(WpFileInUse(file.c_str()), 0);
  FILE* again = WpOpenDownloadFile(file.c_str(), WP_OPEN_REPLACE, nullptr);
  ASSERT_NE(again, nullptr);
  fclose(again);
  EXPECT_EQ(Contents(file), "");
  // The same descriptor that was refused before is accepted now. The stream opened in between had
  // to be closed first, or it would be the holder.
  FILE* stream = WpOpenDescriptorStream(fd, nullptr);
  EXPECT_NE(stream, nullptr);
  if (stream != nullptr) fclose(stream);
  close(fd);
  // Devices are written as they are, by any number of streams at once.
  int null_fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);
  FILE* one = WpOpenDescriptorStream(null_fd, nullptr);
  FILE* two = WpOpenDescriptorStream(null_fd, nullptr);
  EXPECT_NE(one, nullptr);
  EXPECT_NE(two, nullptr);
  for (FILE* s : {one, two})
    if (s != nullptr) fclose(s);
  close(null_fd);
  std::filesystem::remove_all(tmpl);
}

// An open file whose last name was removed, or replaced by a rename, is
// told apart from one that still has its name.
TEST(WinportFiles, AnOpenFileKnowsWhenItsNameIsGone) {
  char tmpl[] = "/tmp/winport-gone-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  for (bool renamed_over : {false, true}) {
    const std::string file = dir + "/f.bin";
    FILE* stream = WpOpenDownloadFile(file.c_str(), WP_OPEN_REPLACE, nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(WpFileDeleted(stream), 0);
    // After the rename the path exists again but leads to another file, so looking the path up
    // would not notice the change; the answer has to come from the open file itself.
    if (renamed_over) {
      std::ofstream(dir + "/other.bin") << "x";
      ASSERT_EQ(rename((dir + "/other.bin").c_str(), file.c_str()), 0);
    } else {
      ASSERT_EQ(unlink(file.c_str()), 0);
    }
    EXPECT_EQ(WpFileDeleted(stream), 1) << renamed_over;
    fclose(stream);
    // The result is ignored because on the first turn the name is already gone.
    unlink(file.c_str());
  }
  EXPECT_EQ(WpFileDeleted(nullptr), 0);
  std::filesystem::remove_all(dir);
}

// A stream over a descriptor writes where the descriptor stands, keeps its
// append mode as it was and leaves it open when closed.
TEST(WinportFiles, DescriptorStreamsWriteAtTheDescriptorsPlace) {
  char tmpl[] = "/tmp/winport-stream-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/out.txt";
  for (bool append : {false, true}) {
    std::ofstream(file) << "0123456789";
    int fd = open(file.c_str(), O_WRONLY | (append ? O_APPEND : 0));
    ASSERT_GE(fd, 0);
    // Without append the bytes go to offset 3, so "ab" replaces "34" and the later "Z" replaces
    // "5", giving "012abZ6789". With append the offset does not matter to writes and everything
    // lands after the "9".
    ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
    FILE* stream = WpOpenDescriptorStream(fd, nullptr);
    ASSERT_NE(stream, nullptr);
    fputs("ab", stream);
    fclose(stream);
    // Status flags are shared by duplicates of a descriptor, so a stream that altered append mode
    // on a duplicate would have altered it here too.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_APPEND, append ? O_APPEND : 0);
    ASSERT_EQ(write(fd, "Z", 1), 1);  // still open, and after the stream's bytes
    close(fd);
    EXPECT_EQ(Contents(file), append ? "0123456789abZ" : "012abZ6789");
  }
  int error = 0;
  EXPECT_EQ(WpOpenDescriptorStream(-1, &error), nullptr);
  EXPECT_EQ(error, EBADF);
  std::filesystem::remove_all(tmpl);
}

// The free space of an open file's file system: some, and no more than the
// file system holds (others write beside the test, so no exact figure).
TEST(WinportFiles, FreeSpaceOfAnOpenFilesFileSystem) {
  char tmpl[] = "/tmp/winport-free-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  FILE* file = fopen((std::string(tmpl) + "/f").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  uint64_t free_bytes = 0;
  EXPECT_EQ(WpFileFreeSpace(file, &free_bytes), 0);
  struct statvfs folder;
  ASSERT_EQ(statvfs(tmpl, &folder), 0);
  EXPECT_GT(free_bytes, 0u);
  // f_blocks counts units of f_frsize bytes. The cast comes before the product so that it is
  // computed in 64 bits.
  EXPECT_LE(free_bytes, static_cast<uint64_t>(folder.f_blocks) * folder.f_frsize);
  fclose(file);
  // Cleared first, so that the EINVAL checked below can only come from this call.
  errno = 0;
  EXPECT_EQ(WpFileFreeSpace(nullptr, &free_bytes), -1);
  EXPECT_EQ(errno, EINVAL);
  std::filesystem::remove_all(tmpl);
}

TEST(WinportFiles, SaveRootIsHomeOrTheInjectedSystemDrive) {
  const char* home = getenv("HOME");
  char root[512];
  ASSERT_GT(WpGetSaveRoot(sizeof root, root), 0u);
  // The exact root is predicted only for an absolute HOME; otherwise just a non-empty result is
  // required. The root ends in a single slash, whether or not HOME had one: "/home/u" becomes
  // "/home/u/".
  if (home != nullptr && home[0] == '/') {
    std::string expected = home;
    if (expected.back() != '/') expected += '/';
    EXPECT_EQ(root, expected);
  }
  EXPECT_EQ(WpPathSeparator(), '/');

  // An injected system directory turns both the root and the separator to the Windows form: the
  // root is its first three characters, "D:\". The setting is global to the process, so it is
  // undone with null before the test ends.
  WpSetSystemDirectory("D:\\Windows\\System32");
  char sysdir[MAX_PATH] = {};
  EXPECT_EQ(GetSystemDirectoryA(sysdir, MAX_PATH), strlen("D:\\Windows\\System32"));
  EXPECT_STREQ(sysdir, "D:\\Windows\\System32");
  ASSERT_EQ(WpGetSaveRoot(sizeof root, root), 3u);
  EXPECT_STREQ(root, "D:\\");
  EXPECT_EQ(WpPathSeparator(), '\\');
  WpSetSystemDirectory(nullptr);
  EXPECT_EQ(WpPathSeparator(), '/');
}

// The user's private folder: the session's runtime folder when that is the
// user's alone, else one made closed in the temporary folder; a folder found
// there that others could reach, or that is not a folder of the user's, is
// refused rather than used.
TEST(WinportFiles, PrivateFolderIsTheSessionsOrOneOfTheUsersOwn) {
  char tmpl[] = "/tmp/winport-private-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string scratch = tmpl;
  const std::string closed = scratch + "/closed", open = scratch + "/open";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // The mode is set by chmod because the one given to mkdir is reduced by the process's umask.
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(symlink(closed.c_str(), (scratch + "/link").c_str()), 0);
  // The fallback's names, in the real temporary folder: one per copy of
  // the test that may run at once.
  const std::string prefix = "winport-private-" + std::to_string(getpid()) + "-";
  const std::string made = prefix + "made", wide = prefix + "wide", linked = prefix + "linked",
                    file = prefix + "file";
  ASSERT_EQ(mkdir(("/tmp/" + wide).c_str(), 0700), 0);
  // Others get search permission only and can list nothing, yet that is enough for the folder to
  // be refused as open.
  ASSERT_EQ(chmod(("/tmp/" + wide).c_str(), 0711), 0);
  ASSERT_EQ(symlink(closed.c_str(), ("/tmp/" + linked).c_str()), 0);
  std::ofstream("/tmp/" + file) << "x";
  const char* saved = getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime = saved != nullptr ? saved : "";

  // The order of the rows matters: "made already" relies on the row before it having created the
  // folder. A refused folder is still named in the output, while an unusable name leaves the
  // output empty.
  const struct {
    const char* what;
    std::string runtime;  // empty: unset
    std::string name, expected;
    int error;
  } cases[] = {
      {"the session's, closed", closed, made, closed, 0},
      {"the session's with a trailing slash", closed + "/", made, closed, 0},
      {"none: made in /tmp", "", made, "/tmp/" + made, 0},
      {"made already", "", made, "/tmp/" + made, 0},
      {"the session's open to others", open, made, "/tmp/" + made, 0},
      {"the session's through a link", scratch + "/link", made, "/tmp/" + made, 0},
      {"the session's relative", "closed", made, "/tmp/" + made, 0},
      {"in /tmp, open to others", "", wide, "/tmp/" + wide, WP_PRIVATE_OPEN},
      {"in /tmp, a link", "", linked, "/tmp/" + linked, WP_PRIVATE_NOT_FOLDER},
      {"in /tmp, a file", "", file, "/tmp/" + file, WP_PRIVATE_NOT_FOLDER},
      {"a name of two parts", "", "a/b", "", EINVAL},
      {"the parent's name", "", "..", "", EINVAL},
  };
  for (const auto& c : cases) {
    if (!c.runtime.empty())
      setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    // Both outputs start with values no row expects, which shows that each call writes them,
    // including the 0 on success and the empty folder on a bad name.
    char folder[512] = "unchanged";
    int error = 12345;
    DWORD length = WpGetPrivateFolder(c.name.c_str(), sizeof folder, folder, &error);
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(folder, c.expected) << c.what;
    EXPECT_EQ(length, c.expected.size()) << c.what;
  }
  struct stat st;
  // lstat does not follow links, so a link to a folder would not pass for the folder itself.
  ASSERT_EQ(lstat(("/tmp/" + made).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Contents("/tmp/" + file), "x");  // what was refused is left alone

  // As root, folders of another user's: refused in /tmp, passed over as
  // the session's.
  if (geteuid() == 0) {
    const uid_t nobody = 65534;
    const std::string theirs = prefix + "theirs";
    ASSERT_EQ(mkdir(("/tmp/" + theirs).c_str(), 0700), 0);
    ASSERT_EQ(chown(("/tmp/" + theirs).c_str(), nobody, nobody), 0);
    // The folder keeps mode 0700 and only its owner changes, so ownership alone makes it unfit as
    // the session's folder.
    ASSERT_EQ(chown(closed.c_str(), nobody, nobody), 0);
    setenv("XDG_RUNTIME_DIR", closed.c_str(), 1);
    char folder[512];
    int error = 0;
    WpGetPrivateFolder(theirs.c_str(), sizeof folder, folder, &error);
    EXPECT_EQ(error, WP_PRIVATE_NOT_OWNED);
    EXPECT_EQ(folder, "/tmp/" + theirs);
    WpGetPrivateFolder(made.c_str(), sizeof folder, folder, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(folder, "/tmp/" + made);
    // Removed here because the clean-up list at the end does not include it.
    rmdir(("/tmp/" + theirs).c_str());
  } else {
    std::cout << "folders of another user's: not tried (needs root to make one)\n";
  }
  // Too small a buffer: the size needed.
  unsetenv("XDG_RUNTIME_DIR");
  char small[4];
  int error = 0;
  // The size needed counts the terminator, while a successful call returns the length without it.
  // A result larger than the buffer therefore means that the path did not fit.
  EXPECT_EQ(WpGetPrivateFolder(made.c_str(), sizeof small, small, &error),
            ("/tmp/" + made).size() + 1);

  if (saved != nullptr)
    setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
  // Removing the link takes away only the link, not the folder it points to, which goes with the
  // scratch folder.
  for (const std::string& name : {made, wide, linked, file})
    std::filesystem::remove("/tmp/" + name);
  std::filesystem::remove_all(scratch);
}

// Holds copies of the texts, so a record stays valid after the caller's buffers are gone.
struct Box {
  HWND owner;
  std::wstring text, caption;
  UINT type;
};
// The handler is a plain function with no context argument, so what it captures has to go to a
// global.
std::vector<Box> g_boxes;

// Text and caption must not be null here, since a wstring cannot be built from a null pointer. The
// returned IDOK is what MessageBoxW hands to its caller.
int CaptureBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  g_boxes.push_back({owner, text, caption, type});
  return IDOK;
}

TEST(WinportMessageBox, HandlerGetsEveryArgumentAndDefaultWritesStderr) {
  WpSetMessageBoxHandler(CaptureBox);
  // A real window gives the owner argument a value that can be told from the null used further
  // down.
  HWND hwnd =
      CreateWindowExA(0, WC_LISTVIEWA, "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(MessageBoxW(hwnd, L"text", L"caption", MB_ICONERROR), IDOK);
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(g_boxes[0].owner, hwnd);
  EXPECT_EQ(g_boxes[0].text, L"text");
  EXPECT_EQ(g_boxes[0].caption, L"caption");
  EXPECT_EQ(g_boxes[0].type, MB_ICONERROR);
  // Setting a handler returns the one it replaces, and null brings back the default that the rest
  // of the test exercises.
  EXPECT_EQ(WpSetMessageBoxHandler(nullptr), &CaptureBox);
  DestroyWindow(hwnd);

  testing::internal::CaptureStderr();
  MessageBoxW(nullptr, L"\x4E0B\x8F7D", L"Error", MB_ICONERROR);
  // The default writes the caption, a colon and the text as one line, converted from wide
  // characters to UTF-8: U+4E0B becomes the three bytes E4 B8 8B.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: \xE4\xB8\x8B\xE8\xBD\xBD\n");
}

struct ShellCall {
  std::string verb, file, params;
  int show;
};
std::vector<ShellCall> g_shell;

// Null texts are stored as empty ones because a std::string cannot be built from null. The window
// and the working folder are not recorded.
HINSTANCE CaptureShell(HWND, LPCSTR verb, LPCSTR file, LPCSTR params, LPCSTR, int show) {
  g_shell.push_back({verb ? verb : "", file ? file : "", params ? params : "", show});
  return WpShellExecuteDone();
}

TEST(WinportShell, HandlerCapturesAndDefaultNeedsGraphicalSession) {
  WpSetShellExecuteHandler(CaptureShell);
  // The path contains a space and is passed unquoted; the handler must receive the parameters as
  // one unchanged text.
  ShellExecuteA(nullptr, "open", "explorer.exe", "/select,/tmp/a b.zip", nullptr, SW_SHOWNORMAL);
  ASSERT_EQ(g_shell.size(), 1u);
  EXPECT_EQ(g_shell[0].file, "explorer.exe");
  EXPECT_EQ(g_shell[0].params, "/select,/tmp/a b.zip");
  EXPECT_EQ(g_shell[0].show, SW_SHOWNORMAL);
  WpSetShellExecuteHandler(nullptr);

  // Without a graphical session the default does nothing and succeeds.
  const char* display = getenv("DISPLAY");
  // The value is copied before the variable is unset, since the pointer from getenv may not
  // survive that. The pointer itself is later only compared with null, to tell whether there is
  // anything to restore.
  std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  std::string saved_wayland = wayland ? wayland : "";
  unsetenv("WAYLAND_DISPLAY");
  // By the ShellExecute convention a result above 32 means success and anything else is an error
  // code. Another program, as in the next check, is refused even with no session present.
  EXPECT_GT(reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, "open", "explorer.exe",
                                                     "/select,/tmp/x;rm -rf ~", nullptr, 1)),
            32);
  EXPECT_LE(reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, "open", "cmd.exe", "", nullptr, 1)),
            32);
  if (display) setenv("DISPLAY", saved.c_str(), 1);
  if (wayland) setenv("WAYLAND_DISPLAY", saved_wayland.c_str(), 1);
}

// A detached program runs in a session of its own with its standard
// streams on the null device; one that cannot be found is refused.
TEST(WinportShell, StartDetachedRunsAProgramOnItsOwn) {
  char folder[] = "/tmp/winport-detached-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/tell";
  const std::string told = std::string(folder) + "/told";
  {
    // The inner block closes the script before it is started; one still open for writing could be
    // incomplete or be refused by the system.
    std::ofstream out(script);
    // The script prints its process id, its session id (field 6 of its stat entry) and what its
    // input and output lead to. It writes to a side file and renames it, so the waiting loop never
    // reads half a line.
    out << "#!/bin/sh\n"
        << "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/0)"
        << " $(readlink /proc/$$/fd/1)\" > " << told << ".part\n"
        << "mv " << told << ".part " << told << "\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  int error = -1;
  ASSERT_EQ(WpStartDetached(script.c_str(), &error), 0) << error;
  // Waits for the program's line (bounded only against a hang).
  std::string line;
  // 6000 turns of 10 ms allow about a minute. The file is opened anew each time because it may not
  // exist yet.
  for (int i = 0; i < 6000 && line.empty(); ++i) {
    std::ifstream in(told);
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::istringstream fields(line);
  std::string pid, session, input, output;
  fields >> pid >> session >> input >> output;
  // A process that started its own session leads it, and a leader's process id equals the session
  // id.
  EXPECT_EQ(pid, session) << line;
  EXPECT_EQ(input, "/dev/null") << line;
  EXPECT_EQ(output, "/dev/null") << line;

  // The failure to find the program reaches the caller as a result and an error code, although the
  // program would have run detached. An empty path is reported as an invalid argument instead of a
  // missing file.
  EXPECT_EQ(WpStartDetached((std::string(folder) + "/none").c_str(), &error), -1);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(WpStartDetached("", &error), -1);
  EXPECT_EQ(error, EINVAL);
  std::filesystem::remove_all(folder);
}

// The program name is matched without regard to case but the switch is not. Everything after the
// first comma is the path, so "/select,/x,y" gives "/x,y", and a bare "/select," gives an empty
// path, which differs from null.
TEST(WinportShell, ExplorerSelectPathAndDoneValue) {
  EXPECT_GT(reinterpret_cast<intptr_t>(WpShellExecuteDone()), 32);
  struct Case {
    const char* file;
    const char* parameters;
    const char* path;  // null: not a call that selects a file
  };
  const Case cases[] = {
      {"explorer.exe", "/select,/tmp/a b.zip", "/tmp/a b.zip"},
      {"EXPLORER.EXE", "/select,/x,y", "/x,y"},
      {"explorer.exe", "/select,", ""},
      {"explorer.exe", "/SELECT,/tmp/a", nullptr},  // the switch is matched as written
      {"explorer.exe", "/select /tmp/a", nullptr},
      {"explorer", "/select,/tmp/a", nullptr},
      {"cmd.exe", "/select,/tmp/a", nullptr},
      {nullptr, "/select,/tmp/a", nullptr},
      {"explorer.exe", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const char* path = WpExplorerSelectPath(c.file, c.parameters);
    if (c.path == nullptr) {
      // Null names are spelled out because streaming a null character pointer is undefined.
      EXPECT_EQ(path, nullptr) << (c.file ? c.file : "null") << " "
                               << (c.parameters ? c.parameters : "null");
    } else {
      ASSERT_NE(path, nullptr) << c.parameters;
      EXPECT_STREQ(path, c.path);
      // "/select," is 8 characters long. As nothing is copied, the result is valid only as long as
      // the caller's parameters are.
      EXPECT_EQ(path, c.parameters + 8);  // a pointer into the parameters
    }
  }
}

}  // namespace
