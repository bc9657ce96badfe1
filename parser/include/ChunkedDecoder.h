// ChunkedDecoder: takes the framing off an HTTP body sent with
// "Transfer-Encoding: chunked" (RFC 9112 section 7.1).
//
// The engine makes one decoder per response body and feeds it every piece of
// received bytes as it arrives; the body comes out in place, at the front of
// each piece. One object per body, used by one thread at a time; distinct
// objects share nothing. A decoder keeps a few counters between calls and
// allocates nothing; every byte is looked at once.
//
// What is read:
//  - chunk-size: one or more hex digits of either case, at most 2^64-1.
//    After the digits blanks (SP, HTAB) may come, then optional chunk
//    extensions starting with ";". Extensions are skipped up to the line end,
//    whatever they hold; blanks right before the line end are let through too.
//  - a line end is CRLF or a bare LF; a CR that is not followed by LF is an
//    error wherever it stands outside chunk-data.
//  - chunk-data of exactly chunk-size bytes, then a line end; anything else
//    there is an error.
//  - the chunk of size 0 is the last; the trailer section after it (field
//    lines, ended by an empty line) is skipped and gives no body.
// Bounds: a chunk-size line longer than 4096 bytes before its line end is an
// error, and so is a trailer section longer than 65536 bytes in total, its
// line ends and the ending empty line counted.
//
// A stream that simply stops (kMore, then the connection ends) is not
// complete: done() stays false, and the caller treats it as a failure.
#ifndef TARNEL_CHUNKEDDECODER_H
#define TARNEL_CHUNKEDDECODER_H

#include <cstddef>
#include <cstdint>

#include "tarnelparser_export.h"

class TARNELPARSER_API ChunkedDecoder {
 public:
  enum class Result { kMore, kDone, kError };

  ChunkedDecoder();

  // Decodes the length bytes at data, which continue the bytes of earlier
  // calls. The body bytes among them are moved to the front of data (in
  // place: the body is never longer than its encoding) and their count is
  // stored in *body. kMore while the message goes on; kDone once the last
  // chunk and its trailer section have ended, *used then telling how many
  // of these bytes belonged to the message (bytes after it are not body);
  // kError for a malformed stream. After kDone or kError every later call
  // returns the same result with *body = 0 and *used = 0.
  //
  // With kMore *used is length. With kError *body counts the body bytes that
  // came before the fault and *used ends with the byte that made the stream
  // malformed. Only data[0..*used) is ever written: the bytes after the
  // message keep their places and values. data may be null when length is 0.
  Result Feed(char* data, size_t length, size_t* body, size_t* used);

  bool done() const;            // kDone was reached
  uint64_t body_bytes() const;  // body bytes produced so far

 private:
  enum class State : uint8_t {
    kSize,            // in the hex digits of a chunk-size
    kSizeEnd,         // behind the digits: blanks, ";" or the line end
    kExtensions,      // behind a ";", up to the line end
    kSizeLf,          // a CR ended the chunk-size line; LF must follow
    kData,            // in chunk-data, remaining_ bytes to go
    kDataEnd,         // chunk-data ended; a line end must follow
    kDataLf,          // a CR followed chunk-data; LF must follow
    kTrailerStart,    // at the start of a trailer line (or the empty line)
    kTrailerField,    // in a trailer field line, up to its line end
    kTrailerFieldLf,  // a CR ended a trailer field line; LF must follow
    kTrailerEndLf,    // a CR began the empty line; LF must follow
    kDone,
    kError,
  };

  State state_;
  uint64_t remaining_;       // chunk-size being read, then chunk-data bytes left
  uint32_t line_length_;     // bytes of the chunk-size line so far
  uint32_t trailer_length_;  // bytes of the trailer section so far
  uint64_t body_bytes_;
};

#endif  // TARNEL_CHUNKEDDECODER_H
