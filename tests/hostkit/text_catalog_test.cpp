// The texts every host shows alike: the kit's shared catalog keeps each
// entry's arguments in its Chinese, a host's catalog falls back on it, and
// the failure texts read as the hosts have always said them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "HostTexts.h"
#include "TextCatalog.h"
#include "locale_env.h"
#include "printf_conversions.h"

namespace {

using hostkit::HostTexts;
using hostkit::TextCatalog;
using hostkit::TextEntry;
using tarnel_test::Conversions;

// LANG alone for the life of the value.
class Locale {
 public:
  explicit Locale(const char* lang) { env_.Set(nullptr, nullptr, lang); }

 private:
  tarnel_test::LocaleEnv env_;
};

TEST(PrintfConversions, AreReadAsPrintfReadsThem) {
  const struct {
    const char* format;
    // Length modifier and conversion letter of each conversion that takes an argument, in order.
    // Flags, width and precision digits are dropped, but a star stays because it takes an int of
    // its own: "%.*s" gives "*s". "%%" takes nothing and gives nothing; "?" marks a positional
    // form or a lone "%" at the end.
    std::vector<std::string> want;
  } cases[] = {
      {"plain text", {}},
      {"%s: %llu bytes\n", {"s", "llu"}},
      {"100%% of %-8.3f and %zu", {"f", "zu"}},
      {"%*d|%.*s", {"*d", "*s"}},
      {"%1$s", {"?"}},
      {"ends in %", {"?"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Conversions(c.format), c.want) << c.format;
}

// A translated text is filled with the arguments meant for the English one, so a conversion that
// differs in type or order would read the wrong argument.
TEST(TextCatalog, EverySharedChineseEntryTakesItsEnglishArguments) {
  size_t count = 0;
  const TextEntry* entries = TextCatalog::Shared().Entries(&count);
  tarnel_test::ExpectCatalogKeepsArguments(entries, count);
}

TEST(TextCatalog, AHostsCatalogTakesItsOwnEntryFirstThenTheSharedOne) {
  // The wording 自己的 shows that this table gave the answer. The count passed below has to follow
  // when a row is added.
  static const TextEntry kOwn[] = {{"Stop", "停止"}, {"partial file kept at %s", "自己的 %s"}};
  const TextCatalog own(kOwn, 2, &TextCatalog::Shared());
  {
    // The inner block ends the Chinese setting before the English one begins; one catalog object
    // must answer in both languages, so the choice cannot be fixed when it is built.
    Locale chinese("zh_CN.UTF-8");
    EXPECT_STREQ(own.Tr("Stop"), "停止");
    EXPECT_EQ(own.Format("partial file kept at %s", "/f"), "自己的 /f");
    // Not in kOwn, so the Chinese can only come from the shared catalog.
    EXPECT_EQ(own.Format("%s is complete already", "/f"), "/f 已经完整");
    // A text without an entry comes back unchanged.
    EXPECT_EQ(own.Tr(std::string("404 Not Found")), "404 Not Found");
  }
  Locale english("C");
  EXPECT_STREQ(own.Tr("Stop"), "Stop");
  EXPECT_EQ(own.Format("%s is complete already", "/f"), "/f is complete already");
}

TarnelFailure FailureOf(int32_t cause, int32_t detail, const char* text) {
  TarnelFailure failure{};
  failure.cause = cause;
  failure.detail = detail;
  // strncpy writes no terminator when the text fills the space; the last byte stays zero from the
  // initialisation above, so a longer text is cut but still ends.
  strncpy(failure.text, text, sizeof failure.text - 1);
  return failure;
}

// The cause selects the wording, and for a refused save path the detail selects the reason. A
// detail without wording of its own, such as 13, leaves the engine's text, and an empty text gets
// a general sentence.
TEST(HostTexts, FailuresAreSaidInTheHostsWords) {
  Locale english("C");
  const struct {
    TarnelFailure why;
    const char* said;
  } cases[] = {
      {FailureOf(TARNEL_CAUSE_HTTP_STATUS, 404, "404 Not Found"), "404 Not Found"},
      {FailureOf(TARNEL_CAUSE_TIMED_OUT, 0, "the server sent no answer in time"),
       "timed out: the server sent no answer in time"},
      {FailureOf(TARNEL_CAUSE_TIMED_OUT, 0, "timed out waiting for data"),
       "timed out waiting for data"},
      {FailureOf(TARNEL_CAUSE_SAVE_PATH, TARNEL_SAVE_PATH_SYMBOLIC_LINK,
                 "refused /d/f: a symbolic link, never followed"),
       "refused /d/f: it is a symbolic link, and downloads never write through one"},
      {FailureOf(TARNEL_CAUSE_SAVE_PATH, TARNEL_SAVE_PATH_NOT_REGULAR,
                 "refused /d/f: not a regular file"),
       "refused /d/f: it is not a regular file"},
      {FailureOf(TARNEL_CAUSE_SAVE_PATH, TARNEL_SAVE_PATH_HISTORY_FILE,
                 "refused /d/VXDownload.db: one of the history's own files"),
       "refused /d/VXDownload.db: it is one of the history's own files"},
      // A refusal whose text was cut is said as the engine said it.
      {FailureOf(TARNEL_CAUSE_SAVE_PATH, TARNEL_SAVE_PATH_NOT_REGULAR, "refused /d/very/lo"),
       "refused /d/very/lo"},
      {FailureOf(TARNEL_CAUSE_SAVE_PATH, 13, "Permission denied"), "Permission denied"},
      {FailureOf(TARNEL_CAUSE_NONE, 0, ""), "the download could not be started"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostTexts::Failure(c.why), c.said) << c.why.text;
}

TEST(HostTexts, AContinuationWithoutAValidatorSaysSoTheFirstTimeOnly) {
  Locale english("C");
  TarnelContinueInfo how{TARNEL_CONTINUE_UNVERIFIED, 10, 20};
  EXPECT_EQ(HostTexts::Continued("/f", how, "10B", "20B", false),
            "continuing /f at 10B of 20B without a validator: the server's version cannot be "
            "checked");
  // With the last argument true the same continuation loses only its warning.
  EXPECT_EQ(HostTexts::Continued("/f", how, "10B", "20B", true), "continuing /f at 10B of 20B");
  // The numbers are the wait in seconds, this retry and the retry limit.
  EXPECT_EQ(HostTexts::Retrying("503 Service Unavailable", 2, 1, 5),
            "503 Service Unavailable; retrying in 2 s (1 of 5)");
}

}  // namespace
