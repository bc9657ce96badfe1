#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TarnelHttpParser.h"
#include "parse_owners.h"

namespace {

using tarnel_parser::ProtoPtr;
using tarnel_parser::RespPtr;
using tarnel_parser::UrlObjPtr;

UrlObjPtr NewUrlObj() { return UrlObjPtr(TarnelHttpParser::AllocParseUrlObj()); }
RespPtr NewResp() { return RespPtr(TarnelHttpParser::AllocParseServerResp()); }

void ParseUrl(const std::string& link, ParseUrlObj* obj) {
  std::vector<char> text(link.begin(), link.end());
  text.push_back('\0');
  ASSERT_EQ(TarnelHttpParser::ParseUrl(text.data(), obj), obj);
}

void ParseResp(const std::string& header, ParseServerResp* resp) {
  std::vector<char> text(header.begin(), header.end());
  text.push_back('\0');
  ASSERT_EQ(TarnelHttpParser::ParseRespFromServer(text.data(), resp), resp);
  EXPECT_EQ(std::string(text.data()), header) << "the header text must not change";
}

// ---------------------------------------------------------------------------
// Links

TEST(HttpParserRecords, FreshRecordsAreEmpty) {
  UrlObjPtr obj = NewUrlObj();
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->scheme, 0);
  EXPECT_EQ(obj->port, 0);
  EXPECT_STREQ(obj->host, "");
  EXPECT_STREQ(obj->path, "");
  EXPECT_STREQ(obj->file_name, "");
  RespPtr resp = NewResp();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 0);
  EXPECT_EQ(resp->content_length, 0);
  EXPECT_STREQ(resp->version, "");
  EXPECT_STREQ(resp->location, "");
  EXPECT_STREQ(resp->file_name, "");
  TarnelHttpParser::FreeParseUrlObj(nullptr);
  TarnelHttpParser::FreeParseServerResp(nullptr);
}

struct UrlCase {
  const char* link;
  int scheme;
  const char* host;
  int port;
  const char* path;
  const char* file_name;
};

