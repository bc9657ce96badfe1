/*
 * Checks how the history's folder is chosen and how it is made ready. Locate is run under set
 * environment variables and compared as plain paths, while Open works on real directories inside a
 * scratch folder. The environment belongs to the whole process, so each change to it goes through
 * a guard that puts the old value back before the next case or test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "HistoryFolder.h"
#include "MultiTaskDown.h"
#include "scratch_dir.h"

namespace {

// Sets or clears one environment variable for the life of the value.
class ScopedEnv {
 public:
  // A null value clears the variable, while "" sets it to empty. The old value is copied because
  // setenv may invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass literals.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// For the three variables nullptr means unset and "" means set but empty.
struct FolderCase {
  const char* db_dir;
  const char* tarndown_db_dir;
  const char* xdg_data_home;
  const char* home;
  const char* expected;  // nullptr: ""
};

TEST(HistoryFolderTest, TakesTheFirstSettingGivenInOrder) {
  // Each row takes away the setting that won before it. An empty XDG_DATA_HOME counts as unset and
  // falls through to HOME, and the last row shows a given path being normalised.
  const FolderCase cases[] = {
      {"/given", "/env", "/xdg", "/home/u", "/given"},
      {"", "/env", "/xdg", "/home/u", "/env"},
      {"", nullptr, "/xdg", "/home/u", "/xdg/tarndown"},
      {"", nullptr, "", "/home/u", "/home/u/.local/share/tarndown"},
      {"", nullptr, nullptr, nullptr, nullptr},
      {"/a/./b/../c", nullptr, nullptr, nullptr, "/a/c"},
  };
  for (const FolderCase& c : cases) {
    ScopedEnv a("TARNDOWN_DB_DIR", c.tarndown_db_dir);
    ScopedEnv b("XDG_DATA_HOME", c.xdg_data_home);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(hostkit::HistoryFolder::Locate(c.db_dir), c.expected != nullptr ? c.expected : "")
        << "db_dir " << c.db_dir;
  }
}

TEST(HistoryFolderTest, ARelativeSettingIsTakenFromTheCurrentDirectory) {
  ScopedEnv a("TARNDOWN_DB_DIR", "rel/db");
  EXPECT_EQ(hostkit::HistoryFolder::Locate(""),
            (std::filesystem::current_path() / "rel" / "db").lexically_normal().string());
}

// Open makes the folder the user's alone and the engine's tables in it; a
// path that cannot hold them is said, and the engine still points there.
TEST(HistoryFolderTest, OpenMakesAPrivateFolderWithTheTablesOrSaysWhyNot) {
  tarnel_test::ScratchDir scratch;
  ASSERT_TRUE(scratch.Make("history"));
  // Neither level exists yet, so Open has to make both; the permission check below looks at the
  // upper one, which must be private too.
  const std::string folder = scratch.path() + "/a/b";
  hostkit::HistoryFolder::Opened opened = hostkit::HistoryFolder::Open(folder);
  EXPECT_TRUE(opened.usable) << opened.why;
  EXPECT_EQ(opened.folder, folder);
  EXPECT_TRUE(std::filesystem::exists(folder + "/VXDownload.db"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/VXDownDone.db"));
  EXPECT_EQ(
      std::filesystem::status(scratch.path() + "/a").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_all);

  // A regular file stands where the folder should be, so no directory can be made there.
  const std::string file = scratch.path() + "/taken";
  std::ofstream(file) << "x";
  opened = hostkit::HistoryFolder::Open(file);
  EXPECT_FALSE(opened.usable);
  EXPECT_FALSE(opened.why.empty());
  // Nothing is recorded in the current directory meanwhile.
  MultiTaskDown::UseDatabaseFolder(nullptr);
}

}  // namespace
