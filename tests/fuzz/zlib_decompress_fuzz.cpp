// Compressed bodies from servers, inflated on the zlib-only path and on the
// zlib-or-gzip path into an output of a size taken from the input's first
// three bytes, allocated to exactly that size.
#include <cstdint>
#include <memory>
#include <vector>

#include "ZlibInterface.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // At most 1 MiB of output: enough for streams that expand a thousandfold.
  const unsigned long capacity = tarnel_fuzz::TakeNumber(&data, &size, 3) % (1u << 20);
  std::vector<unsigned char> source(data, data + size);
  ZlibInterface zlib;
  for (bool gzip : {false, true}) {
    std::unique_ptr<unsigned char[]> dest(new unsigned char[capacity]);
    unsigned long dest_length = capacity;
    const int rc =
        zlib.DecompressData(source.data(), source.size(), dest.get(), &dest_length, gzip);
    FUZZ_CHECK(dest_length <= capacity);
    if (gzip) {
      FUZZ_CHECK(rc == 0 || (rc == -1 && dest_length == 0));
    } else {
      FUZZ_CHECK(rc == 0 || rc == -5 || rc == -3 || rc == -4 || rc == -2);
    }
  }
  return 0;
}