TEST(HttpParserUrl, SplitsLinksOnAFreshRecord) {
  const UrlCase cases[] = {
      {"http://example.org", 1, "example.org", 80, "", ""},
      {"http://example.org/", 1, "example.org", 80, "", "index.html"},
      {"http://example.org/dir/", 1, "example.org", 80, "dir/", "index.html"},
      {"https://h:81/a/b.zip?x=1", 2, "h", 81, "a/b.zip?x=1", "b.zip?x=1"},
      {"https://h/a/b#frag", 2, "h", 443, "a/b#frag", "b#frag"},
      // A port is decimal digits only, 1 to 65535; anything else is no port
      // (0), never a number read loosely or wrapped to 16 bits.
      {"http://h:/f", 1, "h", 0, "f", "f"},
      {"https://h:x9/f", 2, "h", 0, "f", "f"},
      {"http://h:1/f", 1, "h", 1, "f", "f"},
      {"http://h:65535/f", 1, "h", 65535, "f", "f"},
      {"http://h:00081/f", 1, "h", 81, "f", "f"},
      {"http://h:0/f", 1, "h", 0, "f", "f"},
      {"http://h:65536/f", 1, "h", 0, "f", "f"},
      {"http://h:73537/f", 1, "h", 0, "f", "f"},
      {"http://h:99999/f", 1, "h", 0, "f", "f"},
      {"http://h:99999999999/f", 1, "h", 0, "f", "f"},
      {"http://h:-99999999999/f", 1, "h", 0, "f", "f"},
      {"http://h:8001abc/f", 1, "h", 0, "f", "f"},
      {"http://h:+8001/f", 1, "h", 0, "f", "f"},
      {"http://h:-1/f", 1, "h", 0, "f", "f"},
      {"http://h:abc/f", 1, "h", 0, "f", "f"},
      {"http://h:1:2/f", 1, "h", 0, "f", "f"},
      {"http://h: 81/f", 1, "h", 0, "f", "f"},
      {"http://h:81 /f", 1, "h", 0, "f", "f"},
      {"http://h:81", 1, "h", 81, "", ""},
      {"http://h:8%30/f", 1, "h", 0, "f", "f"},
      // A "/" in a password ends the host early: "p" is no port.
      {"http://user:p/w@h/f", 1, "user", 0, "w@h/f", "f"},
      {"https://h:81/", 2, "h", 81, "", "index.html"},
      {"http://", 1, "", 80, "", ""},
      // The last "/" counts wherever it is, also inside the query.
      {"http://h/a?u=/b", 1, "h", 80, "a?u=/b", "b"},
      // No other syntax: no percent-decoding or user information.
      {"http://h/a%20b.zip", 1, "h", 80, "a%20b.zip", "a%20b.zip"},
      {"http://u:p@h/f", 1, "u", 0, "f", "f"},
      // An IPv6 address keeps its brackets; its port follows "]:".
      {"http://[::1]:8080/x", 1, "[::1]", 8080, "x", "x"},
      {"[::1]:8080/x", 0, "[::1]", 8080, "x", "x"},
      {"https://[2001:db8::1]/x", 2, "[2001:db8::1]", 443, "x", "x"},
      {"http://[::1]", 1, "[::1]", 80, "", ""},
      {"https://[fe80::1%25lo]:81/", 2, "[fe80::1%25lo]", 81, "", "index.html"},
      {"http://[::1]:/x", 1, "[::1]", 0, "x", "x"},
      {"http://[::1]:73537/x", 1, "[::1]", 0, "x", "x"},
      // Malformed: no "]", or text behind it other than ":": the authority
      // stays whole as the host, and no port is read.
      {"http://[::1", 1, "[::1", 80, "", ""},
      {"http://[::1:8080/x", 1, "[::1:8080", 80, "x", "x"},
      {"http://[::1]8080/x", 1, "[::1]8080", 80, "x", "x"},
      {"http://[/x", 1, "[", 80, "x", "x"},
      {"http://[]:81/x", 1, "[]", 81, "x", "x"},
      {"http://h]:81/x", 1, "h]", 81, "x", "x"},
      // Upper-case schemes are not recognised: the link is split at its first "/".
      {"HTTP://h/p", 0, "HTTP", 0, "/h/p", "p"},
      {"h:8080/f.zip", 0, "h", 8080, "f.zip", "f.zip"},
      {"", 0, "", 0, "", ""},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.link);
    UrlObjPtr obj = NewUrlObj();
    ParseUrl(c.link, obj.get());
    EXPECT_EQ(obj->scheme, c.scheme);
    EXPECT_STREQ(obj->host, c.host);
    EXPECT_EQ(obj->port, c.port);
    EXPECT_STREQ(obj->path, c.path);
    EXPECT_STREQ(obj->file_name, c.file_name);
  }
}

TEST(HttpParserUrl, ReusedRecordAcrossRedirectHops) {
  UrlObjPtr obj = NewUrlObj();
  ParseUrl("https://a.example:8443/downloads/a-rather-long-file-name.tar.gz", obj.get());
  EXPECT_EQ(obj->port, 8443);

  // A shorter text replaces the longer one whole.
  ParseUrl("http://b.example/", obj.get());
  EXPECT_EQ(obj->scheme, 1);
  EXPECT_EQ(obj->port, 80);
  EXPECT_STREQ(obj->host, "b.example");
  EXPECT_STREQ(obj->path, "");
  EXPECT_STREQ(obj->file_name, "index.html");

  ParseUrl("http://c.example/x/f.zip", obj.get());
  // No "/" after the host: path and file name stay from the hop before.
  ParseUrl("https://d.example", obj.get());
  EXPECT_EQ(obj->scheme, 2);
  EXPECT_EQ(obj->port, 443);
  EXPECT_STREQ(obj->host, "d.example");
  EXPECT_STREQ(obj->path, "x/f.zip");
  EXPECT_STREQ(obj->file_name, "f.zip");

  // Neither prefix: scheme and port stay.
  ParseUrl("e.example/g", obj.get());
  EXPECT_EQ(obj->scheme, 2);
  EXPECT_EQ(obj->port, 443);
  EXPECT_STREQ(obj->host, "e.example");

  // An empty link clears only the scheme.
  ParseUrl("", obj.get());
  EXPECT_EQ(obj->scheme, 0);
  EXPECT_EQ(obj->port, 443);
  EXPECT_STREQ(obj->host, "e.example");
  EXPECT_STREQ(obj->file_name, "g");
}

