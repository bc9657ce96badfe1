// Local paths taken apart, and default save paths for names that came from
// servers and links, under a home directory of this run's own.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "TarnelPathParser.h"
#include "TarnelSaveName.h"
#include "fuzz_input.h"

namespace {

char g_home[] = "/tmp/tarnel-path-fuzz-XXXXXX";

// Removes the save folder and the home directory again when the run ends.
void RemoveHome() {
  const std::string folder = std::string(g_home) + "/Tarndown";
  rmdir(folder.c_str());
  rmdir(g_home);
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The save path's folder is created under $HOME.
  if (mkdtemp(g_home) == nullptr) std::abort();
  setenv("HOME", g_home, 1);
  std::atexit(RemoveHome);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int out_size = static_cast<int>(tarnel_fuzz::TakeNumber(&data, &size, 2)) - 1;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string text = input.c_str();  // what the operations see
  TarnelPathParser parser;

  auto path = tarnel_fuzz::Terminated(input);
  const char* name = parser.GetFileNameByFullPath(path.data());
  FUZZ_CHECK(name != nullptr);
  const size_t name_len = std::strlen(name);
  FUZZ_CHECK(text.compare(text.size() - name_len, name_len, name) == 0);
  for (const char* c = name; *c != '\0'; ++c) FUZZ_CHECK(!IsSeparator(*c));
  std::free(const_cast<char*>(name));

  const char* folder = parser.GetFilePathByFullPath(path.data());
  FUZZ_CHECK(folder != nullptr);
  FUZZ_CHECK(text.compare(0, std::strlen(folder), folder) == 0);
  std::free(const_cast<char*>(folder));

  const char* ext = parser.GetFileExtByFullPath(path.data());
  if (ext != nullptr && ext[0] == '.') {
    FUZZ_CHECK(text.size() >= std::strlen(ext));
    std::free(const_cast<char*>(ext));
  } else {
    FUZZ_CHECK(ext == nullptr || std::strcmp(ext, "null") == 0);
  }
  FUZZ_CHECK(std::string(path.data()) == text);

  // out_size -1 passes a negative size with no buffer at all.
  std::unique_ptr<char[]> out(out_size >= 0 ? new char[out_size] : nullptr);
  parser.GetDefaultSavePathByName(path.data(), out.get(), out_size);
  if (out_size > 0) {
    FUZZ_CHECK(tarnel_fuzz::TerminatedWithin(out.get(), static_cast<size_t>(out_size)));
    // The path ends in the name, its control characters replaced.
    const std::string name = TarnelSaveName::WithoutControls(text);
    const size_t len = std::strlen(out.get());
    FUZZ_CHECK(len == 0 || (len >= name.size() &&
                            std::strcmp(out.get() + len - name.size(), name.c_str()) == 0));
  }

  parser.IsMaxPathLength(size);
  parser.IsMaxUrlLength(size);
  return 0;
}
