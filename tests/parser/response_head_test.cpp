/*
 * Feeds response heads as raw bytes to ResponseHead::Parse and checks what the accessors report
 * afterwards. Most tests are tables of heads written with LF line ends: ForEachForm turns a row
 * into three line-end forms, appends body bytes and calls ParseText, which parses the text with a
 * fresh and a reused object and returns one Outcome for the row to check. Tests that depend on
 * exact byte counts or on cut texts call ParseText directly, since changed line ends would shift
 * their sizes. The tests share only constant data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ResponseHead.h"

namespace {

using Error = ResponseHead::Error;

// Everything a parse reports.
struct Outcome {
  bool ok = false;
  Error error = Error::kNone;
  size_t head_size = 0;
  // Zero is also the result of a valid status line with the code 000, so it does not by itself
  // mean that no status was read.
  int status = 0;
  std::string reason, version;
  // Kept apart from the text because a Location field with an empty value counts as present:
  // "Location:" gives true here and an empty location.
  bool has_location = false;
  std::string location;
  // Tells a length of 0 that was sent from a length that was not sent; content_length is 0 in both
  // cases.
  bool has_content_length = false;
  uint64_t content_length = 0;
  std::string transfer_encoding;
  bool chunked = false;
  std::string content_range, etag, last_modified, file_name;

  // ParseText compares the fresh and the reused parse with this. A field added to Outcome has to
  // be added here and in Capture too, or a value left over from an earlier parse would go
  // unnoticed.
  bool operator==(const Outcome& o) const {
    return ok == o.ok && error == o.error && head_size == o.head_size && status == o.status &&
           reason == o.reason && version == o.version && has_location == o.has_location &&
           location == o.location && has_content_length == o.has_content_length &&
           content_length == o.content_length && transfer_encoding == o.transfer_encoding &&
           chunked == o.chunked && content_range == o.content_range && etag == o.etag &&
           last_modified == o.last_modified && file_name == o.file_name;
  }
};

// GoogleTest finds this function by argument-dependent lookup when a comparison of two outcomes
// fails, so it has to stay in the namespace of Outcome. Without it the failure message would show
// the raw bytes of the object.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{ok " << o.ok << ", error " << static_cast<int>(o.error) << ", head_size " << o.head_size
      << ", " << o.version << " " << o.status << " [" << o.reason << "], location "
      << o.has_location << " [" << o.location << "], length " << o.has_content_length << " "
      << o.content_length << ", te [" << o.transfer_encoding << "] chunked " << o.chunked
      << ", range [" << o.content_range << "], etag [" << o.etag << "], modified ["
      << o.last_modified << "], file [" << o.file_name << "]}";
}

// The head comes by reference and the result of Parse by value. A call such as Capture(h,
// h.Parse(...)) is therefore sound: the arguments are evaluated before the body runs, so the
// accessors are read after the parse. The strings are copied, and the outcome outlives the head.
Outcome Capture(const ResponseHead& h, bool ok) {
  Outcome o;
  o.ok = ok;
  o.error = h.error();
  o.head_size = h.head_size();
  o.status = h.status();
  o.reason = h.reason();
  o.version = h.version();
  o.has_location = h.has_location();
  o.location = h.location();
  o.has_content_length = h.has_content_length();
  o.content_length = h.content_length();
  o.transfer_encoding = h.transfer_encoding();
  o.chunked = h.chunked();
  o.content_range = h.content_range();
  o.etag = h.etag();
  o.last_modified = h.last_modified();
  o.file_name = h.file_name();
  return o;
}

// A head that sets every field, parsed into the reused object before each
// text so that whatever a parse leaves over shows.
const char kFullHead[] =
    "HTTP/1.0 206 Partial Content\r\n"
    "Location: /elsewhere\r\n"
    "Content-Length: 4321\r\n"
    "Transfer-Encoding: gzip,\r\n chunked\r\n"
    "Content-Range: bytes 0-4320/9999\r\n"
    "ETag: \"v1\"\r\n"
    "Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n"
    "Content-Disposition: attachment; filename=\"old.bin\"\r\n"
    "\r\n";

// Parses text from a heap block of exactly its size (AddressSanitizer sees
// any read past it), with a fresh object and with one that parsed kFullHead
// before; both must report the same. Checks what holds for every parse.
Outcome ParseText(const std::string& text) {
  // An empty text makes a block of zero bytes. Its pointer is not null, but no byte may be read
  // through it.
  std::unique_ptr<char[]> copy(new char[text.size()]);
  if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
  ResponseHead fresh;
  const Outcome o = Capture(fresh, fresh.Parse(copy.get(), text.size()));

  ResponseHead reused;
  // The size of the array counts the closing NUL, which is not part of the head, hence the minus
  // one. This parse has to succeed, or the reused object would hold few leftovers and the
  // comparison that follows would prove little.
  EXPECT_TRUE(reused.Parse(kFullHead, sizeof kFullHead - 1));
  // Failed parses are compared in full as well. That covers the fields which the table tests skip
  // once a row expects an error.
  EXPECT_EQ(Capture(reused, reused.Parse(copy.get(), text.size())), o) << "a field was not reset";

  // These checks tie the results together: a parse succeeds exactly when the error is kNone, and
  // only then is the head size above zero. The size counts bytes of the given text, so it cannot
  // exceed the text's length.
  EXPECT_EQ(o.ok, o.error == Error::kNone);
  EXPECT_EQ(o.ok, o.head_size > 0);
  EXPECT_LE(o.head_size, text.size());
  EXPECT_EQ(o.file_name.find('\0'), std::string::npos);
  return o;
}

// Bytes that follow a head on the connection; nothing of them may be read.
const char kBody[] =
    "Content-Length: 99\r\nLocation: /body\r\n"
    "Content-Disposition: attachment; filename=body.bin\r\n\r\n";

// A head written with LF line ends, as given, with CR LF everywhere, and
// with the two kinds alternating.
std::vector<std::pair<const char*, std::string>> LineEndForms(const std::string& lf) {
  // The flag starts as false, so in the mixed form the first line end stays LF, the second becomes
  // CR LF, the third LF again. For example "a\nb\n\n" becomes "a\nb\r\n\n".
  std::string crlf, mixed;
  bool odd = false;
  for (char c : lf) {
    if (c == '\n') {
      // The CR goes in ahead of the LF, which is appended below together with all other
      // characters. A CR already in the given text is left alone, so rows with a bare CR keep it
      // in all three forms.
      crlf += '\r';
      if (odd) mixed += '\r';
      odd = !odd;
    }
    crlf += c;
    mixed += c;
  }
  return {{"LF", lf}, {"CR LF", crlf}, {"mixed", mixed}};
}

// Parses head + kBody in every line-end form; a head that parses must end
// where the given text does.
template <typename Check>
void ForEachForm(const std::string& head_lf, Check check) {
  for (const auto& form : LineEndForms(head_lf)) {
    SCOPED_TRACE(form.first);
    // The body bytes directly follow the empty line. They hold a length, a location and a file
    // name, so a parser that read on past the head would report values the row does not expect.
    const Outcome o = ParseText(form.second + kBody);
    if (o.ok) {
      // Each form has its own size, because every added CR counts. The expected end is therefore
      // the size of this form and not that of the LF text.
      EXPECT_EQ(o.head_size, form.second.size());
    }
    check(o);
  }
}

// ---------------------------------------------------------------------------
// Status lines

TEST(ResponseHeadStatusLine, ReadsOnlyHttp1StatusLines) {
  struct StatusCase {
    // A std::string and not a plain pointer, because one row holds a NUL byte and needs its length
    // of 16 given explicitly.
    std::string line;  // without its line end
    bool ok;
    int status;
    const char* reason;
  };
  // The accepted rows share one shape: "HTTP/1.0" or "HTTP/1.1" in capitals, one space, exactly
  // three digits, then the line end or a space and the reason. The digits are not checked for a
  // sensible range, so 000 and 999 pass. A reason may be empty and may hold tabs and bytes above
  // 0x7F, but other control characters in it, DEL included, reject the line.
  const StatusCase cases[] = {
      {"HTTP/1.1 200 OK", true, 200, "OK"},
      {"HTTP/1.0 404 Not Found", true, 404, "Not Found"},
      {"HTTP/1.1 200", true, 200, ""},
      {"HTTP/1.1 204 ", true, 204, ""},
      {"HTTP/1.1 301 Moved  Permanently\t", true, 301, "Moved  Permanently\t"},
      {"HTTP/1.1 000 zero", true, 0, "zero"},
      {"HTTP/1.1 999 \xc3\xa9t\xe9", true, 999, "\xc3\xa9t\xe9"},
      {"HTTP/1.1 200 Content-Length: 5", true, 200, "Content-Length: 5"},
      {"HTTP/1.1 2000", false, 0, ""},
      {"HTTP/1.1 2000 OK", false, 0, ""},
      {"HTTP/1.1 20", false, 0, ""},
      {"HTTP/1.1 20 OK", false, 0, ""},
      {"HTTP/1.1 2x0 OK", false, 0, ""},
      {"HTTP/1.1 -20 OK", false, 0, ""},
      {"HTTP/1.1 OK", false, 0, ""},
      {"HTTP/1.1 ", false, 0, ""},
      {"HTTP/1.1", false, 0, ""},
      {"HTTP/2 200", false, 0, ""},
      {"HTTP/2.0 200 OK", false, 0, ""},
      {"HTTP/1.2 200 OK", false, 0, ""},
      {"HTTP/1.10 200 OK", false, 0, ""},
      {"http/1.1 200 OK", false, 0, ""},
      {"HTTP/1.1  200 OK", false, 0, ""},
      {"HTTP/1.1\t200 OK", false, 0, ""},
      {" HTTP/1.1 200 OK", false, 0, ""},
      {"HTTP/1.1 200\tOK", false, 0, ""},
      {"HTTP/1.1 200OK", false, 0, ""},
      {"HTTP/1.1 200 O\x01K", false, 0, ""},
      {"HTTP/1.1 200 O\x7fK", false, 0, ""},
      {"HTTP/1.1 200 O\rK", false, 0, ""},
      {std::string("HTTP/1.1 200 O\0K", 16), false, 0, ""},
      {"ICY 200 OK", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.line);
    // The length field after the status line shows that reading goes on at the right place. In the
    // row whose reason is "Content-Length: 5" the result must still be 1, from the real field.
    ForEachForm(c.line + "\nContent-Length: 1\n\n", [&](const Outcome& o) {
      EXPECT_EQ(o.ok, c.ok);
      if (c.ok) {
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.reason, c.reason);
        // The version is the first eight characters of the line, such as "HTTP/1.1", with the
        // protocol name included.
        EXPECT_EQ(o.version, c.line.substr(0, 8));
        EXPECT_EQ(o.content_length, 1u);
      } else {
        EXPECT_EQ(o.error, Error::kBadStatusLine);
      }
    });
  }
}

// A text that could still grow into a status line is incomplete; one with a byte that no valid
// line has at that place is bad, even before a line end arrives. "HTTP/1.1 20" may yet get its
// third digit, while "HTTP/1.1 2x" cannot recover. A caller that reads from a connection can thus
// give up early on another protocol.
TEST(ResponseHeadStatusLine, AStartThatCannotBeOneIsRejectedAtOnce) {
  struct StartCase {
    std::string text;
    Error error;
  };
  // A CR at the very end stays incomplete because its LF may be the next byte to arrive. With an X
  // after it, the CR is a bare one and the line is bad. A finished status line alone is incomplete
  // too, since the empty line has not been seen.
  const StartCase cases[] = {
      {"", Error::kIncomplete},
      {"H", Error::kIncomplete},
      {"HTTP/1.", Error::kIncomplete},
      {"HTTP/1.1 20", Error::kIncomplete},
      {"HTTP/1.1 200", Error::kIncomplete},
      {"HTTP/1.1 200 OK\r", Error::kIncomplete},
      {"HTTP/1.1 200 OK\r\n", Error::kIncomplete},
      {"X", Error::kBadStatusLine},
      {"HTTP/2", Error::kBadStatusLine},
      {"HTTP/1.1 2x", Error::kBadStatusLine},
      {"HTTP/1.1 200 OK\rX", Error::kBadStatusLine},
      {"SSH-2.0-OpenSSH_9.6", Error::kBadStatusLine},
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", Error::kBadStatusLine},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome o = ParseText(c.text);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, c.error);
  }
  // A null pointer with length 0 is an allowed input. ParseText cannot cover it, because it passes
  // an allocated block even for an empty text.
  ResponseHead head;
  EXPECT_FALSE(head.Parse(nullptr, 0));
  EXPECT_EQ(head.error(), Error::kIncomplete);
}

// ---------------------------------------------------------------------------
// Field lines

struct FieldCase {
  // A row lists only what it expects beyond the defaults. One with just a name and lines therefore
  // expects a successful parse that reports no location, length, transfer encoding or file name,
  // which is how the decoy rows work.
  const char* name;
  std::string lines;  // field lines with LF ends, between the status line and the empty line
  Error error = Error::kNone;
  const char* location = nullptr;  // null: no Location
  int64_t length = -1;             // -1: no Content-Length
  // The expected text keeps the sender's spelling, as in "ChUnKeD"; only the chunked flag is
  // decided without regard to case.
  const char* transfer_encoding = "";
  bool chunked = false;
  const char* file_name = "";
};

void ExpectFields(const FieldCase& c) {
  SCOPED_TRACE(c.name);
  // The appended LF forms the empty line that ends the head, so the lines of a row must end with
  // their own LF.
  ForEachForm("HTTP/1.1 200 OK\n" + c.lines + "\n", [&](const Outcome& o) {
    EXPECT_EQ(o.error, c.error);
    // After an error only the error code is part of a row's expectation, so the remaining fields
    // are not compared with the row.
    if (c.error != Error::kNone) return;
    EXPECT_EQ(o.has_location, c.location != nullptr);
    // Checked even when no Location is expected: an absent field has to read as an empty text,
    // just as an absent length has to read as 0.
    EXPECT_EQ(o.location, c.location != nullptr ? c.location : "");
    EXPECT_EQ(o.has_content_length, c.length >= 0);
    EXPECT_EQ(o.content_length, c.length >= 0 ? static_cast<uint64_t>(c.length) : 0u);
    EXPECT_EQ(o.transfer_encoding, c.transfer_encoding);
    EXPECT_EQ(o.chunked, c.chunked);
    EXPECT_EQ(o.file_name, c.file_name);
  });
}

TEST(ResponseHeadFields, NamesMatchOnlyAtTheStartOfALine) {
  // Lines that are no proper field, for want of a colon, for a blank before it or for a name with
  // forbidden characters, are skipped without failing the head. A line that starts with a blank
  // continues the line before it, even if that one is the status line or was skipped. Continued
  // parts are trimmed and joined by one space, and empty parts add nothing: "/a", "b", a lone tab
  // and "c" give "/a b c". An empty first Location still wins over a later one.
  const FieldCase cases[] = {
      {"decoy length name", "X-Original-Content-Length: 10\n"},
      {"decoy length in a value", "X-Note: see Content-Length: 7\n"},
      {"decoy location name", "Content-Location: /a\n"},
      {"Content-Location then Location", "Content-Location: /a\nLocation: /b\n", Error::kNone,
       "/b"},
      {"decoy disposition name", "X-Content-Disposition: attachment; filename=evil.bin\n"},
      {"decoy filename in another field", "Link: <x>; filename=evil.bin\n"},
      {"blank before the colon", "Location : /x\nContent-Length\t: 7\n"},
      {"no colon", "Content-Length 7\nLocation\n"},
      {"name not a token", "Content(Length): 7\nX Y: 1\n@: 2\n: 3\nContent-Length: 4\n",
       Error::kNone, nullptr, 4},
      {"folded into another field", "X-A: 1\n Content-Length: 7\n\tLocation: /x\n"},
      {"folded right after the status line", " Content-Length: 7\n"},
      {"folded after an ignored line", "junk\n Content-Length: 7\n"},
      {"names without regard to case", "content-length: 3\nLOCATION: /up\n", Error::kNone, "/up",
       3},
      {"values trimmed", "Location: \t /x y \t\nContent-Length:\t 12 \n", Error::kNone, "/x y", 12},
      {"no blank after the colon", "Location:/x\nContent-Length:5\n", Error::kNone, "/x", 5},
      {"first Location kept", "Location: /first\nLocation: /second\n", Error::kNone, "/first"},
      {"empty Location", "Location:\nLocation: /second\n", Error::kNone, ""},
      {"folded Location", "Location: /a\n  b\n", Error::kNone, "/a b"},
      {"folded with blanks around", "Location: /a \t\n \t b \n\t\n c\n", Error::kNone, "/a b c"},
      {"folded empty value", "Location:\n /a\n", Error::kNone, "/a"},
      {"control bytes kept in values", "Location: /a\x01\x7f\xff\n", Error::kNone,
       "/a\x01\x7f\xff"},
  };
  for (const FieldCase& c : cases) ExpectFields(c);
}

// Repeated fields and comma-separated lists follow one rule: each element must be digits only, and
// all of them must have the same value. A malformed element gives kBadLength, and well-formed but
// different ones give kConflictingLength.
TEST(ResponseHeadFields, ContentLength) {
  // Values are compared as numbers, so 5 and 05 agree. The upper limit is the largest signed
  // 64-bit value, and 2^63 is the first one refused. It applies to the value and not to the digit
  // count, as 100 zeros before 42 still give 42. Folding is resolved first: "5" continued by "x"
  // reads as "5 x" and is bad. A length next to Transfer-Encoding is still reported, together with
  // the chunked flag.
  const FieldCase cases[] = {
      {"zero", "Content-Length: 0\n", Error::kNone, nullptr, 0},
      {"leading zeros", "Content-Length: 0007\n", Error::kNone, nullptr, 7},
      {"many leading zeros", "Content-Length: " + std::string(100, '0') + "42\n", Error::kNone,
       nullptr, 42},
      {"largest", "Content-Length: 9223372036854775807\n", Error::kNone, nullptr, INT64_MAX},
      {"same value twice", "Content-Length: 5\nContent-Length: 5\n", Error::kNone, nullptr, 5},
      {"list of equal values", "Content-Length: 5, 5,5\t,\t5\n", Error::kNone, nullptr, 5},
      {"equal values written differently", "Content-Length: 5, 05\n", Error::kNone, nullptr, 5},
      {"folded list", "Content-Length: 5,\n 5\n", Error::kNone, nullptr, 5},
      {"next to Transfer-Encoding", "Content-Length: 5\nTransfer-Encoding: chunked\n", Error::kNone,
       nullptr, 5, "chunked", true},
      {"two lines differ", "Content-Length: 5\nContent-Length: 6\n", Error::kConflictingLength},
      {"a third line differs", "Content-Length: 5\ncontent-length: 5\nContent-Length: 50\n",
       Error::kConflictingLength},
      {"list differs", "Content-Length: 5, 6\n", Error::kConflictingLength},
      {"empty", "Content-Length:\n", Error::kBadLength},
      {"blanks only", "Content-Length: \t \n", Error::kBadLength},
      {"letters", "Content-Length: abc\n", Error::kBadLength},
      {"digits then letters", "Content-Length: 12abc\n", Error::kBadLength},
      {"negative", "Content-Length: -1\n", Error::kBadLength},
      {"plus sign", "Content-Length: +5\n", Error::kBadLength},
      {"hex", "Content-Length: 0x10\n", Error::kBadLength},
      {"fraction", "Content-Length: 1.5\n", Error::kBadLength},
      {"two numbers", "Content-Length: 5 5\n", Error::kBadLength},
      {"empty list element", "Content-Length: 5,,5\n", Error::kBadLength},
      {"trailing comma", "Content-Length: 5,\n", Error::kBadLength},
      {"leading comma", "Content-Length: ,5\n", Error::kBadLength},
      {"2^63", "Content-Length: 9223372036854775808\n", Error::kBadLength},
      {"2^64", "Content-Length: 18446744073709551616\n", Error::kBadLength},
      {"far too large", "Content-Length: " + std::string(40, '9') + "\n", Error::kBadLength},
      {"bad after a good line", "Content-Length: 5\nContent-Length: x\n", Error::kBadLength},
      {"bad folded part", "Content-Length: 5\n x\n", Error::kBadLength},
  };
  for (const FieldCase& c : cases) ExpectFields(c);
}

// Unlike Location, repeated lines are all used: their trimmed, non-empty values are joined with a
// comma and a space, in order. The chunked flag then depends on the last non-empty element, so
// "gzip, chunked" sets it and "chunked, gzip" does not. In "chunked, ," the empty elements at the
// end are passed over and the flag is set.
TEST(ResponseHeadFields, TransferEncoding) {
  const FieldCase cases[] = {
      {"chunked", "Transfer-Encoding: chunked\n", Error::kNone, nullptr, -1, "chunked", true},
      {"any case", "transfer-encoding: ChUnKeD\n", Error::kNone, nullptr, -1, "ChUnKeD", true},
      {"chunked last", "Transfer-Encoding: gzip, chunked\n", Error::kNone, nullptr, -1,
       "gzip, chunked", true},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\n", Error::kNone, nullptr, -1,
       "chunked, gzip"},
      {"lines combined", "Transfer-Encoding: gzip\nX: 1\nTransfer-Encoding:  chunked \n",
       Error::kNone, nullptr, -1, "gzip, chunked", true},
      {"a later line ends the list", "Transfer-Encoding: chunked\nTransfer-Encoding: gzip\n",
       Error::kNone, nullptr, -1, "chunked, gzip"},
      {"empty line values left out", "Transfer-Encoding:\nTransfer-Encoding: chunked\n",
       Error::kNone, nullptr, -1, "chunked", true},
      {"empty list elements", "Transfer-Encoding: chunked, ,\n", Error::kNone, nullptr, -1,
       "chunked, ,", true},
      {"folded", "Transfer-Encoding: gzip,\n chunked\n", Error::kNone, nullptr, -1, "gzip, chunked",
       true},
      {"longer name", "Transfer-Encoding: xchunked\n", Error::kNone, nullptr, -1, "xchunked"},
      {"name as a prefix", "Transfer-Encoding: chunkedx\n", Error::kNone, nullptr, -1, "chunkedx"},
      {"comma inside a quoted parameter", "Transfer-Encoding: foo;p=\"a, chunked\"\n", Error::kNone,
       nullptr, -1, "foo;p=\"a, chunked\""},
      {"decoy name", "X-Transfer-Encoding: chunked\n"},
  };
  for (const FieldCase& c : cases) ExpectFields(c);
}

// A CR counts only as part of CR LF, and a NUL is not allowed in any position tried here. Both
// reject the whole head even in lines that would otherwise be skipped, whereas other control bytes
// in a field value are kept.
TEST(ResponseHeadFields, BareCrAndNulRejectTheHead) {
  // The rows with a NUL give the length explicitly, because a std::string built from a plain
  // literal would end at the NUL and the row would test something else.
  const FieldCase cases[] = {
      {"CR inside a value", "X-A: a\rContent-Length: 5\n", Error::kBadHeaderLine},
      {"CR inside a name", "Content\r-Length: 5\n", Error::kBadHeaderLine},
      {"CR at a line start", "X: 1\n\rContent-Length: 5\n", Error::kBadHeaderLine},
      {"CR before the empty line's end", "X: 1\n\r\r\n", Error::kBadHeaderLine},
      {"NUL in a value", std::string("Location: /a\0b\n", 15), Error::kBadHeaderLine},
      {"NUL in an ignored line", std::string("junk\0\n", 6), Error::kBadHeaderLine},
      {"NUL in a folded line", std::string("X: 1\n \0\n", 8), Error::kBadHeaderLine},
      {"NUL in a disposition",
       std::string("Content-Disposition: attachment; filename=\"a\0b\"\n", 48),
       Error::kBadHeaderLine},
  };
  for (const FieldCase& c : cases) ExpectFields(c);
}

TEST(ResponseHeadFields, OtherFieldsKeepTheirFirstLine) {
  // Each of these fields appears twice with different values, so the result shows which line was
  // used. The first Last-Modified is folded, which checks that its continuation is still added
  // although a second line of the same name follows.
  const std::string head =
      "HTTP/1.1 206 Partial Content\n"
      "content-range: bytes 0-9/100 \n"
      "Content-Range: bytes 10-19/100\n"
      "ETAG: W/\"abc\"\n"
      "ETag: \"def\"\n"
      "Last-Modified: Wed, 21 Oct 2015\n 07:28:00 GMT\n"
      "Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT\n"
      "Content-Disposition: attachment; filename=first.bin\n"
      "Content-Disposition: attachment; filename=second.bin\n"
      "\n";
  ForEachForm(head, [](const Outcome& o) {
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.status, 206);
    EXPECT_EQ(o.reason, "Partial Content");
    EXPECT_EQ(o.content_range, "bytes 0-9/100");
    // The entity tag is reported as sent, with its weakness prefix and its quotes.
    EXPECT_EQ(o.etag, "W/\"abc\"");
    EXPECT_EQ(o.last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(o.file_name, "first.bin");
    // A content range alone does not count as a length: the total of 100 in it is not turned into
    // one.
    EXPECT_FALSE(o.has_content_length);
    EXPECT_FALSE(o.has_location);
  });
}

// ---------------------------------------------------------------------------
// Content-Disposition

TEST(ResponseHeadFileName, ReadsContentDisposition) {
  // A usable filename* wins over filename whichever comes first. If it cannot be used, because of
  // an unknown charset, a broken escape, invalid UTF-8, missing quotes or an empty result, the
  // plain filename is taken instead. Among repeated parameters of the same kind the first one
  // counts.
  struct NameCase {
    std::string value;
    // Expected as UTF-8. A plain name that is valid UTF-8 stays as it is, and any other is read as
    // ISO-8859-1: the bytes C3 28 are no valid sequence, so C3 becomes the two bytes C3 83 and 28
    // stays "(".
    std::string file_name;
  };
  // Both names come to 1200 bytes, 400 times 3 and 600 times 2, and so exceed the limit of 1024.
  // Two-byte characters fill it exactly with 512 of them; three-byte ones stop at 341, which is
  // 1023 bytes.
  std::string many_euros, many_e_acute;
  for (int i = 0; i < 400; ++i) many_euros += "\xe2\x82\xac";
  for (int i = 0; i < 600; ++i) many_e_acute += "\xc3\xa9";
  // NUL, CR and LF from escapes are dropped, so "a%00b%0D%0Ac.bin" gives "abc.bin", while the
  // other control characters tried become one "_" per character: C2 9B is two bytes but a single
  // "_". The length limit counts converted bytes, so 1024 bytes of E9 are cut to 512 characters.
  // An unclosed quote swallows the rest of the field, hiding a filename* after it but not one
  // before it.
  const NameCase cases[] = {
      // The examples of RFC 6266 section 5.
      {"Attachment; filename=example.html", "example.html"},
      {"INLINE; FILENAME= \"an example.html\"", "an example.html"},
      {"attachment; filename*= UTF-8''%e2%82%ac%20rates", "\xe2\x82\xac rates"},
      {"attachment; filename=\"EURO rates\"; filename*=utf-8''%e2%82%ac%20rates",
       "\xe2\x82\xac rates"},
      // Plain names.
      {"attachment; filename=plain.bin", "plain.bin"},
      {"attachment; filename=\"a \\\"quoted\\\" name.bin\"", "a \"quoted\" name.bin"},
      {"attachment; filename=\"back\\\\slash\\x.bin\"", "back\\slashx.bin"},
      {"attachment; filename=\"semi;colon.bin\"", "semi;colon.bin"},
      {"attachment; filename=two words.bin", "two words.bin"},
      {"attachment; filename=foo-%41.html", "foo-%41.html"},
      {"inline; filename=inline.txt", "inline.txt"},
      {"attachment ; filename = \"spaced.bin\" ;", "spaced.bin"},
      {"attachment; FileName=\"case.bin\"", "case.bin"},
      {"attachment; filename=\"report.pdf\"; size=100; "
       "creation-date=\"Wed, 12 Feb 1997 16:29:51 -0500\"",
       "report.pdf"},
      {"attachment; filename=first.bin; filename=second.bin", "first.bin"},
      {"filename=bare.bin", "bare.bin"},
      {"; filename=no-type.bin", "no-type.bin"},
      {"attachment junk; filename=x.bin", "x.bin"},
      {"attachment", ""},
      {"attachment; filename=", ""},
      {"attachment; filename=\"\"", ""},
      {"attachment; filenamex=evil.bin", ""},
      {"attachment; x-filename=evil.bin; filename=good.bin", "good.bin"},
      {"attachment; foo=\"; filename=evil.bin\"; filename=good.bin", "good.bin"},
      {"attachment; foo bar=\"; filename=evil.bin\"; filename=good.bin", "good.bin"},
      {"attachment; filename=\"caf\xe9.txt\"", "caf\xc3\xa9.txt"},      // ISO-8859-1
      {"attachment; filename=\"caf\xc3\xa9.txt\"", "caf\xc3\xa9.txt"},  // UTF-8
      {"attachment; filename=\"\xc3\x28.txt\"", "\xc3\x83(.txt"},
      // filename*
      {"attachment; filename*=UTF-8''%E2%82%AC%20rates.bin", "\xe2\x82\xac rates.bin"},
      {"attachment; filename*=UTF-8''%E2%82%AC.bin; filename=\"fallback.bin\"", "\xe2\x82\xac.bin"},
      {"attachment; filename*=iso-8859-1'en'%A3%20rates", "\xc2\xa3 rates"},
      {"attachment; filename*=ISO-8859-1''caf\xe9", "caf\xc3\xa9"},
      {"attachment; filename*=UTF-8'en-GB'%E2%82%AC", "\xe2\x82\xac"},
      {"attachment; FILENAME*=utf-8''case.bin", "case.bin"},
      {"attachment; filename*=UTF-8''a.bin; filename*=UTF-8''b.bin", "a.bin"},
      {"attachment; filename*=KOI8-R''%C1; filename=\"fallback.bin\"", "fallback.bin"},
      {"attachment; filename=\"fallback.bin\"; filename*=UTF8''x.bin", "fallback.bin"},
      {"attachment; filename*=UTF-8''%C3%28; filename=bad-utf8.bin", "bad-utf8.bin"},
      {"attachment; filename*=UTF-8''%E2%82%A; filename=short-escape.bin", "short-escape.bin"},
      {"attachment; filename*=UTF-8''%zz.bin; filename=bad-escape.bin", "bad-escape.bin"},
      {"attachment; filename*=UTF-8''x%; filename=percent-at-end.bin", "percent-at-end.bin"},
      {"attachment; filename*=\"UTF-8''x.bin\"; filename=quoted.bin", "quoted.bin"},
      {"attachment; filename*=UTF-8%E2%82%AC; filename=no-quotes.bin", "no-quotes.bin"},
      {"attachment; filename*=UTF-8'x.bin; filename=one-quote.bin", "one-quote.bin"},
      {"attachment; filename*=UTF-8''; filename=empty.bin", "empty.bin"},
      {"attachment; filename*=UTF-8''%00; filename=nul.bin", "nul.bin"},
      {"attachment; filename*=UTF-8''a%00b%0D%0Ac.bin", "abc.bin"},
      {"attachment; filename*=UTF-8''a%2Fb%5C..%2F.bin", "a/b\\../.bin"},
      // Hostile paths come out as given, for the host to strip; control
      // characters (C0, DEL, C1 also from ISO-8859-1) are replaced.
      {"attachment; filename=../../x", "../../x"},
      {"attachment; filename=\"/etc/passwd\"", "/etc/passwd"},
      {"attachment; filename=\"a\x01"
       "b\x1b\x7f.bin\"",
       "a_b__.bin"},
      {"attachment; filename*=UTF-8''%C2%9B%1B%5B2J.bin", "__[2J.bin"},
      {"attachment; filename*=ISO-8859-1''%9B%E9.bin", "_\xC3\xA9.bin"},
      {"attachment; filename=\"\xC2\x85x.bin\"", "_x.bin"},
      // Bidirectional marks are a name's own; only printing hides them.
      {"attachment; filename*=UTF-8''report%E2%80%AEfdp.exe", "report\u202Efdp.exe"},
      {"attachment; filename=\"open.bin", ""},
      {"attachment; filename=\"open.bin\\\"", ""},
      {"attachment; filename=\"a\"b.bin\"", ""},
      {"attachment; filename=\"a\"b.bin", ""},
      {"attachment; filename=a\"b.bin", "a\"b.bin"},
      {"attachment; filename=\"open.bin; filename*=UTF-8''x.bin", ""},
      {"attachment; filename*=UTF-8''x.bin; filename=\"open.bin", "x.bin"},
      // Overlong names are cut before a character that does not fit.
      {"attachment; filename=" + std::string(2000, 'a'), std::string(1024, 'a')},
      {"attachment; filename=\"" + many_e_acute + "\"", many_e_acute.substr(0, 1024)},
      {"attachment; filename=\"" + many_euros + "\"", many_euros.substr(0, 1023)},
      {"attachment; filename=" + std::string(1024, '\xe9'), many_e_acute.substr(0, 1024)},
  };
  for (const NameCase& c : cases) {
    // Shortened because some values are over a thousand bytes long and would flood the failure
    // output.
    SCOPED_TRACE(c.value.substr(0, 100));
    ForEachForm("HTTP/1.1 200 OK\nContent-Disposition: " + c.value + "\n\n", [&](const Outcome& o) {
      // A disposition without a usable name is no error of the head: the parse succeeds and the
      // name is empty.
      EXPECT_TRUE(o.ok);
      EXPECT_EQ(o.file_name, c.file_name);
    });
  }
}

TEST(ResponseHeadFileName, ComesFromTheFieldItselfOnly) {
  // In the last rows an empty file name is the point. The body bytes appended by ForEachForm
  // contain "filename=body.bin", and a decoy field in front of the real one must not lend it a
  // name.
  const FieldCase cases[] = {
      {"folded parameters", "Content-Disposition: attachment;\n filename=folded.bin\n",
       Error::kNone, nullptr, -1, "", false, "folded.bin"},
      {"folded into another field", "X-A: 1\n Content-Disposition: attachment; filename=e.bin\n"},
      {"decoy in a value", "X-A: Content-Disposition: attachment; filename=e.bin\n"},
      {"after a decoy",
       "X-Content-Disposition: attachment; filename=e.bin\n"
       "Content-Disposition: inline\n"},
      {"name in the body only", "Content-Length: 50\n", Error::kNone, nullptr, 50},
  };
  for (const FieldCase& c : cases) ExpectFields(c);
}

// ---------------------------------------------------------------------------
// Heads that end early, and bounds

TEST(ResponseHeadBounds, EveryCutOfAHeadIsIncomplete) {
  // Line ends are mixed and two fields are folded, so the cuts fall between CR and LF, inside
  // continuations and right before them.
  const std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Location: /next/one\r\n"
      "Content-Length: 12345\r\n"
      "Transfer-Encoding: gzip,\r\n chunked\r\n"
      "Content-Disposition: attachment;\n filename=\"name.bin\"\r\n"
      "X: 1\n"
      "\r\n";
  const Outcome whole = ParseText(head + kBody);
  ASSERT_TRUE(whole.ok);
  EXPECT_EQ(whole.head_size, head.size());
  // The loop stops one byte short of the full head. Its last cut ends with the CR of the empty
  // line, which must still count as incomplete.
  for (size_t cut = 0; cut < head.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Outcome o = ParseText(head.substr(0, cut));
    EXPECT_EQ(o.error, Error::kIncomplete);
    // What a cut head reports was read from lines that are over: never a
    // prefix of a value.
    if (o.has_location) {
      EXPECT_EQ(o.location, whole.location);
    }
    if (o.has_content_length) {
      EXPECT_EQ(o.content_length, whole.content_length);
    }
    // A folded field is not over at its first line end, since the next line may continue it. After
    // "gzip," and its CR LF the parser must still report nothing, or the caller would see half of
    // "gzip, chunked". Only the next line's first byte settles it.
    EXPECT_TRUE(o.transfer_encoding.empty() || o.transfer_encoding == whole.transfer_encoding);
    // The file name sits in a continuation as well, so a cut anywhere inside it has to give an
    // empty name and not a shortened one.
    EXPECT_TRUE(o.file_name.empty() || o.file_name == whole.file_name);
  }
}

TEST(ResponseHeadBounds, LongHeadsAndLinesAreRefused) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // Status line and a padding field of kMaxHead bytes together, CR LF included.
  const std::string pad_line =
      "X-Pad: " + std::string(ResponseHead::kMaxHead - status.size() - 9, 'p') + "\r\n";
  // The status line takes 17 bytes and the padding field 9 bytes besides its p characters, hence
  // the subtraction above. The empty line that ends the head is not included.
  const std::string full = status + pad_line;
  // The rows below add single bytes to this text to step over the limit, so they mean something
  // only if it is exactly kMaxHead long.
  ASSERT_EQ(full.size(), ResponseHead::kMaxHead);
  // Grows in steps of six bytes until it passes the limit, to show that the limit applies to the
  // sum of all lines and not just to a single long one.
  std::string many_lines = status;
  while (many_lines.size() <= ResponseHead::kMaxHead) many_lines += "A: b\r\n";

  struct BoundCase {
    const char* name;
    std::string text;
    Error error;
    // Stays 0 in the rows that expect an error, since a failed parse reports no head size.
    size_t head_size = 0;
  };
  // The limit covers the status line and the fields but not the closing empty line, so a head of
  // max + 2 bytes is still accepted with CR LF and one of max + 1 with LF.
  const size_t max = ResponseHead::kMaxHead;
  // At exactly the limit, only an empty line may follow: a CR leaves the head incomplete, while a
  // Y is already too long. In the LF-only rows the status line is 16 bytes, so max - 24 p
  // characters reach the limit and one more exceeds it. The rows with 70000 bytes rely on kMaxHead
  // being smaller than that. In the last row the NUL lies within the limit, so it is reported
  // ahead of the excess length.
  const BoundCase cases[] = {
      {"longest head, CR LF", full + "\r\n" + kBody, Error::kNone, max + 2},
      {"longest head, LF", full + "\n", Error::kNone, max + 1},
      {"longest head, LF-only lines",
       status.substr(0, status.size() - 2) +
           "\nX-Pad: " + std::string(max - status.size() - 7, 'p') + "\n\n",
       Error::kNone, max + 1},
      {"one byte more", status + "X" + pad_line + "\r\n", Error::kTooLong},
      {"one byte more, LF-only lines",
       status.substr(0, status.size() - 2) +
           "\nX-Pad: " + std::string(max - status.size() - 6, 'p') + "\n\n",
       Error::kTooLong},
      {"a field line after the longest head", full + "Y: 1\r\n\r\n", Error::kTooLong},
      {"many short lines", many_lines + "\r\n", Error::kTooLong},
      {"longest head without its empty line", full, Error::kIncomplete},
      {"longest head and a CR", full + "\r", Error::kIncomplete},
      {"longest head and one byte", full + "Y", Error::kTooLong},
      {"a long line without its end", status + std::string(70000, 'x'), Error::kTooLong},
      {"a long line of kMaxHead bytes", status + std::string(max - status.size(), 'x'),
       Error::kIncomplete},
      {"a long status line", "HTTP/1.1 200 " + std::string(70000, 'r') + "\r\n\r\n",
       Error::kTooLong},
      {"a long status line without its end", "HTTP/1.1 200 " + std::string(70000, 'r'),
       Error::kTooLong},
      {"a fault comes first", status + std::string("X: \0", 4) + std::string(70000, 'x'),
       Error::kBadHeaderLine},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Called without ForEachForm, because turning LF into CR LF would add bytes and move the texts
    // off the limit.
    const Outcome o = ParseText(c.text);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.head_size, c.head_size);
  }
}

}  // namespace
