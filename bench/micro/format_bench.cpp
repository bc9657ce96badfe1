// FormatSizeText: every size and speed the engine reports goes through it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "MultiTaskDown.h"

namespace {

void BM_FormatSizeText(benchmark::State& state) {
  const uint64_t sizes[] = {512, 1536, 3u << 20, 1073741824ull, 5ull << 40};
  size_t i = 0;
  for (auto _ : state) {
    char* text = FormatSizeText(sizes[i++ % 5]);
    benchmark::DoNotOptimize(text);
    free(text);
  }
}
BENCHMARK(BM_FormatSizeText);

}  // namespace
