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

#include "printf_conversions.h"

namespace {

using tarndown::Format;
using tarndown::TextEntry;
using tarndown::Tr;
using tarnel_test::Conversions;

TEST(HostText, EveryChineseEntryTakesItsEnglishArguments) {
  size_t count = 0;
  const TextEntry* catalog = tarndown::TextCatalog(&count);
  ASSERT_GT(count, 0u);
  std::set<std::string> keys;
  for (size_t i = 0; i < count; ++i) {
    const TextEntry& e = catalog[i];
    ASSERT_NE(e.chinese, nullptr) << e.english;
    EXPECT_TRUE(keys.insert(e.english).second) << "twice in the catalog: " << e.english;
    EXPECT_NE(e.chinese[0], '\0') << e.english;
    EXPECT_EQ(Conversions(e.chinese), Conversions(e.english)) << e.english << "\n" << e.chinese;
    // A line keeps its line feeds, so that what follows it stays in place.
    std::string english = e.english, chinese = e.chinese;
    EXPECT_EQ(english.back() == '\n', chinese.back() == '\n') << e.english;
  }
}

// A text every host shows alike is the host kit's alone: tarndown's catalog
// holds none of its entries again.
TEST(HostText, NoEntryRepeatsOneOfTheKitsSharedTexts) {
  size_t count = 0, shared_count = 0;
  const TextEntry* catalog = tarndown::TextCatalog(&count);
  const TextEntry* shared = hostkit::TextCatalog::Shared().Entries(&shared_count);
  std::set<std::string> kit;
  for (size_t i = 0; i < shared_count; ++i) kit.insert(shared[i].english);
  for (size_t i = 0; i < count; ++i)
    EXPECT_EQ(kit.count(catalog[i].english), 0u) << "also the kit's: " << catalog[i].english;
}

class HostTextLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = getenv(name);
      saved_.push_back({name, value != nullptr, value != nullptr ? value : ""});
    }
  }
  void TearDown() override {
    for (const auto& s : saved_) {
      if (s.set) {
        setenv(s.name, s.value.c_str(), 1);
      } else {
        unsetenv(s.name);
      }
    }
  }
  static void Locale(const char* lc_all, const char* lc_messages, const char* lang) {
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    const char* values[] = {lc_all, lc_messages, lang};
    for (int i = 0; i < 3; ++i) {
      if (values[i] != nullptr) {
        setenv(names[i], values[i], 1);
      } else {
        unsetenv(names[i]);
      }
    }
  }

 private:
  struct Saved {
    const char* name;
    bool set;
    std::string value;
  };
  std::vector<Saved> saved_;
};

TEST_F(HostTextLocale, ChineseOnlyWhereTheEngineSpeaksIt) {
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
    Locale(c.lc_all, c.lc_messages, c.lang);
    std::string where = std::string(c.lc_all ? c.lc_all : "-") + " " +
                        (c.lc_messages ? c.lc_messages : "-") + " " + (c.lang ? c.lang : "-");
    EXPECT_EQ(tarndown::SpeaksChinese(), c.chinese) << where;
    EXPECT_STREQ(Tr("no link given"), c.chinese ? "没有给出链接" : "no link given") << where;
    EXPECT_EQ(Format("%zu waiting", size_t{3}), c.chinese ? "3 个等待中" : "3 waiting") << where;
    // A text that is not tarndown's (a server's, the engine's) stays as it is.
    EXPECT_EQ(Tr(std::string("404 Not Found")), "404 Not Found") << where;
  }
}

}  // namespace
