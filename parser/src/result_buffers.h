// The library-owned texts through which TarnelUrlsParser returns its results,
// the saved token position of its tokenizer, and its failure value.
#ifndef TARNEL_PARSER_RESULT_BUFFERS_H
#define TARNEL_PARSER_RESULT_BUFFERS_H

#include <cstddef>

namespace tarnel_parser {

enum class ResultBuffer { kCopy, kJoin, kCut };

// Replaces the content of `which` with the n bytes at data followed by a zero
// byte, in a zero-filled block of exactly n + 1 bytes, and returns the block.
// data may point into the buffer's previous content. On allocation failure the
// buffer is left empty and the result is null.
char* WriteResult(ResultBuffer which, const char* data, size_t n);

// True when p points into the current content of `which`, terminator included.
bool Holds(ResultBuffer which, const char* p);

// The constant empty text that link operations return on failure.
char* FailureValue();

// One step of the shared tokenizer: with s not null, delimiters at its start
// are skipped; with s null, continues at the saved position (null when there
// is none). The token ends at the next delimiter, which is overwritten with a
// zero byte; the saved position moves just past it, or is cleared when no
// delimiter follows.
char* NextToken(char* s, const char* delimiters);

}  // namespace tarnel_parser

#endif  // TARNEL_PARSER_RESULT_BUFFERS_H
