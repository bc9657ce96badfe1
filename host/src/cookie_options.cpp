/*
 * Sorts cookie arguments into a CookieOptions and carries cookies between files and the run's jar.
 * TakeCookieOption only records text and file names; nothing is opened until Load reads the
 * recorded files into the jar, in the order given. Save belongs after the run's requests, when the
 * jar holds what they left in it. A failure comes back as a reason in *why for the caller to
 * print.
 */
#include "cookie_options.h"

#include <errno.h>
#include <string.h>

#include "host_text.h"
#include "list_table.h"

namespace tarndown {
namespace {

// A control byte would end the Cookie field it goes into.
bool HasControl(const std::string& text) {
  // Unsigned, or UTF-8 bytes from 0x80 up could turn negative and count as below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

int TakeCookieOption(const Args& args, size_t* i, CookieOptions* options, std::string* why) {
  const std::string& arg = args[*i];
  const bool cookie = arg == "-b" || arg == "--cookie";
  const bool load = arg == "--load-cookies";
  const bool save = arg == "--cookie-jar" || arg == "--save-cookies";
  if (!cookie && !load && !save) return 0;
  if (*i + 1 >= args.size()) {
    *why = Format("%s needs a value", arg.c_str());
    return -1;
  }
  const std::string& value = args[++*i];
  // The "=" decides: -b a=1 is cookie text, -b jar.txt a file. A file with "=" in its name needs
  // --load-cookies.
  if (cookie && value.find('=') != std::string::npos) {
    // Cookies as a Cookie field's value: "name=value; name2=value2".
    if (HasControl(value)) {
      *why = Format("%s takes \"name=value; ...\" on one line, not %s", arg.c_str(),
                    Printable(value).c_str());
      return -1;
    }
    // Trailing separators go before joining: "a=1; " and then "b=2" give "a=1; b=2".
    std::string given = value;
    while (!given.empty() && (given.back() == ' ' || given.back() == ';')) given.pop_back();
    if (!given.empty()) options->cookie += (options->cookie.empty() ? "" : "; ") + given;
    return 1;
  }
  // As curl takes it: -b "" reads nothing (cookies are kept within the run
  // anyway).
  if (cookie && value.empty()) return 1;
  if (value.empty()) {
    *why = Format("%s needs a file name", arg.c_str());
    return -1;
  }
  // A repeated save option replaces the earlier name, while load files add up.
  if (save) {
    options->save_file = value;
  } else {
    options->load_files.push_back(value);
  }
  return 1;
}

RunCookies::RunCookies() : jar_(TarnelCookieJarCreate()) {}

RunCookies::~RunCookies() { TarnelCookieJarFree(jar_); }

bool RunCookies::Load(const CookieOptions& options, std::string* why) {
  // The constructor cannot report a failed creation, so it surfaces here.
  if (jar_ == nullptr) {
    *why = strerror(ENOMEM);
    return false;
  }
  for (const std::string& file : options.load_files) {
    int error = 0;
    if (TarnelCookieJarLoadFile(jar_, file.c_str(), nullptr, &error) != 0) {
      *why = Format("cannot read cookies from %s: %s", file.c_str(), strerror(error));
      return false;
    }
  }
  return true;
}

bool RunCookies::Save(const CookieOptions& options, std::string* why) {
  if (options.save_file.empty() || jar_ == nullptr) return true;
  int error = 0;
  if (TarnelCookieJarSaveFile(jar_, options.save_file.c_str(), &error) != 0) {
    *why = Format("cannot write cookies to %s: %s", options.save_file.c_str(), strerror(error));
    return false;
  }
  return true;
}

}  // namespace tarndown
