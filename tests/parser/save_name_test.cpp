// The file names that servers offer are untrusted.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>

#include "TarnelSaveName.h"
#include "scratch_dir.h"

namespace {

// Only what follows the last slash or backslash counts as the name. When nothing usable is left,
// as with "..", "." or "dir/", the fallback is taken, and "download" when that is empty too.
// Control characters are replaced, not dropped, so a name made only of them still counts:
// "\x1b\x07" gives "__" and not the fallback.
TEST(SafeFileName, KeepsOnlyASafeLastSegment) {
  struct Case {
    const char* offered;
    const char* fallback;
    const char* want;
  } cases[] = {
      {"report.pdf", "x", "report.pdf"},
      {"my file (2).zip", "x", "my file (2).zip"},
      {"../../etc/passwd", "x", "passwd"},
      {"..\\..\\boot.ini", "x", "boot.ini"},
      {"/abs/path/evil.sh", "x", "evil.sh"},
      {"..", "fallback.bin", "fallback.bin"},
      {".", "fallback.bin", "fallback.bin"},
      {"dir/", "fallback.bin", "fallback.bin"},
      {"", "", "download"},
      // Control characters become "_": C0, DEL, C1 in UTF-8 and the bytes
      // 0x80 to 0x9F outside one; bidirectional marks and letters stay.
      {"a\r\nSet-Cookie: x", "x", "a__Set-Cookie: x"},
      {"\x1b[31mred", "x", "_[31mred"},
      {"del\x7f.bin", "x", "del_.bin"},
      {"csi\xC2\x9B[2J.bin", "x", "csi_[2J.bin"},
      {"nel\xC2\x85.bin", "x", "nel_.bin"},
      {"raw\x9B[2J\x80.bin", "x", "raw_[2J_.bin"},
      {"latin\xE9\xFF.bin", "x", "latin\xE9\xFF.bin"},
      {"nbsp\xC2\xA0.bin", "x", "nbsp\xC2\xA0.bin"},
      {"report\u202Efdp.exe", "x", "report\u202Efdp.exe"},
      {"\x1b\x07", "fallback\x9b.bin", "__"},
      {"...hidden", "x", "hidden"},
      {" name. ", "x", "name"},
      {"\xE4\xB8\x8B\xE8\xBD\xBD.txt", "x", "\xE4\xB8\x8B\xE8\xBD\xBD.txt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TarnelSaveName::SafeFileName(c.offered, c.fallback), c.want);
}

TEST(SafeFileName, LongNamesAreCutAtACharacterBoundary) {
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xE4\xB8\x8B";  // 300 bytes
  std::string safe = TarnelSaveName::SafeFileName(name, "x");
  EXPECT_LE(safe.size(), 255u);
  // Each character here takes three bytes, so a remainder would mean that the cut split one.
  EXPECT_EQ(safe.size() % 3, 0u);
}

// The steps build on each other: every file created here stays on disk and changes what the later
// calls return, so their order matters.
TEST(FreePath, PicksTheFirstFreeNumberedName) {
  tarnel_test::ScratchDir scratch;
  ASSERT_TRUE(scratch.Make("free-path"));
  const std::string dir = scratch.path();
  EXPECT_EQ(TarnelSaveName::FreePath(dir, "f.zip", false), dir + "/f.zip");
  fclose(fopen((dir + "/f.zip").c_str(), "w"));
  EXPECT_EQ(TarnelSaveName::FreePath(dir, "f.zip", false), dir + "/f (1).zip");
  EXPECT_EQ(TarnelSaveName::FreePath(dir, "f.zip", true), dir + "/f.zip");
  fclose(fopen((dir + "/f (1).zip").c_str(), "w"));
  // With f.zip and f (1).zip both on disk the next number is 2, and the slash that ends the
  // directory is not doubled.
  EXPECT_EQ(TarnelSaveName::FreePath(dir + "/", "f.zip", false), dir + "/f (2).zip");
  fclose(fopen((dir + "/README").c_str(), "w"));
  // Without an extension the number goes at the very end.
  EXPECT_EQ(TarnelSaveName::FreePath(dir, "README", false), dir + "/README (1)");
  // An empty directory adds no leading slash, which would turn the relative path into one at the
  // root.
  EXPECT_EQ(TarnelSaveName::FreePath("", "x", false), "x");
  // Paths this run already writes to are skipped, with --overwrite too.
  std::set<std::string> taken = {dir + "/f (2).zip", dir + "/new.iso"};
  // Numbers 1 and 2 are ruled out by different sources, the disk and the taken set.
  EXPECT_EQ(TarnelSaveName::FreePath(dir, "f.zip", false, taken), dir + "/f (3).zip");
  EXPECT_EQ(TarnelSaveName::FreePath(dir, "new.iso", false, taken), dir + "/new (1).iso");
  EXPECT_EQ(TarnelSaveName::FreePath(dir, "new.iso", true, taken), dir + "/new (1).iso");
  // f.zip exists on disk but is not in taken, so overwriting may reuse it.
  EXPECT_EQ(TarnelSaveName::FreePath(dir, "f.zip", true, taken), dir + "/f.zip");
}

TEST(NameFromLink, LastPathSegmentDecoded) {
  // The query and fragment are not part of the name.
  EXPECT_EQ(TarnelSaveName::NameFromLink("http://h/a/b/file.iso?x=1#y"), "file.iso");
  EXPECT_EQ(TarnelSaveName::NameFromLink("https://h/my%20file.zip"), "my file.zip");
  EXPECT_EQ(TarnelSaveName::NameFromLink("http://h/dir/"), "");
  // A host without a path must not pass for a file name.
  EXPECT_EQ(TarnelSaveName::NameFromLink("http://h"), "");
  // A percent sign without two hex digits behind it stays as it is.
  EXPECT_EQ(TarnelSaveName::NameFromLink("http://h/100%"), "100%");
  EXPECT_EQ(TarnelSaveName::NameFromLink("final.iso"), "final.iso");  // relative Location values
  EXPECT_EQ(TarnelSaveName::NameFromLink("/dir/x.bin?y"), "x.bin");
  EXPECT_EQ(TarnelSaveName::NameFromLink("//cdn/x/y.tar"), "y.tar");
  EXPECT_EQ(TarnelSaveName::NameFromLink("//cdn"), "");
}

}  // namespace
