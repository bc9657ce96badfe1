#include "result_buffers.h"

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

namespace tarnel_parser {
namespace {

// State shared by every TarnelUrlsParser of the process. The mutex keeps the
// replacement of a block and the token position consistent when calls do
// overlap; the lifetime of a returned text is still up to the caller.
struct SharedState {
  std::mutex mutex;
  std::unique_ptr<char[]> copy;    // guarded by mutex
  std::unique_ptr<char[]> join;    // guarded by mutex
  std::unique_ptr<char[]> cut;     // guarded by mutex
  size_t sizes[3] = {0, 0, 0};     // guarded by mutex; bytes of each block
  char* token_position = nullptr;  // guarded by mutex; points into a caller's text or `copy`
};

SharedState& State() {
  static SharedState state;
  return state;
}

std::unique_ptr<char[]>& Slot(SharedState& state, ResultBuffer which) {
  switch (which) {
    case ResultBuffer::kCopy:
      return state.copy;
    case ResultBuffer::kJoin:
      return state.join;
    case ResultBuffer::kCut:
      break;
  }
  return state.cut;
}

// The failure value. It is handed out as char* by the operations whose result
// points into their argument, but it is constant and never released.
const char kFailure[1] = {'\0'};

}  // namespace

char* WriteResult(ResultBuffer which, const char* data, size_t n) {
  // The new block is filled before the old one goes, so a result may be
  // built from the previous content of the same buffer.
  std::unique_ptr<char[]> block;
  if (n < static_cast<size_t>(-1)) block.reset(new (std::nothrow) char[n + 1]());
  if (block && n > 0) std::memcpy(block.get(), data, n);
  SharedState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::unique_ptr<char[]>& slot = Slot(state, which);
  // A saved token position inside the block about to go would dangle: the
  // tokenizer then has nothing left to continue with.
  size_t& size = state.sizes[static_cast<int>(which)];
  std::less_equal<const char*> not_after;
  if (slot && state.token_position != nullptr && not_after(slot.get(), state.token_position) &&
      not_after(state.token_position, slot.get() + size))
    state.token_position = nullptr;
  slot = std::move(block);
  size = slot ? n + 1 : 0;
  return slot.get();
}

bool Holds(ResultBuffer which, const char* p) {
  SharedState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  const std::unique_ptr<char[]>& slot = Slot(state, which);
  const size_t size = state.sizes[static_cast<int>(which)];
  std::less_equal<const char*> not_after;
  return slot && p != nullptr && not_after(slot.get(), p) && not_after(p, slot.get() + size - 1);
}

char* FailureValue() { return const_cast<char*>(kFailure); }

char* NextToken(char* s, const char* delimiters) {
  if (delimiters == nullptr) delimiters = "";
  SharedState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  char* token = s;
  if (token != nullptr) {
    token += std::strspn(token, delimiters);
  } else {
    token = state.token_position;
    if (token == nullptr) return nullptr;
  }
  char* end = token + std::strcspn(token, delimiters);
  if (*end == '\0') {
    state.token_position = nullptr;
  } else {
    *end = '\0';
    state.token_position = end + 1;
  }
  return token;
}

}  // namespace tarnel_parser
