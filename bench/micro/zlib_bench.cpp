// ZlibInterface: the gzip-capable buffer path against zlib's own uncompress
// on the same stream, and whole-file decompression at two sizes to show that
// its time grows with its output.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "ZlibInterface.h"

namespace {

namespace fs = std::filesystem;

// Text-like bytes: words of a small vocabulary in pseudo-random order, which
// deflate packs about three to one.
std::vector<unsigned char> WordText(size_t size) {
  static const char* const kWords[] = {"download", "engine", "socket", "header", "chunk",
                                       "turn",     "task",   "table",  "link",   "file",
                                       "progress", "speed",  "size",   "server", "client",
                                       "request",  "reply",  "stream", "buffer", "lock"};
  std::vector<unsigned char> out;
  out.reserve(size);
  // The fixed seed gives the same text in each run, so results can be compared. It must not be
  // zero, since the xor and shift steps below would then yield zero forever.
  uint32_t x = 2463534242u;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The modulus has to match the number of words in the table, 20.
    const char* w = kWords[x % 20];
    while (*w != '\0' && out.size() < size) out.push_back(static_cast<unsigned char>(*w++));
    if (out.size() < size) out.push_back((x >> 8) % 7 == 0 ? '\n' : ' ');
  }
  return out;
}

// Runs of one letter with an average length of about 256 bytes, which deflate
// at level 9 packs about a hundred to one.
std::vector<unsigned char> RunText(size_t size) {
  std::vector<unsigned char> out(size);
  uint32_t x = 12345;
  size_t i = 0;
  while (i < size) {
    x = x * 1103515245u + 12345u;
    x &= 0x7fffffffu;
    // Uses the bits from 8 upwards, as the low bits of such a generator repeat after short
    // periods. Runs are 1 to 512 bytes long: the first x is 1406932606, which gives a run of 22 +
    // 1 = 23 times the letter p.
    size_t run = (x >> 8) % 512 + 1;
    unsigned char c = static_cast<unsigned char>('a' + (x >> 20) % 26);
    for (size_t j = 0; j < run && i < size; ++j) out[i++] = c;
  }
  return out;
}

std::vector<unsigned char> Deflate(const std::vector<unsigned char>& plain, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // The bound is asked for after deflateInit2 so that it covers the chosen wrapper; with that much
  // room a single deflate call with Z_FINISH completes the stream. Both sizes must fit zlib's uInt
  // counts.
  std::vector<unsigned char> out(deflateBound(&zs, plain.size()));
  zs.next_in = const_cast<Bytef*>(plain.data());
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

constexpr size_t kBufferSize = 10 << 20;

struct BufferCase {
  std::vector<unsigned char> plain = WordText(kBufferSize);
  // Members are initialized in order of declaration, so plain has to stay above the two streams
  // made from it. Window bits of 15 give a zlib wrapper, and 16 more give a gzip one.
  std::vector<unsigned char> zlib_stream = Deflate(plain, 15);
  std::vector<unsigned char> gzip_stream = Deflate(plain, 15 + 16);
};

// Built at the first call and shared by the buffer benchmarks, so the slow level 9 compression
// happens once and outside the timed loops.
const BufferCase& Buffers() {
  static const BufferCase c;
  return c;
}

void CheckSame(benchmark::State& state, const std::vector<unsigned char>& out, unsigned long n) {
  const auto& plain = Buffers().plain;
  if (n != plain.size() || !std::equal(plain.begin(), plain.end(), out.begin())) {
    state.SkipWithError("output differs from the input");
  }
}

void BM_Uncompress_10MiB(benchmark::State& state) {
  const BufferCase& c = Buffers();
  std::vector<unsigned char> out(c.plain.size());
  uLongf n = 0;
  for (auto _ : state) {
    // n goes in as the room in out and comes back as the number of bytes written, so it is set
    // again for each pass.
    n = out.size();
    uncompress(out.data(), &n, c.zlib_stream.data(), c.zlib_stream.size());
    benchmark::ClobberMemory();
  }
  CheckSame(state, out, n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.plain.size()));
}
BENCHMARK(BM_Uncompress_10MiB)->Unit(benchmark::kMillisecond);

