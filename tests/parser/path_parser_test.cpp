#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TarnelPathParser.h"
#include "scratch_dir.h"

namespace {

// Takes a result of the path parser and releases it by the documented rule:
// free() every text but the constant extension "null", the one that does not
// begin with ".".
std::string Take(const char* text, bool extension = false) {
  if (text == nullptr) return "<null>";
  std::string copy(text);
  if (!extension || text[0] == '.') free(const_cast<char*>(text));
  return copy;
}

struct PathCase {
  const char* full_path;
  const char* file_name;
  const char* folder;
  const char* extension;
};

TEST(PathParserSplit, FileNameFolderAndExtension) {
  const PathCase cases[] = {
      {"C:\\d\\f.zip", "f.zip", "C:\\d", ".zip"},
      {"/home/u/f.tar.gz", "f.tar.gz", "/home/u", ".gz"},
      // Mixed separators: whichever comes last.
      {"C:\\a/b\\c.txt", "c.txt", "C:\\a/b", ".txt"},
      {"C:/a\\b/c.txt", "c.txt", "C:/a\\b", ".txt"},
      {"C:\\d\\", "", "C:\\d", "<null>"},
      {"/tmp/dir/", "", "/tmp/dir", "<null>"},
      {"f.zip", "f.zip", "f.zip", ".zip"},
      // The last "." of the whole text, also in a folder name.
      {"C:\\a.b\\f", "f", "C:\\a.b", ".b\\f"},
      {".bashrc", ".bashrc", ".bashrc", "null"},
      {"noext", "noext", "noext", "<null>"},
      {"", "", "", "<null>"},
  };
  TarnelPathParser parser;
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.full_path);
    std::vector<char> text(c.full_path, c.full_path + strlen(c.full_path) + 1);
    EXPECT_EQ(Take(parser.GetFileNameByFullPath(text.data())), c.file_name);
    EXPECT_EQ(Take(parser.GetFilePathByFullPath(text.data())), c.folder);
    EXPECT_EQ(Take(parser.GetFileExtByFullPath(text.data()), true), c.extension);
    EXPECT_STREQ(text.data(), c.full_path);
  }
  EXPECT_EQ(parser.GetFileNameByFullPath(nullptr), nullptr);
  EXPECT_EQ(parser.GetFilePathByFullPath(nullptr), nullptr);
  EXPECT_EQ(parser.GetFileExtByFullPath(nullptr), nullptr);

  std::string big = std::string(70000, 'a') + "\\" + std::string(70000, 'b') + "." + "x";
  EXPECT_EQ(Take(parser.GetFileNameByFullPath(&big[0])).size(), 70002u);
  EXPECT_EQ(Take(parser.GetFilePathByFullPath(&big[0])).size(), 70000u);
  EXPECT_EQ(Take(parser.GetFileExtByFullPath(&big[0]), true), ".x");
}

TEST(PathParserLimits, Values) {
  const TarnelPathParser parser;
  EXPECT_EQ(parser.GetMaxPathLength(), 256u);
  EXPECT_EQ(parser.GetMaxUrlLength(), 65535u);
  EXPECT_FALSE(parser.IsMaxPathLength(0));
  EXPECT_TRUE(parser.IsMaxPathLength(1));
  EXPECT_TRUE(parser.IsMaxPathLength(256));
  EXPECT_FALSE(parser.IsMaxPathLength(257));
  EXPECT_FALSE(parser.IsMaxUrlLength(0));
  EXPECT_TRUE(parser.IsMaxUrlLength(65535));
  EXPECT_FALSE(parser.IsMaxUrlLength(65536));
}

// Runs each test with HOME and the current directory in a fresh temporary
// folder, and with winport's system directory reset afterwards.
class DefaultSavePath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Make("path"));
    dir_ = scratch_.path();
    const char* home = getenv("HOME");
    had_home_ = home != nullptr;
    if (had_home_) old_home_ = home;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(setenv("HOME", dir_.c_str(), 1), 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }

  void TearDown() override {
    WpSetSystemDirectory(nullptr);
    if (had_home_) {
      setenv("HOME", old_home_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    if (!old_cwd_.empty()) {
      EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    }
  }

  static bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  tarnel_test::ScratchDir scratch_;
  std::string dir_;
  std::string old_home_;
  bool had_home_ = false;
  std::string old_cwd_;
};

TEST_F(DefaultSavePath, UnderHomeOnLinux) {
  TarnelPathParser parser;
  char name[] = "f.zip";
  char out[512];
  memset(out, 'x', sizeof out);
  ASSERT_FALSE(IsDirectory(dir_ + "/Tarndown"));
  parser.GetDefaultSavePathByName(name, out, sizeof out);
  EXPECT_EQ(std::string(out), dir_ + "/Tarndown/f.zip");
  EXPECT_TRUE(IsDirectory(dir_ + "/Tarndown"));
  EXPECT_EQ(out[sizeof out - 1], '\0') << "the whole output is zeroed first";

  // An existing folder is used as it is.
  parser.GetDefaultSavePathByName(name, out, sizeof out);
  EXPECT_EQ(std::string(out), dir_ + "/Tarndown/f.zip");
}

// A name from a server (a probe's) goes into the path without its control
// characters; its bidirectional marks stay, as they do on disk.
TEST_F(DefaultSavePath, ControlCharactersOfTheNameAreReplaced) {
  TarnelPathParser parser;
  char name[] = "a\x1b[2J\xC2\x9B\r\n\u202E.zip";
  char out[512];
  parser.GetDefaultSavePathByName(name, out, sizeof out);
  EXPECT_EQ(std::string(out), dir_ + "/Tarndown/a_[2J___\u202E.zip");
}

TEST_F(DefaultSavePath, WindowsRuleWithSystemDirectoryOnDriveD) {
  WpSetSystemDirectory("D:\\Windows\\System32");
  TarnelPathParser parser;
  char name[] = "f.zip";
  char out[256];
  parser.GetDefaultSavePathByName(name, out, sizeof out);
  EXPECT_STREQ(out, "D:\\Tarndown\\f.zip");
  // Here the Windows path is a name in the current directory.
  EXPECT_TRUE(IsDirectory(dir_ + "/D:\\Tarndown\\"));
}

TEST_F(DefaultSavePath, OutputTooSmallStaysEmptyAndInBounds) {
  TarnelPathParser parser;
  char name[] = "f.zip";
  const std::string full = dir_ + "/Tarndown/f.zip";
  for (size_t size : {full.size(), full.size() - 5, size_t{3}, size_t{1}}) {
    SCOPED_TRACE(size);
    std::vector<char> out(size + 1, 'x');  // one guard byte behind the output
    parser.GetDefaultSavePathByName(name, out.data(), static_cast<int>(size));
    EXPECT_EQ(std::string(out.data(), size), std::string(size, '\0'));
    EXPECT_EQ(out[size], 'x');
  }
  std::vector<char> exact(full.size() + 1, 'x');
  parser.GetDefaultSavePathByName(name, exact.data(), static_cast<int>(exact.size()));
  EXPECT_EQ(std::string(exact.data()), full);

  char guard = 'x';
  parser.GetDefaultSavePathByName(name, &guard, 0);
  parser.GetDefaultSavePathByName(name, nullptr, 10);
  EXPECT_EQ(guard, 'x');

  std::string big(70000, 'n');
  std::vector<char> out(256, 'x');
  parser.GetDefaultSavePathByName(&big[0], out.data(), static_cast<int>(out.size()));
  EXPECT_EQ(out[0], '\0');
}

}  // namespace
