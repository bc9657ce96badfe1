// The exported cookie jar: a handle over the shared jar, and its files.
#include "TarnelCookieJar.h"

#include <errno.h>
#include <stdio.h>

#include <new>
#include <string>

#include "http/cookie_jar.h"
#include "winport.h"

namespace {

// The largest cookies file read: far more than a full jar's lines.
constexpr long kMaxCookiesFile = 64L * 1024 * 1024;

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

TarnelCookieJar* TarnelCookieJarCreate() {
  TarnelCookieJar* jar = new (std::nothrow) TarnelCookieJar;
  if (jar == nullptr) return nullptr;
  jar->jar = std::make_shared<tarnel_reader::CookieJar>();
  return jar;
}

void TarnelCookieJarFree(TarnelCookieJar* jar) { delete jar; }

int TarnelCookieJarLoadFile(TarnelCookieJar* jar, const char* path, int32_t* added, int* error) {
  auto fail = [error](int why) {
    if (error != nullptr) *error = why;
    return -1;
  };
  if (added != nullptr) *added = 0;
  if (jar == nullptr || path == nullptr) return fail(EINVAL);
  std::unique_ptr<FILE, FileCloser> file(fopen(path, "rbe"));
  if (!file) return fail(errno);
  // Read outside the jar's lock; only the cookies found go in under it.
  std::string text;
  char buffer[16384];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    text.append(buffer, n);
    if (text.size() > static_cast<size_t>(kMaxCookiesFile)) return fail(EFBIG);
  }
  if (ferror(file.get())) return fail(EIO);
  const size_t taken = jar->jar->ReadCookiesTxt(text, tarnel_reader::CookieClockNow());
  if (added != nullptr) *added = static_cast<int32_t>(taken);
  if (error != nullptr) *error = 0;
  return 0;
}

int TarnelCookieJarSaveFile(TarnelCookieJar* jar, const char* path, int* error) {
  if (jar == nullptr || path == nullptr) {
    if (error != nullptr) *error = EINVAL;
    return -1;
  }
  const std::string text = jar->jar->CookiesTxt(tarnel_reader::CookieClockNow());
  return WpWritePrivateFile(path, text.data(), text.size(), error);
}

int32_t TarnelCookieJarCount(TarnelCookieJar* jar) {
  return jar == nullptr ? 0 : static_cast<int32_t>(jar->jar->Cookies().size());
}