TEST(HttpParserUrl, OverlongPartsAreCutToTheirBuffers) {
  const size_t max = ParseUrlObj::kTextSize - 1;
  UrlObjPtr obj = NewUrlObj();
  std::string host(70000, 'h');
  ParseUrl("http://" + host + ":81/" + std::string(70000, 'p'), obj.get());
  EXPECT_EQ(strlen(obj->host), max);
  EXPECT_EQ(obj->port, 81) << "the port behind a long host is still read";
  EXPECT_EQ(strlen(obj->path), max);
  EXPECT_EQ(strlen(obj->file_name), max);

  ParseUrl(std::string(70000, '/'), obj.get());
  EXPECT_STREQ(obj->host, "");
  EXPECT_EQ(strlen(obj->path), max);
  EXPECT_STREQ(obj->file_name, "index.html");

  EXPECT_EQ(TarnelHttpParser::ParseUrl(nullptr, obj.get()), obj.get());
  EXPECT_EQ(obj->scheme, 0);
  char link[] = "http://h/";
  EXPECT_EQ(TarnelHttpParser::ParseUrl(link, nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Responses

struct StatusCase {
  const char* header;
  const char* version;
  int status;
};

TEST(HttpParserResponse, StatusForms) {
  const StatusCase cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1", 200},
      {"http/1.0 301 Moved\r\n\r\n", "HTTP/1.0", 301},
      {"Http/1.1 302 Found\r\n\r\n", "HTTP/1.1", 302},
      {"HTTP/1.1 307\r\n\r\n", "HTTP/1.1", 307},
      {"HTTP/1.1200 OK\r\n\r\n", "HTTP/1.1", 200},
      {"HTTP/1.1  200 OK\r\n\r\n", "HTTP/1.1", -1},
      {"HTTP/1.1 2001 OK\r\n\r\n", "HTTP/1.1", 200},
      // Only 8 characters make the version; the code is then "0 2".
      {"HTTP/1.10 200 OK\r\n\r\n", "HTTP/1.1", -1},
      {"HTTP/1.1 303 See Other\r\n\r\n", "HTTP/1.1", -1},
      {"HTTP/1.1 308 Permanent\r\n\r\n", "HTTP/1.1", -1},
      {"HTTP/1.0 404 Not Found\r\n\r\n", "HTTP/1.0", -1},
      {"HTTP/1.1 20", "HTTP/1.1", -1},
      {"HTTP/1.1", "HTTP/1.1", -1},
      // Unknown versions leave the record untouched.
      {"HTTP/2 200\r\n\r\n", "", 0},
      {"HTTP/1.", "", 0},
      {"", "", 0},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.header);
    RespPtr resp = NewResp();
    ParseResp(c.header, resp.get());
    EXPECT_STREQ(resp->version, c.version);
    EXPECT_EQ(resp->status, c.status);
  }
}

TEST(HttpParserResponse, LocationOnlyForRedirects) {
  RespPtr resp = NewResp();
  ParseResp("HTTP/1.1 200 OK\r\nLocation: http://a/\r\n\r\n", resp.get());
  EXPECT_STREQ(resp->location, "");

  ParseResp("HTTP/1.1 302 Found\r\nlocation: http://b/f.zip\r\nServer: x\r\n\r\n", resp.get());
  EXPECT_STREQ(resp->location, "http://b/f.zip");

  // A later 200 hop keeps the location of the redirect before it.
  ParseResp("HTTP/1.1 200 OK\r\nLocation: http://c/\r\n\r\n", resp.get());
  EXPECT_STREQ(resp->location, "http://b/f.zip");

  struct {
    const char* header;
    const char* location;
  } const cases[] = {
      {"HTTP/1.1 301 M\r\nLocation:  http://two-blanks/\r\n\r\n", " http://two-blanks/"},
      {"HTTP/1.1 307 T\r\nLocation:http://none/\r\n\r\n", "http://none/"},
      {"HTTP/1.1 302 F\r\nLocation: http://a/\nX: y\r\n\r\n", "http://a/\nX: y"},
      {"HTTP/1.1 302 F\r\nLocation: http://end-of-text/", "http://end-of-text/"},
      {"HTTP/1.1 302 F\r\nLocation: http://1/\r\nLocation: http://2/\r\n\r\n", "http://2/"},
      {"HTTP/1.1 302 F\r\nX-Old-Location: http://x/\r\n\r\n", "http://x/"},
      // Nothing after the empty line is read.
      {"HTTP/1.1 302 F\r\nLocation: http://1/\r\n\r\nLocation: http://body/\r\n", "http://1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    RespPtr fresh = NewResp();
    ParseResp(c.header, fresh.get());
    EXPECT_STREQ(fresh->location, c.location);
  }
}

TEST(HttpParserResponse, ContentLengthFoundAnywhere) {
  struct {
    const char* header;
    int64_t length;
  } const cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 1234},
      {"HTTP/1.1 200 OK\r\ncontent-length: 1234\r\n\r\n", 1234},
      {"HTTP/1.1 200 OK\r\nContent-Length:77\r\n\r\n", 77},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n\r\n", 5},
      {"HTTP/1.1 200 OK\r\nX-Note: see Content-Length: 6\r\n\r\n", 6},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 2},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nContent-Length: 4\r\n", 3},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", 0},
      // The value is read as a decimal number: white space and a sign before
      // the digits, and anything after them, are allowed.
      {"HTTP/1.1 200 OK\r\nContent-Length:  12\r\n\r\n", 12},
      {"HTTP/1.1 200 OK\r\nContent-Length:\t+12\r\n\r\n", 12},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", 12},
      // The scan begins at the status code, so the reason phrase counts too.
      {"HTTP/1.1 200 Content-Length: 9\r\n\r\n", 9},
      {"HTTP/1.1 404 Content-Length: 9\r\nContent-Length: 9\r\n\r\n", 0},
      // Lengths beyond 2 GiB are kept whole; beyond 2^63 - 1 they saturate.
      {"HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", 2147483648LL},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n", 5000000000LL},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n", INT64_MAX},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", INT64_MAX},
      {"HTTP/1.1 200 OK\r\nContent-Length: -99999999999999999999999\r\n\r\n", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    RespPtr resp = NewResp();
    ParseResp(c.header, resp.get());
    EXPECT_EQ(resp->content_length, c.length);
  }
}

