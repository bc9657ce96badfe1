// Shared by the table tests: a fresh temporary current directory per test,
// the rows of a database file read back through SQLite itself, the message
// boxes shown meanwhile, and the number of descriptors open on a file.
#ifndef TARNEL_TESTS_TASKDB_TABLE_TEST_FIXTURE_H
#define TARNEL_TESTS_TASKDB_TABLE_TEST_FIXTURE_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "winport.h"

using Rows = std::vector<std::vector<std::string>>;

// Stands for SQL NULL in Rows.
inline const char kNull[] = "<null>";

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Enter("taskdb"));
    Boxes().clear();
    Captions().clear();
    previous_handler_ = WpSetMessageBoxHandler(&CaptureBox);
  }

  void TearDown() override {
    WpSetMessageBoxHandler(previous_handler_);
    scratch_.Leave();
  }

  // Every row of sql run on the file through a connection of the test's own.
  static Rows ReadRows(const char* file, const char* sql) {
    Rows rows;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file, &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    EXPECT_EQ(rc, SQLITE_OK) << file;
    if (rc != SQLITE_OK) return rows;
    sqlite3_stmt* stmt_raw = nullptr;
    rc = sqlite3_prepare_v2(db.get(), sql, -1, &stmt_raw, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(stmt_raw, sqlite3_finalize);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db.get());
    if (rc != SQLITE_OK) return rows;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt.get(), i);
        row.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : kNull);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // The texts and captions of the message boxes shown since SetUp.
  static std::vector<std::wstring>& Boxes() {
    static std::vector<std::wstring> boxes;
    return boxes;
  }
  static std::vector<std::wstring>& Captions() {
    static std::vector<std::wstring> captions;
    return captions;
  }

  // Descriptors of this process open on file_name in the current directory.
  static int OpenDescriptors(const char* file_name) {
    std::string target = (std::filesystem::current_path() / file_name).string();
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      auto link = std::filesystem::read_symlink(entry.path(), error);
      if (!error && link == target) ++count;
    }
    return count;
  }

  // Makes and enters a directory below the temporary one whose full path is
  // length characters long.
  void EnterDirectoryOfLength(size_t length) {
    std::string base = std::filesystem::current_path().string();
    ASSERT_LT(base.size() + 1, length);
    std::string path = base;
    while (path.size() < length) {
      size_t room = length - path.size() - 1;  // minus the separator
      // Leave no component of a single character at the end.
      size_t part = room > 200 ? 100 : room;
      ASSERT_GT(part, 0u) << "no room left for a directory name";
      path += "/" + std::string(part, 'd');
      std::filesystem::create_directory(path);
    }
    ASSERT_EQ(path.size(), length);
    std::filesystem::current_path(path);
  }

 private:
  static int CaptureBox(HWND, LPCWSTR text, LPCWSTR caption, UINT) {
    Boxes().push_back(text != nullptr ? text : L"");
    Captions().push_back(caption != nullptr ? caption : L"");
    return IDOK;
  }

  tarnel_test::ScratchDir scratch_;
  WpMessageBoxHandler previous_handler_ = nullptr;
};

#endif  // TARNEL_TESTS_TASKDB_TABLE_TEST_FIXTURE_H
