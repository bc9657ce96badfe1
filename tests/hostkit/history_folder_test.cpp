#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "HistoryFolder.h"

namespace {

// Sets or clears one environment variable for the life of the value.
class ScopedEnv {
 public:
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
  const char* name_;
  bool had_ = false;
  std::string old_;
};

struct FolderCase {
  const char* db_dir;
  const char* tarndown_db_dir;
  const char* xdg_data_home;
  const char* home;
  const char* expected;  // nullptr: ""
};

TEST(HistoryFolderTest, TakesTheFirstSettingGivenInOrder) {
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

}  // namespace