TEST(HttpParserResponse, ReusedRecordAcrossRedirectHops) {
  RespPtr resp = NewResp();
  ParseResp(
      "HTTP/1.1 302 Found\r\nLocation: http://mirror/f.zip\r\nContent-Length: 10\r\n"
      "Content-Disposition: attachment; filename=\"first.zip\"\r\n\r\n",
      resp.get());
  ASSERT_TRUE(TarnelHttpParser::IsMovedOrginalUrl(resp.get()));

  // A hop without the headers keeps what the earlier hop left.
  ParseResp("HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", resp.get());
  EXPECT_EQ(resp->status, 200);
  EXPECT_STREQ(resp->location, "http://mirror/f.zip");
  EXPECT_EQ(resp->content_length, 10);
  EXPECT_STREQ(resp->file_name, "first.zip");

  // An error status reads no header, but the version is taken.
  ParseResp("HTTP/1.0 404 Not Found\r\nContent-Length: 99\r\nLocation: http://x/\r\n\r\n",
            resp.get());
  EXPECT_EQ(resp->status, -1);
  EXPECT_STREQ(resp->version, "HTTP/1.0");
  EXPECT_EQ(resp->content_length, 10);
  EXPECT_STREQ(resp->location, "http://mirror/f.zip");

  // An unknown version changes nothing at all.
  ParseResp("SPDY/3 200 OK\r\nContent-Length: 5\r\n\r\n", resp.get());
  EXPECT_EQ(resp->status, -1);
  EXPECT_EQ(resp->content_length, 10);

  // A later hop's shorter texts replace the earlier ones whole.
  ParseResp(
      "HTTP/1.1 301 Moved\r\nLocation: http://b/\r\n"
      "Content-Disposition: filename=\"2\"\r\n\r\n",
      resp.get());
  EXPECT_EQ(resp->status, 301);
  EXPECT_STREQ(resp->location, "http://b/");
  EXPECT_STREQ(resp->file_name, "2");
  EXPECT_EQ(resp->content_length, 10);
}

