// ResponseHead: reads the head of an HTTP/1.0 or HTTP/1.1 response line by
// line (RFC 9112 sections 2 to 5): the status line, then the header field
// lines up to the first empty line.
//
// The engine keeps the bytes it has received from a server in one buffer and
// calls Parse on all of them; while Parse reports kIncomplete it reads more and
// calls again. Only the bytes of the head are looked at: whatever follows the
// empty line is body and stays unread. One object per response, used by one
// thread at a time; distinct objects share nothing. Parse takes time linear in
// the bytes it looks at (a call after each read looks at them all again, at
// most kMaxHead + 2) and keeps copies of the values it reports, no more.
//
// What is read:
//  - the status line: "HTTP/1.0" or "HTTP/1.1" (with regard to case), one SP,
//    three digits, then the line end or one SP and a reason phrase of HTAB,
//    SP, visible and obs-text bytes (possibly empty, kept as given).
//  - a line ends at CR LF or at a bare LF. A CR that is not followed by LF, or
//    a NUL, anywhere in the head makes the response malformed
//    (kBadStatusLine in the status line, kBadHeaderLine after it): readers
//    disagree on where a line or a value ends at such bytes (RFC 9110 section
//    5.5 and RFC 9112 section 2.2 allow rejecting the message).
//  - a field line is a name, a colon and a value. The name runs from the start
//    of the line to the first colon and must be a token (RFC 9110 section
//    5.6.2) with no blank before the colon; names are compared without regard
//    to case. Values are trimmed of SP and HTAB on both sides. A line that
//    has no colon or whose name is not a token is ignored (RFC 9112 section 5
//    lets a recipient ignore it): nothing is ever read from the middle of a
//    line.
//  - a line that starts with SP or HTAB continues the field line before it
//    (obsolete line folding, RFC 9112 section 5.2): it is joined to that
//    field's value with one SP. Right after the status line, or after an
//    ignored line, such a line is ignored too.
//  - Content-Length: one or more comma-separated decimal values, all the
//    same number ("5, 5", RFC 9110 section 8.6), at most 2^63-1 so that it
//    fits a file offset. Several Content-Length lines must agree as well.
//    Anything else is kBadLength (no digits, other bytes, empty elements, too
//    large) or kConflictingLength (different numbers).
//  - Transfer-Encoding: the values of all its lines joined with ", " (empty
//    values left out). Both it and Content-Length are reported when both are
//    given; which frames the body (RFC 9112 section 6.3) is the caller's call.
//  - Location, Content-Range, ETag, Last-Modified, Content-Disposition: the
//    first line of each name counts; later ones are ignored.
// Other fields are skipped.
//
// Faults are looked for in the order of the bytes: the first one found ends
// the parse. A field's value is judged once the line after it has begun (it
// might be continued), so a text that stops inside the head is kIncomplete
// and never a fault that more bytes could mend.
//
// Bounds: the head may hold at most kMaxHead bytes before its empty line (the
// status line and the field lines with their line ends); a head or a single
// line that goes beyond is kTooLong, whether or not the text has the rest.
#ifndef TARNEL_RESPONSEHEAD_H
#define TARNEL_RESPONSEHEAD_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "tarnelparser_export.h"

class TARNELPARSER_API ResponseHead {
 public:
  static constexpr size_t kMaxHead = 65536;  // bytes of a head before its empty line
  // Bytes of the longest head Parse accepts, its empty line (CR LF) included:
  // a reader that stops there without the empty line holds a kTooLong head.
  static constexpr size_t kMaxHeadSize = kMaxHead + 2;
  static constexpr size_t kMaxFileName = 1024;  // bytes of file_name()

  enum class Error {
    kNone,               // Parse returned true
    kIncomplete,         // the text ends before the head's empty line
    kBadStatusLine,      // the first line is not a status line as above
    kBadHeaderLine,      // a bare CR or a NUL after the status line
    kBadLength,          // a Content-Length value that is not a number as above
    kConflictingLength,  // Content-Length values that differ
    kTooLong,            // more than kMaxHead bytes before the empty line
  };

  ResponseHead();

  // Reads the head at text[0..length): the status line, then header lines up
  // to the first empty line. True when it is a well-formed head (see above);
  // false otherwise, error() then saying why. Parse may be called again on
  // the same object; every field is reset first. On false the fields hold
  // what was read before Parse stopped: the status line once it has ended,
  // and the fields whose lines were followed by another line. text may be
  // null when length is 0.
  bool Parse(const char* text, size_t length);

  Error error() const;
  // Bytes of the head, its empty line included; 0 unless Parse returned true.
  size_t head_size() const;
  int status() const;  // the three digits; 0 before a status line was read
  const std::string& reason() const;
  const std::string& version() const;  // "HTTP/1.0" or "HTTP/1.1"
  // The first Location line's value, as given (trimmed); it may be empty.
  bool has_location() const;
  const std::string& location() const;
  bool has_content_length() const;
  uint64_t content_length() const;
  // The combined field value, as given (trimmed).
  const std::string& transfer_encoding() const;
  // The transfer-coding list's last coding is "chunked" (without regard to
  // case; parameters behind a ";" are not looked at).
  bool chunked() const;
  const std::string& content_range() const;
  const std::string& etag() const;
  const std::string& last_modified() const;
  // The file name Content-Disposition offers (RFC 6266 section 4.3), in UTF-8,
  // empty when none. Only the Content-Disposition field itself is read: a
  // disposition type (any token, "attachment", "inline" or another; when it
  // is missing the parameters are read from the start), then parameters,
  // names without regard to case, the first of each name counting.
  //  - filename* (RFC 8187 section 3.2) wins when it is valid, whatever the
  //    order: charset UTF-8 or ISO-8859-1 (without regard to case), a
  //    language of any bytes, then the value, whose %XX escapes are decoded;
  //    a "%" without two hex digits, a quoted value, another charset, bytes
  //    that are not UTF-8 under UTF-8, or an empty result make it invalid.
  //    ISO-8859-1 bytes are converted to UTF-8.
  //  - filename otherwise: a quoted-string, its backslash escapes undone (a
  //    quote left open, or bytes between the closing quote and the next ";",
  //    make the parameter invalid), or, unquoted, the bytes up to the next
  //    ";", trimmed. Percent escapes stay as they are. Bytes that are valid
  //    UTF-8 are taken as such, any others are read as ISO-8859-1.
  // The name is not sanitised: paths ("../x", "/etc/passwd") and control
  // bytes come out as given, for the host to strip. Only NUL, CR and LF are
  // dropped (filename* can decode to them). A name longer than kMaxFileName
  // bytes is cut to the last whole character within that many.
  const std::string& file_name() const;

 private:
  enum class Field : uint8_t {
    kOther,  // skipped, or ignored as a repeat
    kLocation,
    kContentLength,
    kTransferEncoding,
    kContentRange,
    kETag,
    kLastModified,
    kContentDisposition,
  };

  void Reset();
  // Takes the value of the field line that has just ended (folded lines
  // joined); false with error_ set when it is malformed.
  bool EndField(Field field, std::string* value);

  Error error_;
  size_t head_size_;
  int status_;
  std::string reason_;
  std::string version_;
  bool has_location_;
  std::string location_;
  bool has_content_length_;
  uint64_t content_length_;
  std::string transfer_encoding_;
  bool chunked_;
  bool has_content_range_;
  std::string content_range_;
  bool has_etag_;
  std::string etag_;
  bool has_last_modified_;
  std::string last_modified_;
  bool has_content_disposition_;
  std::string file_name_;
};

#endif  // TARNEL_RESPONSEHEAD_H