// stream 0: the zlib stream uncompress reads; 1: the same data as gzip.
void BM_DecompressDataGzip_10MiB(benchmark::State& state) {
  const BufferCase& c = Buffers();
  const std::vector<unsigned char>& in = state.range(0) == 0 ? c.zlib_stream : c.gzip_stream;
  std::vector<unsigned char> out(c.plain.size());
  ZlibInterface zlib;
  unsigned long n = 0;
  for (auto _ : state) {
    n = out.size();
    // The cast fits the parameter's type. The streams are shared with the other benchmarks, so a
    // decoder that wrote into its input would spoil their data too.
    zlib.DecompressData(const_cast<unsigned char*>(in.data()), in.size(), out.data(), &n, true);
    benchmark::ClobberMemory();
  }
  CheckSame(state, out, n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.plain.size()));
}
BENCHMARK(BM_DecompressDataGzip_10MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DecompressDataZlib_10MiB(benchmark::State& state) {
  const BufferCase& c = Buffers();
  std::vector<unsigned char> out(c.plain.size());
  ZlibInterface zlib;
  unsigned long n = 0;
  for (auto _ : state) {
    n = out.size();
    zlib.DecompressData(const_cast<unsigned char*>(c.zlib_stream.data()), c.zlib_stream.size(),
                        out.data(), &n, false);
    benchmark::ClobberMemory();
  }
  CheckSame(state, out, n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.plain.size()));
}
BENCHMARK(BM_DecompressDataZlib_10MiB)->Unit(benchmark::kMillisecond);

// Compressed files in a scratch folder that is removed at exit.
class ScratchFiles {
 public:
  ScratchFiles() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("tarnel_micro_" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~ScratchFiles() {
    std::error_code ec;
    // The error_code form reports a file system error without throwing; an exception leaving this
    // destructor would end the program.
    fs::remove_all(dir_, ec);
  }

  // The compressed file of RunText(mib MiB), made on first use.
  const std::string& Packed(int mib) {
    auto it = packed_.find(mib);
    // The returned reference stays valid when other sizes are added, since a map does not move its
    // elements.
    if (it != packed_.end()) return it->second;
    std::string plain_path = (dir_ / ("plain" + std::to_string(mib))).string();
    std::string packed_path = (dir_ / ("packed" + std::to_string(mib))).string();
    std::vector<unsigned char> plain = RunText(static_cast<size_t>(mib) << 20);
    if (std::FILE* f = std::fopen(plain_path.c_str(), "wb")) {
      std::fwrite(plain.data(), 1, plain.size(), f);
      std::fclose(f);
    }
    ZlibInterface zlib;
    zlib.CompressFile(&plain_path[0], &packed_path[0]);
    fs::remove(plain_path);
    // The assignment yields the map's own element, so the returned reference outlives the local
    // packed_path.
    return packed_[mib] = packed_path;
  }

  std::string Output() const { return (dir_ / "out").string(); }

 private:
  fs::path dir_;
  std::map<int, std::string> packed_;
};

ScratchFiles& Scratch() {
  static ScratchFiles files;
  return files;
}

// Arguments: output size in MiB, gzip path (0 or 1).
void BM_DecompressFile(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  // The packed file is made here, before the timing, at the first run for its size. The paths are
  // local copies because DecompressFile is given writable char pointers.
  std::string in = Scratch().Packed(mib);
  std::string out = Scratch().Output();
  ZlibInterface zlib;
  std::uint64_t written = 0;
  for (auto _ : state) {
    written = zlib.DecompressFile(&in[0], &out[0], state.range(1) != 0);
  }
  // The last pass must have reported the full plain size, which is 5242880 bytes for an argument
  // of 5.
  if (written != (static_cast<std::uint64_t>(mib) << 20)) state.SkipWithError("wrong output size");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
  state.counters["ratio"] = static_cast<double>(written) / static_cast<double>(fs::file_size(in));
}
// The two sizes are ten times apart, so linear growth shows as about ten times the time at about
// the same bytes per second, for either value of the gzip flag.
BENCHMARK(BM_DecompressFile)
    ->Args({5, 0})
    ->Args({50, 0})
    ->Args({5, 1})
    ->Args({50, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
