// Internal: the one way an answer's body reaches its file, for the
// one-connection turns and the split's connections alike.
//
// The sink is told how the body ends (its framing, and the content bytes
// it may carry at most), undoes its transfer coding, and writes the content
// as it arrives: appended to the file (each write flushed), or at offsets.
// Bytes past the body's end are never written. It reads nothing itself: its
// owner hands it what each read of the connection gave, the first head's
// read-ahead included. One object per body, used by one thread at a time.
#ifndef TARNEL_READER_BODY_SINK_H
#define TARNEL_READER_BODY_SINK_H

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "TransferDecoder.h"
#include "http/response_head.h"

namespace tarnel_reader {

class BodySink {
 public:
  enum class Step {
    kMore,         // the body goes on
    kDone,         // the body ended: its length, its last chunk, or the close
    kLimit,        // the write limit (LimitTo) was met before the body's end
    kCutOff,       // the connection ended before the body did
    kWriteFailed,  // the file took fewer bytes (write_error())
    kBadChunks,    // the chunked framing is malformed
    kBadCoding,    // a coded stream is damaged (coding_error())
  };
  // No content bound.
  static constexpr uint64_t kUnbounded = UINT64_MAX;

  // A body that frames as framing, written to file (borrowed; it outlives
  // the sink). bound: the content bytes it carries at most (kUnbounded:
  // none); reaching them ends the body whatever its framing. must_fill: an
  // end before bound is a cut-off (a 206's range). decoder: the transfer
  // coding's (null: none); the sink owns it.
  BodySink(FILE* file, BodyFraming framing, uint64_t bound, bool must_fill,
           std::unique_ptr<TransferDecoder> decoder = nullptr);
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // Writes at offsets from here on, the next content byte at offset,
  // instead of appending.
  void WriteAt(uint64_t offset);
  // With WriteAt: no content byte at or past offset is written. Content
  // that meets the limit ends the Take with kLimit; the bytes past it are
  // dropped, but counted in offset(). Raised or lowered between Takes.
  void LimitTo(uint64_t offset) { limit_ = offset; }

  // True when the body can have no byte (kNone, or a bound of 0).
  bool Empty() const;
  // How many bytes the next read may ask for, at most most: fewer when the
  // content's end is known and nearer, so that no read takes bytes past
  // the body (a coded body's bytes are not its content's: most then).
  int ReadSize(int most) const;

  // Takes length bytes as read from the connection (data may be changed in
  // place). kMore, or how the body (or the write) ended; later calls give
  // the same end and write nothing.
  Step Take(char* data, size_t length);
  // The server ended the connection in an orderly way after the bytes
  // taken: kDone for a body that such a close ends and that was whole
  // (every coded stream inside ended, and the bound filled when must_fill),
  // else kCutOff.
  Step Closed();

  // Content bytes written, in all.
  uint64_t stored() const { return stored_; }
  // The content offset the next byte of the connection belongs at: where
  // writing goes on, or past it when bytes were dropped at the limit.
  uint64_t offset() const { return offset_; }
  int write_error() const { return write_error_; }
  const std::string& coding_error() const;

 private:
  // Writes what of a content piece belongs to the body and fits the limit;
  // false once the decoding is to stop.
  bool Store(const char* data, size_t length);

  FILE* const file_;
  const BodyFraming framing_;
  const uint64_t bound_;
  const bool must_fill_;
  std::unique_ptr<TransferDecoder> decoder_;
  bool at_offset_ = false;
  uint64_t start_ = 0;  // the offset of the body's first content byte
  uint64_t offset_ = 0;
  uint64_t limit_ = kUnbounded;
  uint64_t stored_ = 0;
  Step end_ = Step::kMore;
  // Set by Store for Take: what ended the piece.
  bool filled_ = false;
  bool limited_ = false;
  int write_error_ = 0;
};

}  // namespace tarnel_reader

#endif  // TARNEL_READER_BODY_SINK_H