TEST(HttpParserResponse, ContentDispositionFileName) {
  struct {
    const char* header;
    const char* file_name;
  } const cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"a b.zip\"\r\n\r\n",
       "a b.zip"},
      {"HTTP/1.1 200 OK\r\ncontent-disposition: attachment; filename=\"x.bin\r\n\r\n", "x.bin"},
      {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=bare.zip\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename*=UTF-8''e.zip\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; FILENAME=\"up.zip\"\r\n\r\n", ""},
      // UTF-8 names arrive in the ANSI code page, which is UTF-8 here.
      {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; "
       "filename=\"\xE4\xB8\xAD\xE6\x96\x87.zip\"\r\n\r\n",
       "\xE4\xB8\xAD\xE6\x96\x87.zip"},
      // Bytes that are not UTF-8 come out as the replacement character.
      {"HTTP/1.1 200 OK\r\nContent-Disposition: filename=\"a\xFF.zip\"\r\n\r\n",
       "a\xEF\xBF\xBD.zip"},
      // The parameter is searched for to the end of the whole text.
      {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment\r\n\r\nfilename=\"body.zip\"",
       "body.zip"},
      {"HTTP/1.1 200 OK\r\nContent-Disposition: filename=\"1.zip\"\r\n"
       "Content-Disposition: filename=\"2.zip\"\r\n\r\n",
       "2.zip"},
      // A later name without a parameter behind it leaves the earlier result.
      {"HTTP/1.1 200 OK\r\nContent-Disposition: filename=\"1.zip\"\r\n"
       "Content-Disposition: inline\r\n\r\n",
       "1.zip"},
      {"HTTP/1.1 200 OK\r\nContent-Disposition: inline\r\n"
       "Content-Disposition: attachment; filename=\"2.zip\"\r\n\r\n",
       "2.zip"},
      // The search runs from the name on, not before it.
      {"HTTP/1.1 200 OK\r\nX: filename=\"before.zip\"\r\nContent-Disposition: a\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nX-Content-Disposition: filename=\"x.zip\"\r\n\r\n", "x.zip"},
      {"HTTP/1.1 200 OK\r\nContent-Disposition: filename=\"cut", "cut"},
      // The name itself is looked for only up to the empty line, and only for
      // the four status codes.
      {"HTTP/1.1 200 OK\r\n\r\nContent-Disposition: filename=\"late.zip\"", ""},
      {"HTTP/1.1 404 X\r\nContent-Disposition: filename=\"e.zip\"\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    RespPtr resp = NewResp();
    ParseResp(c.header, resp.get());
    EXPECT_STREQ(resp->file_name, c.file_name);
  }
}

TEST(HttpParserResponse, IsMovedOrginalUrl) {
  RespPtr resp = NewResp();
  for (int status : {301, 302, 307}) {
    resp->status = status;
    EXPECT_TRUE(TarnelHttpParser::IsMovedOrginalUrl(resp.get())) << status;
  }
  for (int status : {200, -1, 0, 303, 308}) {
    resp->status = status;
    EXPECT_FALSE(TarnelHttpParser::IsMovedOrginalUrl(resp.get())) << status;
  }
  EXPECT_FALSE(TarnelHttpParser::IsMovedOrginalUrl(nullptr));
}

TEST(HttpParserResponse, HostileInputStaysInsideTheRecord) {
  const size_t max = ParseServerResp::kTextSize - 1;
  RespPtr resp = NewResp();
  ParseResp("HTTP/1.1 302 F\r\nLocation: " + std::string(70000, 'l') +
                "\r\nContent-Disposition: filename=\"" + std::string(70000, 'f') + "\"\r\n" +
                "Content-Length: " + std::string(70000, '9') + "\r\n\r\n",
            resp.get());
  EXPECT_EQ(strlen(resp->location), max);
  EXPECT_EQ(strlen(resp->file_name), max);
  EXPECT_EQ(resp->content_length, INT64_MAX);

  // Names repeated back to back, each one matching.
  std::string names;
  while (names.size() < 70000) names += "Location:Content-Length:Content-Disposition:";
  ParseResp("HTTP/1.1 301 " + names, resp.get());
  EXPECT_EQ(resp->content_length, 0);

  std::mt19937 rng(12345);
  const std::string prefixes[] = {"", "HTTP/1.1 200 ", "HTTP/1.1 302 ", "HTTP/1.0 307"};
  for (int round = 0; round < 400; ++round) {
    std::string text = prefixes[round % 4];
    size_t len = rng() % 3000;
    for (size_t i = 0; i < len; ++i) {
      // Mostly bytes of the names, so that partial matches happen often.
      static const char kAlphabet[] = "LocatinContent-LghDsp:= \r\n\"filename";
      text += (rng() % 3 == 0) ? static_cast<char>(rng() % 255 + 1)
                               : kAlphabet[rng() % (sizeof kAlphabet - 1)];
    }
    ParseResp(text, resp.get());
  }
  EXPECT_EQ(TarnelHttpParser::ParseRespFromServer(nullptr, resp.get()), resp.get());
  char text[] = "HTTP/1.1 200 OK\r\n\r\n";
  EXPECT_EQ(TarnelHttpParser::ParseRespFromServer(text, nullptr), nullptr);
}

