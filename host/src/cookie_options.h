// get's and resume's cookie options, and the run's cookie jar they fill:
// every download of a run shares one jar, so that a cookie one answer sets
// goes with the later requests it matches; -b and --load-cookies fill it
// first, --cookie-jar writes it when the run ends.
#ifndef TARNDOWN_COOKIE_OPTIONS_H
#define TARNDOWN_COOKIE_OPTIONS_H

#include <memory>
#include <string>
#include <vector>

#include "TarnelCookieJar.h"
#include "commands.h"

namespace tarndown {

struct CookieOptions {
  // -b "name=value; ...": sent as a Cookie field to each link's own origin,
  // as -H "Cookie: ..." is. Joined with "; " when given more than once.
  std::string cookie;
  // -b FILE, --load-cookies FILE: Netscape cookies.txt files read into the jar.
  std::vector<std::string> load_files;
  // --cookie-jar FILE, --save-cookies FILE: where the jar goes at the end.
  std::string save_file;
};

// Takes args[*i] (and its value, moving *i past it) when it is one of the
// cookie options: 1 when taken, 0 when it is another argument, -1 with *why
// for a usage error.
int TakeCookieOption(const Args& args, size_t* i, CookieOptions* options, std::string* why);

// The run's jar: made with the run, filled from the files options name.
class RunCookies {
 public:
  RunCookies();
  ~RunCookies();
  RunCookies(const RunCookies&) = delete;
  RunCookies& operator=(const RunCookies&) = delete;

  // Reads options' files into the jar; false with *why for one that cannot
  // be read.
  bool Load(const CookieOptions& options, std::string* why);
  // Writes the jar to options.save_file, when one was named (mode 0600);
  // false with *why when it cannot be written.
  bool Save(const CookieOptions& options, std::string* why);
  // The jar, for the downloads' options; it lives as long as this object.
  TarnelCookieJar* jar() const { return jar_; }

 private:
  TarnelCookieJar* jar_;
};

}  // namespace tarndown

#endif  // TARNDOWN_COOKIE_OPTIONS_H
