// tarndown: the command-line downloader.
#include <stdio.h>
#include <string.h>

namespace {

const char kUsage[] =
    "usage: tarndown get LINK... [-o FILE | -d DIR] [--overwrite]\n"
    "       tarndown list [--done]\n"
    "       tarndown probe LINK\n"
    "       tarndown link TEXT\n"
    "       tarndown zip IN OUT\n"
    "       tarndown unzip IN OUT [--gzip]\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
    puts("tarndown 0.1.0");
    return 0;
  }
  fputs("tarndown: downloading is not available in this build yet\n", stderr);
  fputs(kUsage, stderr);
  return 2;
}