// The header scan read literally: every name tested at every position from
// the status code on, each match storing its value at once.
struct ScannedHeader {
  int status = 0;
  std::string location;
  int64_t content_length = 0;
  std::string file_name;
};

void ScanPositionByPosition(const char* text, ScannedHeader* out) {
  if (_strnicmp(text, "HTTP/1.0", 8) != 0 && _strnicmp(text, "HTTP/1.1", 8) != 0) return;
  const char* p = text[8] == ' ' ? text + 9 : text + 8;
  out->status = -1;
  for (int code : {200, 301, 302, 307}) {
    if (strncmp(p, std::to_string(code).c_str(), 3) == 0) out->status = code;
  }
  if (out->status == -1) return;
  for (const char* q = p; *q != '\0' && strncmp(q, "\r\n\r\n", 4) != 0; ++q) {
    if (out->status != 200 && _strnicmp(q, "Location:", 9) == 0) {
      const char* v = q[9] == ' ' ? q + 10 : q + 9;
      out->location.assign(v, strcspn(v, "\r"));
    }
    if (_strnicmp(q, "Content-Length:", 15) == 0) {
      const char* v = q[15] == ' ' ? q + 16 : q + 15;
      out->content_length = strtoll(v, nullptr, 10);
    }
    if (_strnicmp(q, "Content-Disposition:", 20) == 0) {
      const char* f = strstr(q + 20, "filename=\"");
      if (f != nullptr) out->file_name.assign(f + 10, strcspn(f + 10, "\"\r"));
    }
  }
}

TEST(HttpParserResponse, ScanMatchesThePositionByPositionRule) {
  const char* const starts[] = {"HTTP/1.1 200 ", "HTTP/1.0 302", "http/1.1 301 x", "HTTP/1.1307",
                                "HTTP/1.1 404 "};
  const char* const pieces[] = {"Location:",
                                "location: ",
                                "Content-Length:",
                                "content-length:  ",
                                "Content-Disposition:",
                                "filename=\"",
                                "\"",
                                "\r\n",
                                "\r\n\r\n",
                                " ",
                                "12",
                                "-3",
                                "a.zip",
                                "\r",
                                "\n",
                                "+7"};
  std::mt19937 rng(99);
  RespPtr resp = NewResp();
  ScannedHeader expected;
  for (int round = 0; round < 20000; ++round) {
    std::string text = starts[rng() % 5];
    for (int n = rng() % 16; n > 0; --n) text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    SCOPED_TRACE(text);
    // One record for every round, as the engine reuses it along a chain.
    ScanPositionByPosition(text.c_str(), &expected);
    ParseResp(text, resp.get());
    ASSERT_EQ(resp->status, expected.status);
    ASSERT_EQ(resp->location, expected.location);
    ASSERT_EQ(resp->content_length, expected.content_length);
    ASSERT_EQ(resp->file_name, expected.file_name);
  }
}

TEST(HttpParserHostileInput, RandomBytesAnywhere) {
  // Every entry point over random texts in buffers of exactly their size, so
  // that ASan sees any access beyond them.
  std::mt19937 rng(777);
  TarnelHttpParser parser;
  UrlObjPtr obj = NewUrlObj();
  ProtoPtr proto(parser.AllocParseHttpProto());
  const std::string prefixes[] = {"", "http://", "https://", "GET ", "Content-Length:"};
  for (int round = 0; round < 500; ++round) {
    std::string text = prefixes[round % 5];
    size_t len = rng() % 600;
    for (size_t i = 0; i < len; ++i) {
      static const char kAlphabet[] = "/:%\r\n Host:0123456789abcdefABCDEF";
      text += (rng() % 2 == 0) ? static_cast<char>(rng() % 255 + 1)
                               : kAlphabet[rng() % (sizeof kAlphabet - 1)];
    }
    if (round % 7 == 0) text += "\r\n\r\n";
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    TarnelHttpParser::ParseUrl(buf.data(), obj.get());
    parser.GetReceiveLength(buf.data());
    TarnelHttpParser::UrlDecodeToString(text);
    TarnelHttpParser::UnicodeDecodeToAnsi(TarnelHttpParser::Utf8DeocdeToString(text));
    parser.ParseHttpClientProto(buf.data(), proto.get());
  }
  std::string big(70000, ':');
  std::vector<char> buf(big.begin(), big.end());
  buf.push_back('\0');
  TarnelHttpParser::ParseUrl(buf.data(), obj.get());
  EXPECT_STREQ(obj->host, "");
  EXPECT_EQ(parser.GetReceiveLength(buf.data()), 0u);
}

