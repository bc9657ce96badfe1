// A fresh folder for one test, benchmark or fuzz run, removed with all it
// holds when left or destroyed. Enter also makes it the current directory
// (where the engine and the tables open their database files) until Leave.
#ifndef TARNEL_TESTS_SUPPORT_SCRATCH_DIR_H
#define TARNEL_TESTS_SUPPORT_SCRATCH_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tarnel_test {

class ScratchDir {
 public:
  ScratchDir() = default;
  ~ScratchDir() { Leave(); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Makes "<parent>/tarnel-<label>-XXXXXX"; false when it cannot be made.
  bool Make(const std::string& label,
            const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    Leave();
    std::string pattern = (parent / ("tarnel-" + label + "-XXXXXX")).string();
    if (mkdtemp(&pattern[0]) == nullptr) return false;
    dir_ = pattern;
    return true;
  }
  // Makes the folder and makes it the current directory.
  bool Enter(const std::string& label,
             const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    if (!Make(label, parent)) return false;
    old_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    return true;
  }
  // Back to the directory Enter left, and the folder removed, even where a
  // test took its write permission away.
  void Leave() {
    if (dir_.empty()) return;
    std::error_code ignored;
    if (!old_dir_.empty()) std::filesystem::current_path(old_dir_, ignored);
    old_dir_.clear();
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }

  // The folder's full path, empty when there is none.
  const std::string& path() const { return dir_; }

 private:
  std::filesystem::path old_dir_;
  std::string dir_;
};

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_SCRATCH_DIR_H
