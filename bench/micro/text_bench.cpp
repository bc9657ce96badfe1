// TarnelUrlsParser link decoding and TarnelByteParser's UTF-8 routines.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "TarnelByteParser.h"
#include "TarnelUrlsParser.h"
#include "base64.h"

namespace {

using tarnel_test::Base64;

void BM_DupThunderLink(benchmark::State& state) {
  const std::string link =
      "http://downloads.example.org/pub/releases/1.4/release-1.4.2-linux.tar.gz";
  // The link sits between AA and ZZ inside the base64 text, and the check after the loop expects
  // both marks gone from the result. The 72-byte link is thus encoded as 76 bytes.
  const std::string wrapped = "thunder://" + Base64("AA" + link + "ZZ");
  TarnelUrlsParser parser;
  std::vector<char> text(wrapped.size() + 1);
  for (auto _ : state) {
    // The decoder may write into its argument; give it a fresh copy each time.
    std::memcpy(text.data(), wrapped.c_str(), wrapped.size() + 1);
    const char* plain = parser.DupThunderLink(text.data());
    benchmark::DoNotOptimize(plain);
  }
  if (link != parser.DupThunderLink(text.data())) state.SkipWithError("link not decoded");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wrapped.size()));
}
BENCHMARK(BM_DupThunderLink);

// 1 MiB of valid UTF-8 mixing one-, two- and three-byte sequences, as a file
// name list in several scripts would.
std::vector<unsigned char> MixedUtf8(size_t size) {
  const std::string piece =
      "report-2024 \xC3\xA9t\xC3\xA9 \xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82 "
      "\xE4\xB8\x8B\xE8\xBD\xBD\xE6\x96\x87\xE4\xBB\xB6 ";
  // Pieces go in whole and the rest is filled with one-byte letters, so no sequence is cut at the
  // end and the text stays valid. A piece is 42 bytes: 1048576 bytes take 24966 pieces and four
  // letters.
  std::vector<unsigned char> out;
  while (out.size() + piece.size() <= size) out.insert(out.end(), piece.begin(), piece.end());
  while (out.size() < size) out.push_back('a');
  return out;
}

constexpr size_t kTextSize = 1 << 20;

void BM_IsEncodingUtf_1MiB(benchmark::State& state) {
  std::vector<unsigned char> text = MixedUtf8(kTextSize);
  TarnelByteParser parser;
  for (auto _ : state) {
    bool utf = parser.IsEncodingUtf(text.data(), text.size());
    benchmark::DoNotOptimize(utf);
    // A refusal could come before the end of the text and make the scan look faster than it is, so
    // it turns the run into an error.
    if (!utf) state.SkipWithError("valid text refused");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IsEncodingUtf_1MiB);

void BM_UtfToUnicode_1MiB(benchmark::State& state) {
  std::vector<unsigned char> text = MixedUtf8(kTextSize);
  // One wide character per input byte is enough for the text, as a UTF-8 sequence gives no more
  // wide characters than it has bytes; a 42-byte piece holds 27 characters.
  std::vector<wchar_t> wide(kTextSize);
  TarnelByteParser parser;
  for (auto _ : state) {
    int n = parser.UtfToUnicode(reinterpret_cast<char*>(text.data()),
                                static_cast<unsigned>(text.size()), wide.data(),
                                static_cast<unsigned>(wide.size()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UtfToUnicode_1MiB);

}  // namespace
