// TarnelHttpParser: response headers as the engine reads them, and links.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "TarnelHttpParser.h"

namespace {

// A header as nginx sends it for a file download, about 400 bytes.
std::string TypicalHeader() {
  std::string h =
      "HTTP/1.1 200 OK\r\n"
      "Server: nginx/1.22.1\r\n"
      "Date: Mon, 03 Jun 2024 10:15:42 GMT\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Content-Length: 1073741824\r\n"
      "Last-Modified: Mon, 03 Jun 2024 10:12:07 GMT\r\n"
      "Connection: keep-alive\r\n"
      "ETag: \"665d96f7-40000000\"\r\n"
      "Content-Disposition: attachment; filename=\"release-1.4.2-linux-x86_64.tar.gz\"\r\n"
      "Cache-Control: public, max-age=86400\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Accept-Ranges: bytes\r\n";
  while (h.size() < 398) h += "X-Pad: 0\r\n";
  return h + "\r\n";
}

// A header that nearly fills the engine's 4096-byte header buffer: the same
// fields behind a long run of cookies.
std::string LargeHeader() {
  std::string h = "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\n";
  int n = 0;
  // The cookies stop at 3700 to leave room for the fields below: 50 of them, 73 or 74 bytes each,
  // bring the text to 3729 bytes, and those fields add 128.
  while (h.size() < 3700) {
    h += "Set-Cookie: session" + std::to_string(n++) +
         "=3f9a1c77e0b24d6a8f5e2c1b0a9d8e7f; Path=/; HttpOnly\r\n";
  }
  h += "Content-Type: application/octet-stream\r\nContent-Length: 1073741824\r\n"
       "Content-Disposition: attachment; filename=\"release.tar.gz\"\r\n";
  while (h.size() < 4090) h += "X: 0\r\n";
  // The 6-byte padding lines stop at 4091 bytes and the empty line makes 4093, so a terminating
  // zero still fits in 4096. A change to the cookies or fields has to keep that margin.
  return h + "\r\n";
}

// Times repeated parses of one header into one result object, which is allocated before the loop
// and freed after it so that neither step is timed.
void ParseResp(benchmark::State& state, const std::string& header) {
  ParseServerResp* resp = TarnelHttpParser::AllocParseServerResp();
  // The parser gets a bare char pointer with no length, so the copy is writable and ends in a
  // zero.
  std::vector<char> text(header.begin(), header.end());
  text.push_back('\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(TarnelHttpParser::ParseRespFromServer(text.data(), resp));
    benchmark::ClobberMemory();
  }
  // Both headers announce 1073741824 bytes, so another value means the header was not parsed as
  // intended. The check sits after the loop to stay out of the timing.
  if (resp->content_length != 1073741824) state.SkipWithError("content length not read");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * header.size()));
  state.counters["header_bytes"] = static_cast<double>(header.size());
  TarnelHttpParser::FreeParseServerResp(resp);
}

void BM_ParseRespFromServer_400B(benchmark::State& state) { ParseResp(state, TypicalHeader()); }
BENCHMARK(BM_ParseRespFromServer_400B);

void BM_ParseRespFromServer_4KiB(benchmark::State& state) { ParseResp(state, LargeHeader()); }
BENCHMARK(BM_ParseRespFromServer_4KiB);

void BM_ParseUrl(benchmark::State& state) {
  ParseUrlObj* obj = TarnelHttpParser::AllocParseUrlObj();
  std::string link =
      "https://downloads.example.org:8443/pub/releases/1.4/release-1.4.2-linux.tar.gz?mirror=eu";
  std::vector<char> text(link.begin(), link.end());
  text.push_back('\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(TarnelHttpParser::ParseUrl(text.data(), obj));
    benchmark::ClobberMemory();
  }
  // The link names 8443 rather than the https default of 443, so a parser that ignored the
  // explicit port would be caught here.
  if (obj->port != 8443) state.SkipWithError("port not read");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * link.size()));
  TarnelHttpParser::FreeParseUrlObj(obj);
}
BENCHMARK(BM_ParseUrl);

// A link with a percent-encoded UTF-8 file name, repeated to the given length.
void BM_UrlDecodeToString(benchmark::State& state) {
  const std::string piece = "http://127.0.0.1/%E4%B8%8B%E8%BD%BD/report%202024%20final%28v2%29.pdf";
  // Whole pieces are appended until the length is reached, so no percent escape is cut. A piece is
  // 69 bytes: an argument of 70 gives two pieces, 138 bytes, and 65536 gives 950 pieces, 65550
  // bytes.
  std::string encoded;
  while (encoded.size() < static_cast<size_t>(state.range(0))) encoded += piece;
  for (auto _ : state) {
    std::wstring decoded = TarnelHttpParser::UrlDecodeToString(encoded);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_UrlDecodeToString)->Arg(70)->Arg(64 << 10);

}  // namespace
