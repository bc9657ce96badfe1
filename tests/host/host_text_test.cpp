// tarndown's message catalog: every Chinese entry takes the arguments its
// English one takes (a mismatch would read the wrong argument or crash), and
// the language follows the locale as the engine's captions do.
#include "host_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "locale_env.h"
#include "printf_conversions.h"

namespace {

using hostkit::TextEntry;
using tarndown::Format;
using tarndown::Tr;
using tarnel_test::Conversions;

TEST(HostText, EveryChineseEntryTakesItsEnglishArguments) {
  size_t count = 0;
  const TextEntry* catalog = tarndown::Catalog().Entries(&count);
  tarnel_test::ExpectCatalogKeepsArguments(catalog, count);
}

// A text every host shows alike is the host kit's alone: tarndown's catalog
// holds none of its entries again.
TEST(HostText, NoEntryRepeatsOneOfTheKitsSharedTexts) {
  size_t count = 0, shared_count = 0;
  const TextEntry* catalog = tarndown::Catalog().Entries(&count);
  const TextEntry* shared = hostkit::TextCatalog::Shared().Entries(&shared_count);
  std::set<std::string> kit;
  for (size_t i = 0; i < shared_count; ++i) kit.insert(shared[i].english);
  for (size_t i = 0; i < count; ++i)
    EXPECT_EQ(kit.count(catalog[i].english), 0u) << "also the kit's: " << catalog[i].english;
}

TEST(HostTextLocale, ChineseOnlyWhereTheEngineSpeaksIt) {
  tarnel_test::LocaleEnv locale;
  const struct {
    const char *lc_all, *lc_messages, *lang;
    bool chinese;
  } cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", true},
      {nullptr, nullptr, "zh", true},
      {"zh_CN.UTF-8", nullptr, "C", true},
      {nullptr, "C", "zh_CN.UTF-8", false},  // LC_MESSAGES before LANG
      {"C", "zh_CN.UTF-8", "zh_CN.UTF-8", false},
      {nullptr, nullptr, "zh_TW.UTF-8", false},  // only Simplified Chinese is translated
      {nullptr, nullptr, "C", false},
      {nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    locale.Set(c.lc_all, c.lc_messages, c.lang);
    std::string where = std::string(c.lc_all ? c.lc_all : "-") + " " +
                        (c.lc_messages ? c.lc_messages : "-") + " " + (c.lang ? c.lang : "-");
    EXPECT_EQ(hostkit::TextCatalog::SpeaksChinese(), c.chinese) << where;
    EXPECT_STREQ(Tr("no link given"), c.chinese ? "没有给出链接" : "no link given") << where;
    EXPECT_EQ(Format("%zu waiting", size_t{3}), c.chinese ? "3 个等待中" : "3 waiting") << where;
    // A text that is not tarndown's (a server's, the engine's) stays as it is.
    EXPECT_EQ(Tr(std::string("404 Not Found")), "404 Not Found") << where;
  }
}

}  // namespace
