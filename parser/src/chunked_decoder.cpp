#include <algorithm>
#include <cstring>

#include "ChunkedDecoder.h"
#include "char_scan.h"

namespace {

using tarnel_parser::HexValue;

// Longest chunk-size line (digits, blanks and extensions, without the line
// end) and longest trailer section (everything after the last chunk's line,
// the final empty line included). Enough for any server seen in practice and
// small enough that a hostile one cannot keep the decoder busy on framing.
constexpr uint32_t kMaxSizeLine = 4096;
constexpr uint32_t kMaxTrailer = 65536;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// The bytes from data that hold no CR or LF, at most avail. Stops after room + 1
// bytes, so that a result above room means the bound was passed.
size_t SkipToLineEnd(const char* data, size_t avail, size_t room) {
  const size_t limit = std::min(avail, room + 1);
  size_t n = 0;
  while (n < limit && !IsLineEnd(data[n])) ++n;
  return n;
}

}  // namespace

ChunkedDecoder::ChunkedDecoder()
    : state_(State::kSize), remaining_(0), line_length_(0), trailer_length_(0), body_bytes_(0) {}

bool ChunkedDecoder::done() const { return state_ == State::kDone; }

uint64_t ChunkedDecoder::body_bytes() const { return body_bytes_; }

ChunkedDecoder::Result ChunkedDecoder::Feed(char* data, size_t length, size_t* body, size_t* used) {
  *body = 0;
  *used = 0;
  if (state_ == State::kDone) return Result::kDone;
  if (state_ == State::kError) return Result::kError;

  size_t in = 0;   // next byte to read
  size_t out = 0;  // end of the body moved to the front; never past in
  // Ends the call: *used covers the bytes up to `end`.
  auto finish = [&](Result result, size_t end) {
    *body = out;
    *used = end;
    body_bytes_ += out;
    if (result != Result::kMore) state_ = result == Result::kDone ? State::kDone : State::kError;
    return result;
  };
  // The byte at `in` makes the stream malformed.
  auto fail = [&]() { return finish(Result::kError, in + 1); };
  // The chunk-size line ended: its chunk-data follows, or the trailer section
  // after the last chunk.
  auto end_size_line = [&]() { state_ = remaining_ == 0 ? State::kTrailerStart : State::kData; };
  // Every byte of the trailer section counts against its bound.
  auto count_trailer_byte = [&]() { return ++trailer_length_ <= kMaxTrailer; };

  while (in < length) {
    const char c = data[in];
    switch (state_) {
      case State::kSize: {
        const int digit = HexValue(c);
        if (digit < 0) {
          if (line_length_ == 0) return fail();  // no digit at all
          state_ = State::kSizeEnd;              // the same byte again, there
          continue;
        }
        // One more digit would shift set bits out of the 64.
        if (remaining_ > (UINT64_MAX >> 4)) return fail();
        if (++line_length_ > kMaxSizeLine) return fail();
        remaining_ = remaining_ << 4 | static_cast<uint64_t>(digit);
        ++in;
        break;
      }
      case State::kSizeEnd:
        if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          end_size_line();
        } else if (IsBlank(c) || c == ';') {
          if (++line_length_ > kMaxSizeLine) return fail();
          if (c == ';') state_ = State::kExtensions;
        } else {
          return fail();
        }
        ++in;
        break;
      case State::kExtensions: {
        if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          end_size_line();
        } else {
          // Names, values and quoted strings alike: none of them may hold CR
          // or LF, so the line ends at the first of either.
          const size_t room = kMaxSizeLine - line_length_;
          const size_t n = SkipToLineEnd(data + in, length - in, room);
          if (n > room) {
            in += room;
            return fail();
          }
          line_length_ += static_cast<uint32_t>(n);
          in += n;
          break;
        }
        ++in;
        break;
      }
      case State::kSizeLf:
        if (c != '\n') return fail();
        end_size_line();
        ++in;
        break;
      case State::kData: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, length - in));
        if (out != in) std::memmove(data + out, data + in, n);
        out += n;
        in += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd:
        if (c == '\r') {
          state_ = State::kDataLf;
        } else if (c == '\n') {
          state_ = State::kSize;
          line_length_ = 0;
        } else {
          return fail();
        }
        ++in;
        break;
      case State::kDataLf:
        if (c != '\n') return fail();
        state_ = State::kSize;
        line_length_ = 0;
        ++in;
        break;
      case State::kTrailerStart:
        if (!count_trailer_byte()) return fail();
        ++in;
        if (c == '\n') return finish(Result::kDone, in);  // a bare LF ends the section
        state_ = c == '\r' ? State::kTrailerEndLf : State::kTrailerField;
        break;
      case State::kTrailerField: {
        if (IsLineEnd(c)) {
          if (!count_trailer_byte()) return fail();
          state_ = c == '\r' ? State::kTrailerFieldLf : State::kTrailerStart;
          ++in;
          break;
        }
        // Field lines are not body and nothing here reads them: skip to the line end.
        const size_t room = kMaxTrailer - trailer_length_;
        const size_t n = SkipToLineEnd(data + in, length - in, room);
        if (n > room) {
          in += room;
          return fail();
        }
        trailer_length_ += static_cast<uint32_t>(n);
        in += n;
        break;
      }
      case State::kTrailerFieldLf:
      case State::kTrailerEndLf:
        if (c != '\n' || !count_trailer_byte()) return fail();
        ++in;
        if (state_ == State::kTrailerEndLf) return finish(Result::kDone, in);
        state_ = State::kTrailerStart;
        break;
      case State::kDone:
      case State::kError:
        break;  // not reached: both return above
    }
  }
  return finish(Result::kMore, length);
}
