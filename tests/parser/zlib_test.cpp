/*
 * Checks ZlibInterface on buffers in memory and on files. The bool argument of the decompression
 * calls selects a path: false reads zlib streams, true reads zlib or gzip streams and keeps
 * partial output. Expected results come from zlib itself, through a one-call compressor and a slow
 * decompressor that moves one byte at a time. Damaged, shortened, empty and very compressible
 * inputs test the error results and the size limit. File calls report failure as 0, so the tests
 * also look at what is left in the output file.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ZlibInterface.h"
#include "scratch_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Text(size_t n, unsigned seed) {
  // Compressible but not trivial: words from a small vocabulary.
  static const char* kWords[] = {"alpha ", "beta ", "gamma ", "delta\n", "x", "yy "};
  // The same seed gives the same bytes, so a test can build its expected data again and compare.
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const char* w = kWords[rng() % 6];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
  }
  // The last word usually runs past n; cutting it gives the exact length asked for.
  out.resize(n);
  return out;
}

// Bytes without repetition barely compress, which exercises streams about as long as their
// content.
Bytes Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (unsigned char& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// window_bits 15 for a zlib stream, 31 for a gzip stream.
Bytes Deflate(const Bytes& in, int window_bits, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream zs{};
  // Level 9 and memory level 8 must match the settings that the library compresses with, because
  // tests compare the compressed bytes themselves and not just the decompressed data.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
  // The single deflate call has to finish the stream, so the whole result must fit from the start.
  Bytes out(deflateBound(&zs, in.size()) + 32);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The gzip-capable decompression as one input byte and one output byte per
// inflate call, to compare the library's results with.
int ByteStepInflate(const Bytes& src, size_t capacity, Bytes* out) {
  out->assign(capacity, 0);
  z_stream zs{};
  zs.next_in = const_cast<Bytef*>(src.data());
  zs.next_out = out->data();
  // 47 is 15 for the largest window plus 32, which makes zlib detect a zlib or gzip header by
  // itself.
  if (inflateInit2(&zs, 47) != Z_OK) return -1;
  int code = 0;
  // The loop also ends with success when output is full or input runs out. A damaged check value
  // is therefore noticed only if the capacity leaves room to read on: with capacity equal to the
  // data's length the loop ends before the check, with a larger one the result is -1.
  while (zs.total_out < capacity && zs.total_in < src.size()) {
    // Setting both counts again is enough, since inflate moves next_in and next_out only by what
    // it used.
    zs.avail_in = zs.avail_out = 1;
    const int ret = inflate(&zs, Z_NO_FLUSH);
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK) {
      code = -1;
      break;
    }
  }
  if (inflateEnd(&zs) != Z_OK) code = -1;
  // After an error the bytes produced so far are dropped, so a failure always compares as empty.
  out->resize(code == 0 ? zs.total_out : 0);
  return code;
}

TEST(ZlibBuffers, CompressAndDecompressBothPaths) {
  ZlibInterface z;
  struct BoundCase {
    unsigned int length;
    uLong bound;
  };
  // What compressBound adds grows with the length. It still fits in 32 bits at 4000000000 but no
  // longer at 100000 below UINT_MAX, where the result has to stop at the maximum and not wrap to a
  // small number.
  const BoundCase bounds[] = {
      {0, compressBound(0)},
      {100000, compressBound(100000)},
      {4000000000u, compressBound(4000000000u)},
      {UINT_MAX - 100000, UINT_MAX},  // the bound passes 32 bits: held there
      {UINT_MAX, UINT_MAX},
  };
  for (const BoundCase& c : bounds)
    EXPECT_EQ(z.GetMaxCompressLength(c.length), c.bound) << c.length;
  const Bytes plain = Text(20000, 1);
  Bytes packed(z.GetMaxCompressLength(static_cast<unsigned>(plain.size())));
  // Goes in as the room available and comes back as the bytes written.
  unsigned long packed_size = packed.size();
  ASSERT_EQ(z.CompressData(const_cast<unsigned char*>(plain.data()), plain.size(), packed.data(),
                           &packed_size),
            Z_OK);
  packed.resize(packed_size);
  EXPECT_EQ(packed, Deflate(plain, 15));  // level 9, zlib framing

  for (bool gzip : {false, true}) {
    // Ten spare bytes make the returned size matter: it must be the data's length and not the
    // capacity.
    Bytes out(plain.size() + 10);
    unsigned long out_size = out.size();
    EXPECT_EQ(z.DecompressData(packed.data(), packed.size(), out.data(), &out_size, gzip), 0);
    out.resize(out_size);
    EXPECT_EQ(out, plain) << gzip;
  }

  // A destination too small: an error on the zlib path, the first bytes on
  // the gzip path.
  Bytes small(100);
  unsigned long small_size = small.size();
  EXPECT_EQ(z.DecompressData(packed.data(), packed.size(), small.data(), &small_size, false),
            Z_BUF_ERROR);
  // The failed call may have changed the size, so the capacity is set again.
  small_size = small.size();
  EXPECT_EQ(z.DecompressData(packed.data(), packed.size(), small.data(), &small_size, true), 0);
  EXPECT_EQ(small_size, 100u);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), plain.begin()));

  unsigned long tiny = 4;
  EXPECT_EQ(
      z.CompressData(const_cast<unsigned char*>(plain.data()), plain.size(), packed.data(), &tiny),
      Z_BUF_ERROR);
}

TEST(ZlibBuffers, GzipPathTakesGzipStreamsAndRejectsDamage) {
  ZlibInterface z;
  const Bytes plain = Text(5000, 2);
  Bytes gz = Deflate(plain, 31);
  Bytes out(plain.size());
  unsigned long out_size = out.size();
  EXPECT_EQ(z.DecompressData(gz.data(), gz.size(), out.data(), &out_size, true), 0);
  EXPECT_EQ(out_size, plain.size());
  EXPECT_EQ(out, plain);
  out_size = out.size();
  // The zlib path does not know the gzip header and reports it as bad data.
  EXPECT_EQ(z.DecompressData(gz.data(), gz.size(), out.data(), &out_size, false), Z_DATA_ERROR);

  Bytes junk = Random(300, 3);
  out_size = out.size();
  EXPECT_EQ(z.DecompressData(junk.data(), junk.size(), out.data(), &out_size, true), -1);
  // On failure the size is set to 0, so a caller that goes by the size alone takes no bytes.
  EXPECT_EQ(out_size, 0u);
}

TEST(ZlibBuffers, GzipPathGivesTheResultsOfOneByteSteps) {
  ZlibInterface z;
  const Bytes plain = Text(40000, 4);
  // Literals below 144 have 8-bit fixed codes: one byte in, one byte out.
  Bytes literals = Random(8000, 12);
  for (unsigned char& b : literals) b %= 144;
  // Covers both framings, data that barely compresses, fixed codes, and a gzip stream without
  // content.
  std::vector<Bytes> streams = {Deflate(plain, 15), Deflate(plain, 31),
                                Deflate(Random(9000, 5), 15), Deflate(literals, 15, Z_FIXED),
                                Deflate(Bytes(), 31)};
  // Damaged copies: a bad check value, and a flipped bit inside the data.
  Bytes bad_check = streams[0];
  // The last byte of a zlib stream belongs to its Adler-32 value, so here the data decompresses
  // correctly and just the check fails.
  bad_check.back() ^= 0x01;
  Bytes bad_data = streams[0];
  bad_data[bad_data.size() / 2] ^= 0x40;
  streams.push_back(bad_check);
  streams.push_back(bad_data);

  for (size_t s = 0; s < streams.size(); ++s) {
    const Bytes& full = streams[s];
    // The cuts remove nothing, the last byte, the last four bytes (a zlib stream's whole check
    // value), then larger parts. Three bytes end inside a gzip header.
    for (size_t cut : {full.size(), full.size() - 1, full.size() - 4, full.size() * 2 / 3,
                       full.size() / 2 + 1, size_t{3}, size_t{0}}) {
      Bytes src(full.begin(), full.begin() + static_cast<long>(std::min(cut, full.size())));
      // The capacities sit on and around the lengths of the test data: 8000 is exactly the
      // literals' size and 7999 one less. At such edges, running out of output and reaching the
      // end of the stream are easily confused.
      for (size_t capacity : {size_t{0}, size_t{1}, size_t{700}, size_t{7999}, size_t{8000},
                              size_t{9000}, plain.size() - 1, plain.size(), plain.size() + 600}) {
        Bytes want;
        const int want_code = ByteStepInflate(src, capacity, &want);
        // One extra byte keeps the pointer usable at capacity 0; the size passed in leaves that
        // byte out.
        Bytes got(capacity + 1, 0xEE);
        unsigned long got_size = capacity;
        const int code = z.DecompressData(src.data(), src.size(), got.data(), &got_size, true);
        got.resize(code == 0 ? got_size : 0);
        EXPECT_EQ(code, want_code) << "stream " << s << " cut " << cut << " capacity " << capacity;
        EXPECT_TRUE(got == want) << "stream " << s << " cut " << cut << " capacity " << capacity
                                 << ": " << got.size() << " bytes, want " << want.size();
      }
    }
  }
}

// Gives each file test its own folder and the helpers to write and read whole files as bytes.
// Files are opened in binary mode so that no line ends are changed.
class ZlibFiles : public ::testing::Test {
 protected:
  // A folder of this run's own: the sanitizer builds run the same tests at
  // the same time.
  void SetUp() override { ASSERT_TRUE(dir_.Make("zlib")); }

  std::string Path(const char* name) const { return dir_.path() + "/" + name; }
  static void Write(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  static Bytes Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // The library takes writable paths, hence the non-const reference: the pointer belongs to the
  // caller's string and lasts as long as it does.
  static char* C(std::string& s) { return &s[0]; }

  tarnel_test::ScratchDir dir_;
  ZlibInterface z_;
};

TEST_F(ZlibFiles, RoundTripOnBothPaths) {
  std::string in = Path("in"), packed = Path("packed"), out = Path("out");
  const Bytes plain = Text(200000, 6);
  Write(in, plain);
  const std::uint64_t packed_size = z_.CompressFile(C(in), C(packed));
  ASSERT_GT(packed_size, 0u);
  EXPECT_EQ(Read(packed), Deflate(plain, 15));
  for (bool gzip : {false, true}) {
    EXPECT_EQ(z_.DecompressFile(C(packed), C(out), gzip), plain.size()) << gzip;
    EXPECT_EQ(Read(out), plain) << gzip;
  }
  // A gzip file only on the gzip path.
  Write(packed, Deflate(plain, 31));
  EXPECT_EQ(z_.DecompressFile(C(packed), C(out), true), plain.size());
  EXPECT_EQ(Read(out), plain);
  // The output still held the data of the call before. A failed run must leave it empty, so that
  // old content is not taken for a result.
  EXPECT_EQ(z_.DecompressFile(C(packed), C(out), false), 0u);
  EXPECT_TRUE(Read(out).empty());
}

TEST_F(ZlibFiles, EmptyMissingAndDamagedFiles) {
  std::string empty = Path("empty"), packed = Path("packed"), out = Path("out"),
              missing = Path("missing");
  Write(empty, Bytes());
  // Empty input still gives a complete stream with header and check value, so the count is not 0.
  const std::uint64_t n = z_.CompressFile(C(empty), C(packed));
  EXPECT_EQ(n, Deflate(Bytes(), 15).size());
  EXPECT_EQ(Read(packed), Deflate(Bytes(), 15));
  for (bool gzip : {false, true}) {
    // Old content makes it visible that the output is emptied. The return value can't show it, as
    // 0 stands both for an empty result and for a failure.
    Write(out, Bytes{1, 2, 3});
    EXPECT_EQ(z_.DecompressFile(C(packed), C(out), gzip), 0u);  // decompresses to nothing
    EXPECT_TRUE(std::filesystem::exists(out));
    EXPECT_TRUE(Read(out).empty());
    EXPECT_EQ(z_.DecompressFile(C(empty), C(out), gzip), 0u);
    EXPECT_EQ(z_.DecompressFile(C(missing), C(out), gzip), 0u);
    EXPECT_TRUE(Read(out).empty());
  }
  Write(out, Bytes{1});
  EXPECT_EQ(z_.CompressFile(C(missing), C(out)), 0u);
  // The output file is created or emptied even though the input can't be opened.
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_TRUE(Read(out).empty());
  // The folder does not exist, so the output can't be created.
  std::string nowhere = Path("no/such/dir");
  EXPECT_EQ(z_.CompressFile(C(empty), C(nowhere)), 0u);

  // Not a stream, a damaged stream, a truncated one.
  Write(packed, Random(5000, 7));
  EXPECT_EQ(z_.DecompressFile(C(packed), C(out), false), 0u);
  EXPECT_EQ(z_.DecompressFile(C(packed), C(out), true), 0u);
  EXPECT_TRUE(Read(out).empty());
  Bytes stream = Deflate(Text(50000, 8), 15);
  // The damage lies in the check value at the very end, after the data has been produced. The
  // output must be emptied again afterwards.
  stream.back() ^= 0x10;
  Write(packed, stream);
  EXPECT_EQ(z_.DecompressFile(C(packed), C(out), false), 0u);
  EXPECT_EQ(z_.DecompressFile(C(packed), C(out), true), 0u);
  EXPECT_TRUE(Read(out).empty());
  // A stream that stops early is incomplete for the zlib path; the gzip path
  // keeps what it produced, as its buffer form does.
  const Bytes plain = Text(50000, 9);
  stream = Deflate(plain, 15);
  stream.resize(stream.size() / 2);
  Write(packed, stream);
  EXPECT_EQ(z_.DecompressFile(C(packed), C(out), false), 0u);
  const std::uint64_t partial = z_.DecompressFile(C(packed), C(out), true);
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, plain.size());
  const Bytes got = Read(out);
  EXPECT_EQ(got.size(), partial);
  // The partial output must be an exact beginning of the original, not just shorter.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
}

TEST_F(ZlibFiles, OutputLimitedTo999TimesInput) {
  std::string packed = Path("packed"), out = Path("out");
  // Long runs of zeros compress more than 999-fold.
  const Bytes zeros(3000000, 0);
  for (int bits : {15, 31}) {
    const Bytes stream = Deflate(zeros, bits);
    // Guards the test's own premise: if the stream were larger, the limit would not apply and the
    // checks below would test nothing.
    ASSERT_GT(zeros.size(), 999 * stream.size());
    Write(packed, stream);
    EXPECT_EQ(z_.DecompressFile(C(packed), C(out), false), 0u);
    EXPECT_EQ(z_.DecompressFile(C(packed), C(out), true), 0u);
    EXPECT_TRUE(Read(out).empty());
  }
  // Below the limit the same kind of data goes through.
  Bytes mostly(900000, 0);
  // Setting a byte at each 97th place breaks up the runs of zeros and keeps the ratio under the
  // limit, which the next assertion confirms.
  for (size_t i = 0; i < mostly.size(); i += 97) mostly[i] = static_cast<unsigned char>(i);
  const Bytes stream = Deflate(mostly, 15);
  ASSERT_LT(mostly.size(), 999 * stream.size());
  Write(packed, stream);
  EXPECT_EQ(z_.DecompressFile(C(packed), C(out), false), mostly.size());
  EXPECT_EQ(z_.DecompressFile(C(packed), C(out), true), mostly.size());
}

TEST_F(ZlibFiles, FailedWriteGivesZero) {
  // On Linux this device opens normally but refuses written data as if the disk were full, which
  // tests the write and not the opening.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string in = Path("in"), packed = Path("packed"), full = "/dev/full";
  const Bytes plain = Text(10000, 10);
  Write(in, plain);
  EXPECT_EQ(z_.CompressFile(C(in), C(full)), 0u);
  Write(packed, Deflate(plain, 15));
  EXPECT_EQ(z_.DecompressFile(C(packed), C(full), false), 0u);
}

TEST(ZlibRobustness, RandomBytesNeverCrash) {
  ZlibInterface z;
  std::mt19937 rng(11);
  for (int i = 0; i < 200; ++i) {
    Bytes src = Random(rng() % 2000, rng());
    if (i % 2 == 0 && src.size() > 2) {
      // The two header bytes must form a multiple of 31: 0x78DA is 30938, or 31 * 998. The other
      // half of the inputs keeps its random start.
      src[0] = 0x78;  // a zlib header, so that inflating gets past it
      src[1] = 0xDA;
    }
    // The size may be 0, so decompressing with no room for output is covered as well.
    Bytes dst(rng() % 5000);
    for (bool gzip : {false, true}) {
      unsigned long n = dst.size();
      z.DecompressData(src.data(), src.size(), dst.data(), &n, gzip);
      // Whatever the outcome, the reported size must not exceed the room that was given.
      EXPECT_LE(n, dst.size());
    }
  }
}

}  // namespace
