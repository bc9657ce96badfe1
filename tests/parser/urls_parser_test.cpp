/*
 * Checks TarnelUrlsParser in four areas: Base64 decoding, unwrapping download links, the small
 * string routines, and rewriting links into "kivo" form. Most cases run from tables of input and
 * expected text. Operations take writable text and may lower its case or cut it, so each run gets
 * its own copy. Failure is recognised by address, because its text is empty and so are some valid
 * results. Results live in buffers that later calls rewrite, so several tests feed one result into
 * the next call or check that a saved position is dropped.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TarnelUrlsParser.h"
#include "base64.h"

namespace {

using tarnel_test::Base64;

// The library's failure value, as handed out by any failing link operation.
const char* Failure() {
  // A writable array, since the operation takes a char pointer. "none" lacks the link prefix, so
  // the call fails. The parser here is a temporary, so comparing with the returned address works
  // only if other instances hand out the same one.
  char text[] = "none";
  return TarnelUrlsParser().DupQqdlLink(text);
}

// Fixture for tests that need both the text and the address of a result. Call() keeps the raw
// pointer in last_, so a test can tell an empty link from a failure; both read as "".
class UrlsParserTest : public ::testing::Test {
 protected:
  // Runs op on a writable copy of text and returns the result as a string.
  template <typename Op>
  std::string Call(const std::string& text, Op op) {
    // The buffer is a member, not a local, because a result may point into it and writable() reads
    // it after the call.
    buffer_.assign(text.begin(), text.end());
    buffer_.push_back('\0');
    const char* result = (parser_.*op)(buffer_.data());
    last_ = result;
    // Null gets its own text, since building a std::string from a null pointer is undefined.
    return result != nullptr ? std::string(result) : std::string("<null>");
  }
  // Shows the caller's text as the last operation left it, including any cut or lowered letters.
  const char* writable() { return buffer_.data(); }

  TarnelUrlsParser parser_;
  std::vector<char> buffer_;
  // Raw pointer of the latest Call(); meant for comparison with Failure(). The next Call()
  // replaces it.
  const char* last_ = nullptr;
};

// --- base64 -----------------------------------------------------------------

TEST(UrlsParserBase64, DecodesGroupsPaddingAndLineBreaks) {
  // The expected output is a std::string, so its size gives the expected byte count as well as the
  // content.
  struct Case {
    const char* in;
    std::string out;
  };
  // An unfinished group still yields its complete bytes. For "QU", Q is 16 and U is 20, so (16 <<
  // 2) | (20 >> 4) is 65, which is "A". With J, which is 9, the next byte is ((20 & 15) << 4) | (9
  // >> 2), or 66, "B".
  const Case cases[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"QUI=", "AB"},              // one "=": two bytes
      {"QQ==", "A"},               // two "=": one byte
      {"QUJD\r\nREVG", "ABCDEF"},  // CR LF between groups
      {"QUJD\nREVG\r", "ABCDEF"},
      {"QU", "A"},  // text ends inside a group
      {"QUJ", "AB"},
      {"Q",
       std::string(1, static_cast<char>(16 << 2))},  // lone character: its value shifted by two
      {"=QUJD", ""},  // outside the alphabet at the first place ends decoding
      {"QUJD!UJD", "ABC"},
      {"QUJD QUJD", "ABC"},
  };
  TarnelUrlsParser p;
  for (const Case& c : cases) {
    unsigned char dst[64];
    // Filling with a nonzero value makes the check of dst[n] meaningful: a zero there must have
    // been written by the decoder.
    std::memset(dst, 0x55, sizeof(dst));
    const int n = p.un_base64(dst, reinterpret_cast<const unsigned char*>(c.in),
                              static_cast<int>(std::strlen(c.in)));
    EXPECT_EQ(n, static_cast<int>(c.out.size())) << c.in;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dst), n), c.out) << c.in;
    EXPECT_EQ(dst[n], 0) << c.in;
  }
}

TEST(UrlsParserBase64, StopsAtGivenLength) {
  TarnelUrlsParser p;
  unsigned char dst[16];
  // The source holds two full groups, but length 4 covers just the first. The decoder must go by
  // the length and not by the terminator, and still end its output with a zero at dst[3].
  EXPECT_EQ(p.un_base64(dst, reinterpret_cast<const unsigned char*>("QUJDREVG"), 4), 3);
  EXPECT_STREQ(reinterpret_cast<char*>(dst), "ABC");
}

// Values follow the order A-Z, a-z, 0-9, +, /. So "z" is 26 + 25 = 51 and "9" is 52 + 9 = 61.
// Padding and the terminator have no value and give -1.
TEST(UrlsParserBase64, AlphabetLookups) {
  TarnelUrlsParser p;
  EXPECT_EQ(p.value('A'), 0);
  EXPECT_EQ(p.value('z'), 51);
  EXPECT_EQ(p.value('9'), 61);
  EXPECT_EQ(p.value('+'), 62);
  EXPECT_EQ(p.value('/'), 63);
  EXPECT_EQ(p.value('='), -1);
  EXPECT_EQ(p.value('\0'), -1);
  EXPECT_TRUE(p.isbase64('/'));
  EXPECT_FALSE(p.isbase64('='));
  EXPECT_FALSE(p.isbase64('\0'));
  // A byte above 127 is negative where char is signed, so this also covers a lookup with a
  // negative character.
  EXPECT_FALSE(p.isbase64(static_cast<char>(0xC3)));
}

// --- link decoders ------------------------------------------------------------

TEST_F(UrlsParserTest, ThunderLinks) {
  auto op = &TarnelUrlsParser::DupThunderLink;
  // The payload wraps the address in "AA" and "ZZ". The prefix matches in either case, while the
  // decoded address keeps its own.
  EXPECT_EQ(Call("thunder://" + Base64("AAhttp://h/a.zipZZ"), op), "http://h/a.zip");
  EXPECT_EQ(Call("THUNDER://" + Base64("AAhttp://h/B.zipZZ"), op), "http://h/B.zip");
  // Both marks with nothing between them are a valid empty link, so the address must differ from
  // the failure value.
  EXPECT_EQ(Call("thunder://" + Base64("AAZZ"), op), "");
  EXPECT_NE(last_, Failure());
  // In turn: one "A" missing, one "Z" missing, marks in lower case, too few characters for both
  // marks, and no payload.
  for (const std::string& bad : {Base64("Ahttp://hZZ"), Base64("AAhttp://hZ"),
                                 Base64("aahttp://hzz"), Base64("AZZ"), std::string()}) {
    EXPECT_EQ(Call("thunder://" + bad, op), "");
    EXPECT_EQ(last_, Failure()) << bad;
  }
  Call("thundr://" + Base64("AAhttp://hZZ"), op);
  EXPECT_EQ(last_, Failure());
  // The payload's case matters: lowering it changes the decoded bytes.
  std::string payload = Base64("AAhttp://h/XZZ");
  // Lowering turns the leading "QU" into "qu", with values 42 and 46. The first byte becomes (42
  // << 2) | (46 >> 4) = 170 instead of 65, so the "AA" mark is gone.
  for (char& ch : payload) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Call("thunder://" + payload, op);
  EXPECT_EQ(last_, Failure());
}

TEST_F(UrlsParserTest, FlashgetLinksEndAtAmpersandInCallersText) {
  auto op = &TarnelUrlsParser::DupFlashgetLink;
  const std::string payload = Base64("[FLASHGET]http://h/f.exe[FLASHGET]");
  EXPECT_EQ(Call("Flashget://" + payload + "&18928&1", op), "http://h/f.exe");
  // The operation ends the payload by writing a terminator over the "&" in the caller's own
  // buffer, so the text after it is lost to the caller.
  EXPECT_EQ(std::string(writable()), "Flashget://" + payload);
  EXPECT_EQ(Call("FLASHGET://" + payload, op), "http://h/f.exe");
  // The two markers need ten characters each. With nothing between them the link is empty but
  // valid.
  EXPECT_EQ(Call("flashget://" + Base64("[FLASHGET][FLASHGET]"), op), "");
  EXPECT_NE(last_, Failure());
  // A single marker can't serve as both start and end. The markers are compared with their case,
  // unlike the link prefix.
  for (const char* bad : {"[FLASHGET]", "[FLASHGET]http://h[flashget]",
                          "[flashget]http://h[FLASHGET]", "http://h[FLASHGET]"}) {
    Call("Flashget://" + Base64(bad), op);
    EXPECT_EQ(last_, Failure()) << bad;
  }
}

TEST_F(UrlsParserTest, QqdlAndRayfileLinks) {
  EXPECT_EQ(Call("QQDL://" + Base64("http://q/x"), &TarnelUrlsParser::DupQqdlLink), "http://q/x");
  // This form has no marks around the address, so an empty payload decodes to an empty link and
  // counts as success.
  EXPECT_EQ(Call("qqdl://", &TarnelUrlsParser::DupQqdlLink), "");
  EXPECT_NE(last_, Failure());
  Call("qqd://abc", &TarnelUrlsParser::DupQqdlLink);
  EXPECT_EQ(last_, Failure());

  auto op = &TarnelUrlsParser::DupRayfileLink;
  EXPECT_EQ(Call("fs2you://" + Base64("dl.host/f.zip|1234|x"), op), "http://dl.host/f.zip");
  EXPECT_EQ(Call("FS2YOU://" + Base64("dl.host/g"), op), "http://dl.host/g");
  Call("fs2yo://abc", op);
  EXPECT_EQ(last_, Failure());
}

TEST_F(UrlsParserTest, LongPayloadIsCutAtWorkArea) {
  // Longer than the 4095 bytes that a decoder keeps, so the end of each decoded text is lost.
  const std::string inner(5000, 'x');
  // The cut loses the end marker, so the wrapped forms fail...
  Call("thunder://" + Base64("AA" + inner + "ZZ"), &TarnelUrlsParser::DupThunderLink);
  EXPECT_EQ(last_, Failure());
  Call("Flashget://" + Base64("[FLASHGET]" + inner + "[FLASHGET]"),
       &TarnelUrlsParser::DupFlashgetLink);
  EXPECT_EQ(last_, Failure());
  // ...and the plain one keeps its first 4095 bytes.
  EXPECT_EQ(Call("qqdl://" + Base64(inner), &TarnelUrlsParser::DupQqdlLink),
            std::string(4095, 'x'));
}

// The text is tested against the one prefix that the caller names, with no search for others. The
// comparison runs through "://", which keeps "http" and "https" apart and rejects "https:/", one
// character short.
TEST(UrlsParserProtocol, KnownPrefixesIgnoreCase) {
  TarnelUrlsParser p;
  using P = TarnelUrlsParser;
  struct Case {
    const char* text;
    P::protocol_sig sig;
    bool known;
  };
  // The two cast values name no prefix used above. They must give false and not index past the
  // prefix list.
  const Case cases[] = {
      {"ThUnDeR://x", P::sig_thunder, true},
      {"flashget://x", P::sig_flashget, true},
      {"QQDL://", P::sig_qqdl, true},
      {"Fs2You://a", P::sig_rayfile, true},
      {"HTTP://a", P::sig_http, true},
      {"https://a", P::sig_https, true},
      {"http://a", P::sig_https, false},
      {"https:/", P::sig_https, false},
      {"", P::sig_http, false},
      {"http://a", static_cast<P::protocol_sig>(6), false},
      {"http://a", static_cast<P::protocol_sig>(-1), false},
  };
  for (const Case& c : cases) {
    // A std::string copy supplies the writable pointer that the operation asks for.
    std::string text = c.text;
    EXPECT_EQ(p.IsKnownProtocol(&text[0], c.sig), c.known) << c.text << " " << c.sig;
  }
}

TEST(UrlsParserProtocol, FirstSchemeByListOrderAndLowercased) {
  TarnelUrlsParser p;
  struct Case {
    const char* text;
    int pos;
  };
  const Case cases[] = {
      {"get FTP://a then HTTP://b", 17},  // list order, not position
      {"x mxie://a foxy://b", 11},
      {"ed2k://|file| magnet://q", 0},
      {"HTTPS://only", -1},
      {"magnet:?xt=urn:btih:abc&dn=x", -1},
      {"qqdl://abc", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(p.first_protocol_of_pos(&text[0]), c.pos) << c.text;
    std::string lower = c.text;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The caller's text is lowered in place, and that holds for the cases that return -1 too.
    EXPECT_EQ(text, lower);
  }
  // An opening character is returned as itself; a closing one is no opener and gives -1.
  EXPECT_EQ(p.first_prefix_of_chr('('), '(');
  EXPECT_EQ(p.first_prefix_of_chr('"'), '"');
  EXPECT_EQ(p.first_prefix_of_chr(')'), -1);
}

// The character before the scheme is looked at first: after a quote, the link ends at the matching
// quote. Otherwise ends are tried in a fixed order, and the first kind found cuts the link even if
// another kind stands earlier. Links come out in lower case because the scheme search lowers the
// text.
TEST_F(UrlsParserTest, ProtocolLinkCutRules) {
  struct Case {
    const char* text;
    const char* link;
  };
  const Case cases[] = {
      {"<a href=\"HTTP://Host/A.zip\">x</a>", "http://host/a.zip"},
      {"'ftp://x/y' z", "ftp://x/y"},
      {"\"http://a/(b)\" x", "http://a/(b)"},  // a quote wins over ")"
      {"\"http://a/b) c", "http://a/b) c"},    // unmatched quote: only tab, CR, LF cut
      {"see (http://a/b) and", "http://a/b"},
      {"list: http://a/b,http://c", "http://a/b"},
      {"x=http://a/b,c)d", "http://a/b,c"},         // ")" before ","
      {"url = http://a/b c d", "http://a/b c d"},   // spaces never end a link
      {"http://a/b\nmore\tx", "http://a/b\nmore"},  // tab searched before LF
      {"http://a/b\r\nx", "http://a/b"},
      {"http://a/b\nx", "http://a/b"},
      {"http://a/b", "http://a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.text, &TarnelUrlsParser::dup_protocol_link), c.link) << c.text;
  }
  // "https" is not among the schemes searched for. The text has no capitals, so it must come back
  // unchanged from the failed search.
  Call("nothing here https://x", &TarnelUrlsParser::dup_protocol_link);
  EXPECT_EQ(last_, Failure());
  EXPECT_STREQ(writable(), "nothing here https://x");
}

// --- string routines ------------------------------------------------------------

TEST(UrlsParserStrings, TokensAndFieldsShareOnePosition) {
  TarnelUrlsParser p;
  char fields[] = "ed2k://|file|name|5";
  EXPECT_STREQ(p.dup_split_array(fields, 2, '|'), "name");
  EXPECT_STREQ(fields, "ed2k://|file|name|5");  // the caller's text is not cut
  EXPECT_STREQ(p.strtok(nullptr, "|"), "5");    // continues in the copy
  EXPECT_EQ(p.strtok(nullptr, "|"), nullptr);

  // Delimiters at the start are skipped, but later ones each end a token, so empty tokens appear,
  // unlike with the standard strtok. ",a,,b," gives "a", "", "b" and a last "" after the final
  // comma.
  char text[] = ",a,,b,";
  std::vector<std::string> tokens;
  for (char* t = p.strtok(text, ","); t != nullptr; t = p.strtok(nullptr, ",")) tokens.push_back(t);
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "", "b", ""}));

  // When skipping reaches the end of the text, one empty token is still handed out before null.
  char only[] = ",,,";
  EXPECT_STREQ(p.strtok(only, ","), "");
  EXPECT_EQ(p.strtok(nullptr, ","), nullptr);

  // Each call counts from the start again, so the indexes are independent of earlier calls. The
  // skipped leading bars take no index; an index past the last field or below zero gives null.
  char split[] = "||a||b";
  EXPECT_STREQ(p.dup_split_array(split, 0, '|'), "a");
  EXPECT_STREQ(p.dup_split_array(split, 1, '|'), "");
  EXPECT_STREQ(p.dup_split_array(split, 2, '|'), "b");
  EXPECT_EQ(p.dup_split_array(split, 3, '|'), nullptr);
  EXPECT_EQ(p.dup_split_array(split, -1, '|'), nullptr);
}

TEST(UrlsParserStrings, TokenPositionDoesNotOutliveTheCopyItPointsInto) {
  TarnelUrlsParser p;
  char fields[] = "a|b|c";
  // The saved position now stands before "b|c" in the copy. Once strdup replaces that copy, going
  // on from there would read unrelated text, so the next token must be null and not "b".
  EXPECT_STREQ(p.dup_split_array(fields, 0, '|'), "a");
  p.strdup("x");  // replaces the copy that the saved position pointed into
  EXPECT_EQ(p.strtok(nullptr, "|"), nullptr);
}

TEST(UrlsParserStrings, ResultBuffers) {
  TarnelUrlsParser p;
  const char* copy = p.strdup("abc");
  EXPECT_STREQ(copy, "abc");
  // Source and destination may be the same storage here, so the content has to survive the
  // rewrite.
  EXPECT_STREQ(p.strdup(copy), "abc");  // built from its own previous content
  EXPECT_STREQ(p.add_str_dup("ab", "cd"), "abcd");
  const char* cut = p.dup_sub_str("abcdef", 3);
  EXPECT_STREQ(cut, "abc");
  // Both arguments point at the same earlier result, which must stay readable until the joined
  // text is complete.
  const char* joined = p.add_str_dup(cut, cut);
  EXPECT_STREQ(joined, "abcabc");
  // A length of 0 means the whole text, not an empty one. A length past the end is held to the
  // text.
  EXPECT_STREQ(p.dup_sub_str("abc", 0), "abc");
  EXPECT_STREQ(cut, "abc");  // the copy buffer was written, not the cut buffer
  EXPECT_STREQ(p.dup_sub_str("abc", 99), "abc");
  EXPECT_EQ(p.strdup(nullptr), nullptr);
  // Another instance sees the same buffers.
  TarnelUrlsParser other;
  other = p;
  // The left argument of the next call is itself a joined result. It must be read before the
  // buffer that holds it is overwritten.
  const char* mine = p.add_str_dup("x", "y");
  EXPECT_STREQ(other.add_str_dup(mine, "z"), "xyz");
}

TEST(UrlsParserStrings, CompareFormatAndClasses) {
  TarnelUrlsParser p;
  EXPECT_EQ(p.strnicmp("abc", "xyz", 0), 0);
  EXPECT_EQ(p.strnicmp("HeLLo", "hello", 5), 0);
  EXPECT_EQ(p.strnicmp("abcX", "ABCY", 3), 0);
  EXPECT_LT(p.strnicmp("abc", "abd", 3), 0);
  EXPECT_GT(p.strnicmp("abd", "ABC", 3), 0);
  // The comparison ends at the shorter text's terminator, so a count beyond both texts reads no
  // further, and the shorter text sorts first.
  EXPECT_LT(p.strnicmp("ab", "abc", 10), 0);
  EXPECT_EQ(p.strnicmp("ab", "ab", 10), 0);

  char buf[8];
  EXPECT_EQ(p.snprintf(buf, sizeof(buf), "%s-%d", "ab", 12), 5);
  EXPECT_STREQ(buf, "ab-12");
  // Truncation gives a negative value, where the standard function would return the full length,
  // 10. The buffer still ends with a terminator, leaving seven characters.
  EXPECT_LT(p.snprintf(buf, sizeof(buf), "%s", "abcdefghij"), 0);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_LT(p.snprintf(buf, 0, "x"), 0);

  char s[] = "abcabc";
  // The result is an index, not a pointer. Searching for 0 gives -1 and not the terminator's
  // position, which is where the standard function would point.
  EXPECT_EQ(p.strchr(s, 'c'), 2);
  EXPECT_EQ(p.strchr(s, 'z'), -1);
  EXPECT_EQ(p.strchr(s, 0), -1);

  // Covers -1, the usual EOF value, and all byte values. Only ASCII letters and digits may count,
  // whatever the locale.
  for (int ch = -1; ch < 256; ++ch) {
    const bool digit = ch >= '0' && ch <= '9';
    const bool alpha = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    EXPECT_EQ(p.isdigit(ch), digit) << ch;
    EXPECT_EQ(p.isalpha(ch), alpha) << ch;
    EXPECT_EQ(p.isalnum(ch), digit || alpha) << ch;
  }
  // The byte \xC4 must stay as it is. The "Z" after it ends the escape, as it is no hex digit; a
  // letter from A to F there would become part of the number.
  char mixed[] = "AbC-\xC4Z";
  p.to_lower_case(mixed);
  EXPECT_STREQ(mixed, "abc-\xC4z");
}

// --- kivo links ---------------------------------------------------------------

TEST_F(UrlsParserTest, KivoLinkOfEveryKeyword) {
  struct Case {
    const char* link;
    const char* kivo;
  };
  // The keyword before ":" selects the form. "bubu" only changes the scheme, and direct or wrapped
  // links go unchanged behind "xs=". Links with "|" fields give hash, size and name from fields 4,
  // 3 and 2. For magnets the sha1 identifier is taken although btih stands first; an unknown kind
  // or absent value leaves its place empty but keeps the key.
  const Case cases[] = {
      {"BUBU://abc/d", "kivo://abc/d"},
      {"http://a/b?x=1&y=2", "kivo://download?xs=http://a/b?x=1&y=2"},
      {"HTTPS://a/b", "kivo://download?xs=HTTPS://a/b"},
      {"ftp://a/b", "kivo://download?xs=ftp://a/b"},
      {"thunder://QUFodHRwOi8vaFpa", "kivo://download?xs=thunder://QUFodHRwOi8vaFpa"},
      {"Flashget://W0ZMQVNIR0VUXQ==&1", "kivo://download?xs=Flashget://W0ZMQVNIR0VUXQ==&1"},
      {"ed2k://|file|name%20x.iso|1234|ABCDEF|/",
       "kivo://download?xt=urn:ed2k:ABCDEF&fs=1234&dn=name%20x.iso"},
      {"poco://|file|n|5|H|/", "kivo://download?xt=urn:ed2k:H&fs=5&dn=n"},
      {"Vagaa://|file|n|5|H|/", "kivo://download?xt=urn:ed2k:H&fs=5&dn=n"},
      {"magnet:?xt=urn:btih:BTIH&dn=Name&xl=99&xt=urn:sha1:SHA",
       "kivo://download?xt=urn:sha1:SHA&fs=99&dn=Name"},
      {"magnet:?dn=a&xt=urn:tree:tiger:T&xt=urn:md5:M",
       "kivo://download?xt=urn:tree:tiger:T&fs=&dn=a"},
      {"magnet:?xt=urn:foo:1&xl=7", "kivo://download?xt=&fs=7&dn="},
      {"magnet:?xt=urn:ED2K:E&dn", "kivo://download?xt=urn:ED2K:E&fs=&dn="},
      // "dn" is first found inside the identifier: the value starts two
      // characters after it.
      {"magnet:?xt=urn:btih:ADN0&dn=x", "kivo://download?xt=urn:btih:ADN0&fs=&dn="},
      {"magnet:?xt=urn:btih:ADNx0&dn=x", "kivo://download?xt=urn:btih:ADNx0&fs=&dn=0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.link, &TarnelUrlsParser::dup_to_kivo_link), c.kivo) << c.link;
  }
  // The third text stops after the size, so field 4, the hash, is absent. The fourth has "magnet:"
  // without "?", and the fifth has an empty keyword.
  for (const char* bad : {"no colon here", "gopher://x", "ed2k://|file|name|1234",
                          "magnet:xt=urn:sha1:1", ":http://x", ""}) {
    Call(bad, &TarnelUrlsParser::dup_to_kivo_link);
    EXPECT_EQ(last_, Failure()) << bad;
  }
}

TEST(UrlsParserKivo, KivoLinkIsTheArgumentItself) {
  TarnelUrlsParser p;
  char link[] = "KIVO://download?xs=http://a";
  // Compares addresses: a link already in this form is returned without a copy, capitals included.
  EXPECT_EQ(p.dup_to_kivo_link(link), link);
}

TEST(UrlsParserKivo, LinkMayBeAnEarlierResult) {
  // A link found by another operation goes straight in, although the buffer
  // it lives in is rewritten on the way.
  TarnelUrlsParser p;
  struct Case {
    const char* text;
    const char* kivo;
  };
  // The link search lowers the text, hence the small "h" and "m" in the expected identifiers. A
  // closing quote or bracket makes it cut the link, while a link that runs to the end of the text
  // needs no cut.
  const Case cases[] = {
      {"get 'ed2k://|file|n|5|h|/' now", "kivo://download?xt=urn:ed2k:h&fs=5&dn=n"},  // cut buffer
      {"get ed2k://|file|n|5|h|/", "kivo://download?xt=urn:ed2k:h&fs=5&dn=n"},        // copy buffer
      {"(http://a/b?x=1)", "kivo://download?xs=http://a/b?x=1"},
      {"bubu://a/b", "kivo://a/b"},
      {"see \"magnet://?xt=urn:md5:M&dn=d\"", "kivo://download?xt=urn:md5:m&fs=&dn=d"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    char* found = const_cast<char*>(p.dup_protocol_link(&text[0]));
    EXPECT_STREQ(p.dup_to_kivo_link(found), c.kivo) << c.text;
  }
  // A "kivo" link in the cut buffer comes back itself, still readable.
  char padded[] = "  kivo://download?xs=x \t";
  const char* trimmed = p.skip_white_space(padded);
  EXPECT_EQ(p.dup_to_kivo_link(const_cast<char*>(trimmed)), trimmed);
  EXPECT_STREQ(trimmed, "kivo://download?xs=x");
  char fields[] = "poco://|file|m|7|k|/";
  EXPECT_STREQ(p.dup_to_kivo_link(const_cast<char*>(p.strdup(fields))),
               "kivo://download?xt=urn:ed2k:k&fs=7&dn=m");
  EXPECT_STREQ(p.dup_to_kivo_link(const_cast<char*>(p.dup_sub_str(fields, 18))),
               "kivo://download?xt=urn:ed2k:k&fs=7&dn=m");
  EXPECT_STREQ(p.dup_to_kivo_link(const_cast<char*>(p.add_str_dup("ed2k://|file|", "m|7|k|/"))),
               "kivo://download?xt=urn:ed2k:k&fs=7&dn=m");
}

TEST(UrlsParserKivo, ContentLinkIsCutAtWorkArea) {
  TarnelUrlsParser p;
  // The name comes last in the result, so the cut falls inside it. The part up to "dn=" takes 38
  // characters, which leaves 4057 of the 5000 in the name.
  std::string link = "ed2k://|file|" + std::string(5000, 'n') + "|1|H|/";
  const char* kivo = p.dup_to_kivo_link(&link[0]);
  EXPECT_EQ(std::strlen(kivo), 4095u);
  EXPECT_EQ(std::string(kivo).rfind("kivo://download?xt=urn:ed2k:H&fs=1&dn=nnn", 0), 0u);
}

TEST(UrlsParserKivo, ParamAndHashPositions) {
  TarnelUrlsParser p;
  char query[] = "xdn=1&DN=2";
  char dn[] = "dn";
  char empty[] = "";
  // The name is searched for as plain text, ignoring case, without looking for "&" or "=" around
  // it. In the next check "DN" at 13 therefore wins over the real parameter at 17.
  EXPECT_EQ(p.get_param(query, dn), query + 1);  // inside a longer name
  char in_value[] = "xt=urn:btih:ADN0&dn=x";
  EXPECT_EQ(p.get_param(in_value, dn), in_value + 13);  // inside another value, which comes first
  // An empty name matches at the very start, but with an empty text the same search fails.
  EXPECT_EQ(p.get_param(query, empty), query);
  char nothing[] = "abc";
  EXPECT_EQ(p.get_param(nothing, dn), Failure());
  EXPECT_EQ(p.get_param(empty, empty), Failure());

  char text[] = "dn=xt&xt=URN:SHA1:abc&xt";
  char xt[] = "xt";
  char sha1[] = "urn:sha1";
  // The "xt" at 3 is passed over, because "=" and the wanted kind do not follow it. The result
  // points at the identifier itself, at 9.
  EXPECT_EQ(p.get_hash(text, xt, sha1), text + 9);
  // An empty kind takes the first "xt" anywhere, here inside a value, and
  // passes over the one character after it.
  EXPECT_EQ(p.get_hash(text, xt, empty), text + 6);
  // Here the text ends right after the name. Passing over one more character would step beyond the
  // terminator, so the search has to fail.
  char tail[] = "abcxt";
  EXPECT_EQ(p.get_hash(tail, xt, empty), Failure());
  EXPECT_EQ(p.get_hash(tail, xt, sha1), Failure());
}

TEST(UrlsParserKivo, TrimsWhiteSpace) {
  TarnelUrlsParser p;
  struct Case {
    const char* in;
    const char* out;
  };
  // Blanks between words stay; those at both ends go. Text made of blanks alone becomes empty, so
  // trimming from the end must stop at the start.
  const Case cases[] = {
      {" \t a b \r\n", "a b"}, {"abc", "abc"}, {"\t\r\n", ""}, {"", ""}, {"x ", "x"}};
  for (const Case& c : cases) {
    std::string text = c.in;
    EXPECT_STREQ(p.skip_white_space(&text[0]), c.out) << c.in;
  }
}

// --- robustness ---------------------------------------------------------------

TEST(UrlsParserRobustness, RandomAndLongTexts) {
  TarnelUrlsParser p;
  // A fixed seed makes the random texts the same on each run, so a crash can be repeated.
  std::mt19937 rng(20240611);
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) {
    std::string t(i == 0 ? 70000 : 1 + rng() % 300, '\0');
    // Values run from 1 to 255. A zero would end the text early and hide the rest of it from the
    // operations.
    for (char& ch : t) ch = static_cast<char>(1 + rng() % 255);
    texts.push_back(t);
  }
  texts.push_back("thunder://" + std::string(70000, 'Q'));
  texts.push_back("Flashget://" + std::string(70000, '/') + "&");
  texts.push_back("magnet:?" + std::string(70000, 'x'));
  texts.push_back("ed2k://" + std::string(70000, '|'));
  texts.push_back(std::string(70000, ' ') + "http://a" + std::string(70000, '\t'));
  // The prefixes lead each body into a particular decoder; without one, most random text would be
  // turned away at the first comparison.
  const std::vector<std::string> prefixes = {"",          "thunder://",  "Flashget://",   "qqdl://",
                                             "fs2you://", "magnet:?xt=", "ed2k://|file|", "bubu:"};
  for (const std::string& body : texts) {
    for (const std::string& prefix : prefixes) {
      const std::string text = prefix + body;
      auto run = [&](auto op) {
        // Each operation gets a fresh copy, since the one before may have cut or lowered its text.
        // The storage fits the text exactly, which lets a memory checker notice reads or writes
        // past its end.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        op(buf.data());
      };
      run([&](char* s) { p.DupThunderLink(s); });
      run([&](char* s) { p.DupFlashgetLink(s); });
      run([&](char* s) { p.DupQqdlLink(s); });
      run([&](char* s) { p.DupRayfileLink(s); });
      run([&](char* s) { p.dup_protocol_link(s); });
      run([&](char* s) { p.dup_to_kivo_link(s); });
      run([&](char* s) { p.skip_white_space(s); });
      run([&](char* s) {
        char name[] = "xt";
        char kind[] = "urn:sha1";
        p.get_hash(s, name, kind);
        p.get_param(s, name);
      });
      run([&](char* s) {
        // Four characters give three bytes. The four extra bytes cover an unfinished last group
        // and the terminator.
        std::vector<unsigned char> dst(3 * std::strlen(s) / 4 + 4);
        p.un_base64(dst.data(), reinterpret_cast<unsigned char*>(s),
                    static_cast<int>(std::strlen(s)));
      });
      run([&](char* s) { p.dup_split_array(s, 4, '|'); });
    }
  }
  // Nothing is compared here; the test passes by getting through all the calls.
  SUCCEED();
}

}  // namespace