// ---------------------------------------------------------------------------
// Requests

TEST(HttpParserRequest, GetReqHeaderComposesTheWholeRequest) {
  TarnelHttpParser parser;
  char* request = parser.GetReqHeader("GET", "example.org", 80, "a/b.zip");
  ASSERT_NE(request, nullptr);
  EXPECT_STREQ(request,
               "GET /a/b.zip HTTP/1.1\r\n"
               "Host: example.org:80\r\n"
               "User-Agent: Mozilla/5.0 (Windows NT 5.1; rv:26.0) Gecko/20100101 Firefox/26.0\r\n"
               "Cache-Control: max-age=0\r\n"
               "Accept-Charset: ISO-8859-1,UTF-8;q=0.7,*;q=0.7\r\n"
               "Accept-Language: de,en;q=0.7,en-us;q=0.3\r\n"
               "Connection: keep-alive\r\n"
               "\r\n");
  free(request);  // the documented release rule

  std::string path(5000, 'p');
  request = parser.GetReqHeader("GET", "h", 443, path.c_str());
  ASSERT_NE(request, nullptr);
  std::string text(request);
  free(request);
  EXPECT_EQ(text.rfind("GET /" + path + " HTTP/1.1\r\nHost: h:443\r\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
}

TEST(HttpParserRequest, GetReceiveLengthAgainstTheResponseParser) {
  struct {
    const char* header;
    unsigned long receive_length;  // GetReceiveLength
    int64_t content_length;        // ParseRespFromServer
  } const cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n", 42, 42},
      // The name is matched with regard to case here only.
      {"HTTP/1.1 200 OK\r\ncontent-length: 42\r\n\r\n", 0, 42},
      // The character after the colon is skipped whatever it is.
      {"HTTP/1.1 200 OK\r\nContent-Length:42\r\n\r\n", 2, 42},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n", 5000000000UL, 5000000000LL},
      // The first occurrence here, the last one in the parser.
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 1, 2},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 7\r\n\r\n", 7, 7},
      // At most 20 characters are read.
      {"HTTP/1.1 200 OK\r\nContent-Length: 00000000000000000001234\r\n\r\n", 1, 1234},
      {"HTTP/1.1 200 OK\r\nContent-Length: ", 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length:", 0, 0},
      {"HTTP/1.1 200 OK\r\n\r\n", 0, 0},
  };
  TarnelHttpParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<char> text(c.header, c.header + strlen(c.header) + 1);
    EXPECT_EQ(parser.GetReceiveLength(text.data()), c.receive_length);
    RespPtr resp = NewResp();
    ParseResp(c.header, resp.get());
    EXPECT_EQ(resp->content_length, c.content_length);
  }
  EXPECT_EQ(parser.GetReceiveLength(nullptr), 0u);
}

