// Unwrapping pasted links and finding links in text.
#include "link_text.h"

#include <gtest/gtest.h>

namespace {

TEST(LinkText, UnwrapsEveryWrappedForm) {
  // "AAhttp://h/F.zipZZ", "[FLASHGET]http://h/F.zip[FLASHGET]", "http://h/F.zip", "h/F.zip|x"
  EXPECT_EQ(tarndown::UnwrapLink("thunder://QUFodHRwOi8vaC9GLnppcFpa"), "http://h/F.zip");
  EXPECT_EQ(tarndown::UnwrapLink("THUNDER://QUFodHRwOi8vaC9GLnppcFpa"), "http://h/F.zip");
  EXPECT_EQ(tarndown::UnwrapLink("Flashget://W0ZMQVNIR0VUXWh0dHA6Ly9oL0YuemlwW0ZMQVNIR0VUXQ==&1"),
            "http://h/F.zip");
  EXPECT_EQ(tarndown::UnwrapLink("qqdl://aHR0cDovL2gvRi56aXA="), "http://h/F.zip");
  EXPECT_EQ(tarndown::UnwrapLink("fs2you://aC9GLnppcHx4"), "http://h/F.zip");
  EXPECT_EQ(tarndown::UnwrapLink("https://h/Plain"), "https://h/Plain");
  EXPECT_EQ(tarndown::UnwrapLink("thunder://bm90IG1hcmtlZA=="), "");  // markers missing
}

TEST(LinkText, DownloadableSchemes) {
  EXPECT_TRUE(tarndown::IsDownloadable("http://h/x"));
  EXPECT_TRUE(tarndown::IsDownloadable("HTTPS://h"));
  EXPECT_FALSE(tarndown::IsDownloadable("http://"));
  EXPECT_FALSE(tarndown::IsDownloadable("ftp://h/x"));
  EXPECT_FALSE(tarndown::IsDownloadable(""));
}

TEST(LinkText, FirstLinkKeepsItsLetters) {
  EXPECT_EQ(tarndown::FirstLinkIn("get it at 'http://Host/A/File.ZIP' now"),
            "http://Host/A/File.ZIP");
  EXPECT_EQ(tarndown::FirstLinkIn("thunder://QUFodHRwOi8vaC9GLnppcFpa"),
            "thunder://QUFodHRwOi8vaC9GLnppcFpa");
  EXPECT_EQ(tarndown::FirstLinkIn("no links here"), "");
}

TEST(LinkText, KivoForms) {
  EXPECT_EQ(tarndown::KivoLink("http://h/x"), "kivo://download?xs=http://h/x");
  EXPECT_EQ(tarndown::KivoLink("nothing"), "");
}

}  // namespace

TEST(LinkText, WithoutUserinfoHidesThePassword) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"http://user:pw@h/x", "http://h/x"},
      {"https://u:p%40ss@127.0.0.1:8080/a?b=c@d", "https://127.0.0.1:8080/a?b=c@d"},
      {"http://h/path@odd", "http://h/path@odd"},
      {"no scheme user@h", "no scheme user@h"},
      {"http://a@b@h", "http://h"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarndown::WithoutUserinfo(c.in), c.out) << c.in;
}
