// The locale variables a test sets (LC_ALL, LC_MESSAGES, LANG), put back as
// they were when the value goes.
#ifndef TARNEL_TESTS_SUPPORT_LOCALE_ENV_H
#define TARNEL_TESTS_SUPPORT_LOCALE_ENV_H

#include <stdlib.h>

#include <string>
#include <vector>

namespace tarnel_test {

class LocaleEnv {
 public:
  LocaleEnv() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = getenv(name);
      saved_.push_back({name, value != nullptr, value != nullptr ? value : ""});
    }
  }
  ~LocaleEnv() {
    for (const Saved& s : saved_) Put(s.name, s.set ? s.value.c_str() : nullptr);
  }
  LocaleEnv(const LocaleEnv&) = delete;
  LocaleEnv& operator=(const LocaleEnv&) = delete;

  // Sets the three (null: unset).
  void Set(const char* lc_all, const char* lc_messages, const char* lang) {
    Put("LC_ALL", lc_all);
    Put("LC_MESSAGES", lc_messages);
    Put("LANG", lang);
  }

 private:
  static void Put(const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  struct Saved {
    const char* name;
    bool set;
    std::string value;
  };
  std::vector<Saved> saved_;
};

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_LOCALE_ENV_H