TEST(HttpParserRequest, ParseHttpClientProto) {
  TarnelHttpParser parser;
  ProtoPtr proto(parser.AllocParseHttpProto());
  ASSERT_TRUE(proto);
  EXPECT_STREQ(proto->host, "");
  EXPECT_STREQ(proto->url, "");

  char request[] = "GET /a/b HTTP/1.1\r\nHost: h:81\r\nAccept: */*\r\n\r\nbody Host: other\r\n";
  ASSERT_TRUE(parser.ParseHttpClientProto(request, proto.get()));
  EXPECT_STREQ(proto->host, "h:81");
  EXPECT_STREQ(proto->url, "http://h:81/a/b");
  EXPECT_EQ(strlen(request), strlen("GET /a/b HTTP/1.1\r\nHost: h:81\r\nAccept: */*\r\n\r\n"))
      << "the request is cut after its empty line";

  // After a four-letter method the target is empty.
  char post[] = "POST /form HTTP/1.1\r\nHost:h\r\n\r\n";
  ASSERT_TRUE(parser.ParseHttpClientProto(post, proto.get()));
  EXPECT_STREQ(proto->host, "h");
  EXPECT_STREQ(proto->url, "http://h");

  char no_end[] = "GET / HTTP/1.1\r\nHost: h\r\n";
  EXPECT_FALSE(parser.ParseHttpClientProto(no_end, proto.get()));
  char no_host[] = "GET / HTTP/1.1\r\nAccept: */*\r\n\r\nHost: h\r\n";
  EXPECT_FALSE(parser.ParseHttpClientProto(no_host, proto.get()));
  char lower_host[] = "GET / HTTP/1.1\r\nhost: h\r\n\r\n";
  EXPECT_FALSE(parser.ParseHttpClientProto(lower_host, proto.get()));
  EXPECT_STREQ(proto->host, "h") << "a failed call leaves the record";
  EXPECT_FALSE(parser.ParseHttpClientProto(nullptr, proto.get()));

  // Values longer than the 256-byte buffers are cut to fit.
  std::string big = "GET /" + std::string(70000, 't') +
                    " HTTP/1.1\r\nHost: " + std::string(70000, 'h') + "\r\n\r\n";
  std::vector<char> text(big.begin(), big.end());
  text.push_back('\0');
  ASSERT_TRUE(parser.ParseHttpClientProto(text.data(), proto.get()));
  EXPECT_EQ(strlen(proto->host), 255u);
  EXPECT_EQ(strlen(proto->url), 255u);
  EXPECT_EQ(std::string(proto->url, 7), "http://");
}

// ---------------------------------------------------------------------------
// String conversions

std::wstring Units(std::initializer_list<unsigned> units) {
  std::wstring out;
  for (unsigned u : units) out += static_cast<wchar_t>(u);
  return out;
}

TEST(HttpParserText, Utf8ToWideAndBack) {
  EXPECT_EQ(TarnelHttpParser::Utf8DeocdeToString("index.html"), L"index.html");
  EXPECT_EQ(TarnelHttpParser::Utf8DeocdeToString("\xE4\xB8\xAD"), Units({0x4E2D}));
  // A character beyond U+FFFF is a surrogate pair.
  EXPECT_EQ(TarnelHttpParser::Utf8DeocdeToString("\xF0\x9F\x98\x80"), Units({0xD83D, 0xDE00}));
  EXPECT_EQ(TarnelHttpParser::Utf8DeocdeToString(std::string("ab\0cd", 5)), L"ab");
  EXPECT_EQ(TarnelHttpParser::Utf8DeocdeToString(""), L"");
  EXPECT_EQ(TarnelHttpParser::UnicodeDecodeToAnsi(Units({0x4E2D, 'x'})),
            "\xE4\xB8\xAD"
            "x");
  EXPECT_EQ(TarnelHttpParser::UnicodeDecodeToAnsi(std::wstring(L"ab\0cd", 5)), "ab");

  // For valid UTF-8 the two conversions give the text back.
  for (const char* text : {"plain.zip",
                           "Gr\xC3\xBC\xC3\x9F"
                           "e",
                           "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80 smile", ""}) {
    EXPECT_EQ(TarnelHttpParser::UnicodeDecodeToAnsi(TarnelHttpParser::Utf8DeocdeToString(text)),
              text);
  }
}

TEST(HttpParserText, UrlDecodeToString) {
  struct {
    std::string encoded;
    std::wstring decoded;
  } const cases[] = {
      {"a%20b", L"a b"},
      {"a+b", L"a+b"},
      {"%E4%B8%AD", Units({0x4E2D})},
      {"%e4%b8%ad.zip", Units({0x4E2D, '.', 'z', 'i', 'p'})},
      // One hexadecimal digit: its value, and the character behind it is dropped.
      {"x%4gy", Units({'x', 4, 'y'})},
      // As "%x" reads: white space and a sign before the digit are taken.
      {"% 41", Units({4, '1'})},
      {"%+f", Units({0xF})},
      // A "%" that starts no number is kept as it stands.
      {"100%", L"100%"},
      {"%zz", L"%zz"},
      {"%%41", L"%A"},
      // A decoded NUL ends the text.
      {"a%00b", L"a"},
      {std::string("a\0b", 3), L"a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(TarnelHttpParser::UrlDecodeToString(c.encoded), c.decoded);
  }
  std::string big;
  while (big.size() < 70000) big += "%E4%B8%AD%";
  EXPECT_EQ(TarnelHttpParser::UrlDecodeToString(big).size(), 7000u * 2);
}

}  // namespace
