// TarnelHttpParser: splits download links and reads HTTP message headers.
//
// The engine splits every link of a redirect chain with ParseUrl and reads
// every response header with ParseRespFromServer, reusing one record of each
// kind for the whole chain. The parsers are byte scanners over NUL-terminated
// 8-bit text, not HTTP grammars: which names they look for and where is part
// of the contract (see each operation). No state is kept between calls, so any
// number of threads may call at once as long as each record is used by one
// thread at a time.
//
// Records are created and released only by this class (Alloc.../Free...).
// Every text that a parse stores into a record replaces the field whole and is
// NUL-terminated; a text longer than its buffer is cut to the buffer's size
// less one. Fields that a parse does not reach keep what an earlier parse left.
//
// Heap texts: GetReqHeader returns a text allocated with malloc; the caller
// releases it with free(), as it does the texts of TarnelPathParser.
//
// Wide strings hold one UTF-16 code unit per element.
#ifndef TARNEL_TARNELHTTPPARSER_H
#define TARNEL_TARNELHTTPPARSER_H

#include <cstdint>
#include <string>

#include "tarnelparser_export.h"
#include "winport.h"

// A split link.
struct ParseUrlObj {
  static constexpr int kTextSize = 65535;  // bytes of host, path and file_name

  int32_t scheme;   // 0 none, 1 "http://", 2 "https://"
  char* host;       // host name without the port; an IPv6 address keeps its brackets
  char* path;       // everything after the first "/" behind the host, query included
  char* file_name;  // the last segment of the link, "index.html" for a trailing "/"
  int32_t port;     // 80, 443 or the link's explicit port
};

// A parsed response header. The engine reads status, location, content_length
// and file_name.
struct ParseServerResp {
  static constexpr int kVersionSize = 256;  // bytes of version
  static constexpr int kTextSize = 65535;   // bytes of location and file_name

  char* version;           // "HTTP/1.0" or "HTTP/1.1"
  int32_t status;          // 200, 301, 302, 307; -1 for any other code; 0 before a parse
  char* location;          // "Location:" value, taken only for 301, 302 and 307
  int64_t content_length;  // "Content-Length:" value, saturating at INT64_MAX / INT64_MIN
  char* file_name;         // quoted filename of "Content-Disposition:", in the ANSI code page
};

// The host and target of a client's request.
struct ParseHttpProto {
  static constexpr int kTextSize = 256;  // bytes of host and url

  char* host;  // "Host:" value, port included when the client gave one
  char* url;   // "http://" + host + request target
};

class TARNELPARSER_API TarnelHttpParser {
 public:
  // Splits link into obj and returns obj. An empty link sets scheme 0 and
  // nothing else. "http://" and "https://" are matched with regard to case and
  // set scheme and the default port; a link with neither prefix keeps scheme
  // and port. The host ends at the first "/"; without one, path and file_name
  // are left as they were. A ":" in the host sets port to the number behind
  // it and cuts the host there; a port is decimal digits only with a value
  // from 1 to 65535, and anything else behind the ":" (no digits, a sign, a
  // blank, other characters, 0, a larger number) sets port 0, a link that
  // names no port to connect to. A host that starts with "[" is an IPv6
  // address in brackets: it runs to the first "]" and keeps its brackets
  // ("[::1]"), and only a ":" right behind the "]" sets the port; without a
  // "]", or with other text behind it, the host is the whole text up to the
  // "/" and no port is read. Null obj: returns null.
  static ParseUrlObj* ParseUrl(char* link, ParseUrlObj* obj);
  // A fresh record: scheme 0, port 0, empty texts; null when memory runs out.
  static ParseUrlObj* AllocParseUrlObj();
  // Releases obj and its buffers; null is ignored.
  static void FreeParseUrlObj(ParseUrlObj* obj);

  // Reads the response header text (from its first byte, NUL-terminated) into
  // resp and returns resp. A text that does not begin with "HTTP/1.0" or
  // "HTTP/1.1" (any case) leaves resp unchanged; a status other than 200, 301,
  // 302, 307 sets status -1 and reads no header. "Location:" (redirects only),
  // "Content-Length:" and "Content-Disposition:" are matched without regard to
  // case at every position up to the empty line, so the last occurrence wins.
  static ParseServerResp* ParseRespFromServer(char* header_text, ParseServerResp* resp);
  // A fresh record: status 0, content_length 0, empty texts; null when memory runs out.
  static ParseServerResp* AllocParseServerResp();
  // Releases resp and its buffers; null is ignored.
  static void FreeParseServerResp(ParseServerResp* resp);
  // True exactly when resp->status is 301, 302 or 307.
  static bool IsMovedOrginalUrl(ParseServerResp* resp);

  // Reads the "Host:" value and the target of a three-letter-method request
  // into proto. Writes a NUL into request right after its first "\r\n\r\n".
  // False when the request has no "\r\n\r\n" or no "Host:" before it.
  bool ParseHttpClientProto(char* request, ParseHttpProto* proto);
  // A record with two empty texts; null when memory runs out.
  ParseHttpProto* AllocParseHttpProto();
  // Releases proto and its buffers; null is ignored.
  void FreeParseHttpProto(ParseHttpProto* proto);

  // A GET-style request header "<method> /<path> HTTP/1.1" with a
  // "Host: <host>:<port>" line and a fixed block, ended by an empty line. The
  // whole request is returned however long path is; release it with free().
  // Null texts count as empty; null when memory runs out.
  char* GetReqHeader(const char* method, const char* host, int port, const char* path);
  // The value of the first "Content-Length:" (matched with regard to case):
  // the character behind the colon is skipped whatever it is, then up to 20
  // characters before CR or LF are read as a decimal number. 0 when absent.
  unsigned long GetReceiveLength(char* header_text);

  // UTF-8 (up to its first NUL) to wide text, through the platform's code-page
  // conversion; invalid sequences come out as that conversion makes them.
  static std::wstring Utf8DeocdeToString(std::string utf8);
  // Wide text (up to its first NUL) to the ANSI code page; what the code page
  // cannot show becomes its default character.
  static std::string UnicodeDecodeToAnsi(std::wstring wide);
  // Percent-decoding, then UTF-8 to wide text. "+" stays "+". A "%" is read
  // with the (at most two) characters behind it as a hexadecimal number
  // (as "%x" reads one) and all three are consumed; a "%" that starts no
  // number is kept as it stands. A decoded NUL byte ends the text.
  static std::wstring UrlDecodeToString(std::string encoded);
};

#endif  // TARNEL_TARNELHTTPPARSER_H
