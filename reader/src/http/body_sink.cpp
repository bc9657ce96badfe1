#include "http/body_sink.h"

#include <errno.h>

#include <algorithm>
#include <utility>

#include "winport.h"

namespace tarnel_reader {

BodySink::BodySink(FILE* file, BodyFraming framing, uint64_t bound, bool must_fill,
                   std::unique_ptr<TransferDecoder> decoder)
    : file_(file),
      framing_(framing),
      bound_(bound),
      must_fill_(must_fill && bound != kUnbounded),
      decoder_(std::move(decoder)) {}

void BodySink::WriteAt(uint64_t offset) {
  at_offset_ = true;
  start_ = offset_ = offset;
}

bool BodySink::Empty() const { return framing_ == BodyFraming::kNone || bound_ == 0; }

int BodySink::ReadSize(int most) const {
  if (decoder_ != nullptr || bound_ == kUnbounded) return most;
  const uint64_t left = bound_ - std::min(bound_, offset_ - start_);
  return static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(most), left));
}

const std::string& BodySink::coding_error() const {
  static const std::string kNone;
  return decoder_ != nullptr ? decoder_->error() : kNone;
}

bool BodySink::Store(const char* data, size_t length) {
  // The body's end: bytes past its bound are not its own.
  uint64_t n = length;
  if (bound_ != kUnbounded) n = std::min<uint64_t>(n, bound_ - (offset_ - start_));
  // The limit: bytes past it are another writer's.
  uint64_t writable = n;
  if (at_offset_) writable = limit_ > offset_ ? std::min<uint64_t>(n, limit_ - offset_) : 0;
  if (writable > 0) {
    const size_t size = static_cast<size_t>(writable);
    errno = 0;
    const bool written = at_offset_ ? WpFileWriteAt(file_, data, size, offset_) == 0
                                    : fwrite(data, 1, size, file_) == size && fflush(file_) == 0;
    if (!written) {
      write_error_ = errno != 0 ? errno : EIO;
      return false;
    }
    stored_ += writable;
  }
  offset_ += n;
  filled_ = bound_ != kUnbounded && offset_ - start_ == bound_;
  limited_ = writable < n;
  return !filled_ && !limited_;
}

BodySink::Step BodySink::Take(char* data, size_t length) {
  if (end_ != Step::kMore) return end_;
  if (file_ == nullptr) {
    write_error_ = EIO;
    return end_ = Step::kWriteFailed;
  }
  TransferDecoder::Result decoded = TransferDecoder::Result::kMore;
  if (decoder_ != nullptr) {
    decoded = decoder_->Feed(data, length,
                             [this](const char* piece, size_t size) { return Store(piece, size); });
  } else {
    Store(data, length);
  }
  // In the order the turns have always judged a read: the file first, then
  // the body's end, then the coding.
  if (write_error_ != 0) return end_ = Step::kWriteFailed;
  if (filled_) return end_ = Step::kDone;
  if (limited_) return end_ = Step::kLimit;
  if (decoded == TransferDecoder::Result::kBadChunks) return end_ = Step::kBadChunks;
  if (decoded == TransferDecoder::Result::kBadCoding) return end_ = Step::kBadCoding;
  if (decoded == TransferDecoder::Result::kDone) {
    // The last chunk came before the range's last byte: cut off.
    return end_ = must_fill_ ? Step::kCutOff : Step::kDone;
  }
  return Step::kMore;
}

BodySink::Step BodySink::Closed() {
  if (end_ != Step::kMore) return end_;
  // Only a body that the close delimits ends with it (RFC 9112 section
  // 6.3), and only once a coded stream inside it, or its range, has ended.
  const bool whole = framing_ == BodyFraming::kUntilClose && !must_fill_ &&
                     (decoder_ == nullptr || decoder_->Finish() == TransferDecoder::Result::kDone);
  return end_ = whole ? Step::kDone : Step::kCutOff;
}

}  // namespace tarnel_reader
