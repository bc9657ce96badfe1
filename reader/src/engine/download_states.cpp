// The downloads the host's snapshot shows: every start from its beginning,
// every task in the table, and the last ones that ended.
#include "engine/download_states.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <string>

#include "base/thread_annotations.h"

namespace tarnel_reader {
namespace {

struct State {
  uint64_t id = 0;
  std::string url;
  std::string save_path;
  uint64_t received = 0;
  int64_t total = -1;
  uint64_t bytes_per_second = 0;
  int32_t connections = 0;  // in use now
  int32_t state = TARNEL_STATE_STARTING;
  TarnelFailure how{};
  StateOptions options;
  uint64_t revision = 0;  // the snapshot's revision when this entry last changed
  bool stop_requested = false;
};

// Ended downloads kept for the snapshot besides the running ones; older ones
// are dropped first.
constexpr size_t kEndedKept = 256;

// A leaf: nothing else is taken while it is held.
Mutex states_mutex;
// By id, so in the order the starts began.
std::map<uint64_t, State> states TARNEL_GUARDED_BY(states_mutex);
uint64_t next_id TARNEL_GUARDED_BY(states_mutex) = 1;
// The ended entries of states, by id and by save path, so that a start or
// an end drops what it must without a walk over every entry.
std::set<uint64_t> ended_ids TARNEL_GUARDED_BY(states_mutex);
std::multimap<std::string, uint64_t> ended_paths TARNEL_GUARDED_BY(states_mutex);
// Grows with every change of an entry; waiters hear of it through
// states_changed, as they do of a wake (wakes counts them).
uint64_t revision TARNEL_GUARDED_BY(states_mutex) = 0;
uint64_t wakes TARNEL_GUARDED_BY(states_mutex) = 0;
std::condition_variable states_changed;

// A change of the snapshot under states_mutex: the revision it is given.
uint64_t Changed() TARNEL_REQUIRES(states_mutex) { return ++revision; }

// Tells the waiters of a change; called once states_mutex is released.
void Tell() { states_changed.notify_all(); }

bool Ended(const State& state) {
  return state.state != TARNEL_STATE_STARTING && state.state != TARNEL_STATE_DOWNLOADING;
}

State* Find(uint64_t id) TARNEL_REQUIRES(states_mutex) {
  auto found = states.find(id);
  return found != states.end() ? &found->second : nullptr;
}

// Forgets the ended entry id.
void DropEndedEntry(uint64_t id) TARNEL_REQUIRES(states_mutex) {
  auto found = states.find(id);
  if (found == states.end()) return;
  auto paths = ended_paths.equal_range(found->second.save_path);
  for (auto it = paths.first; it != paths.second; ++it) {
    if (it->second == id) {
      ended_paths.erase(it);
      break;
    }
  }
  ended_ids.erase(id);
  states.erase(found);
}

// Ended entries beyond kEndedKept, the oldest first, and those of path when
// it is not empty.
void DropEnded(const std::string& path) TARNEL_REQUIRES(states_mutex) {
  while (ended_ids.size() > kEndedKept) DropEndedEntry(*ended_ids.begin());
  if (path.empty()) return;
  for (auto found = ended_paths.find(path); found != ended_paths.end();
       found = ended_paths.find(path)) {
    DropEndedEntry(found->second);
  }
}

char* Copy(const std::string& text) {
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy != nullptr) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// What the plain and the sized record both tell of a download.
template <class Record>
void CopyCommon(const State& state, Record* copy) {
  copy->url = Copy(state.url);
  copy->save_path = Copy(state.save_path);
  copy->received = state.received;
  copy->total = state.total;
  copy->bytes_per_second = state.bytes_per_second;
  copy->state = state.state;
  copy->how = state.how;
}

}  // namespace

uint64_t BeginState(const std::string& url, const std::string& save_path,
                    const StateOptions& options) {
  uint64_t id;
  {
    MutexLock lock(states_mutex);
    DropEnded(save_path);
    State state;
    state.id = id = next_id++;
    state.url = url;
    state.save_path = save_path;
    state.options = options;
    state.revision = Changed();
    states[state.id] = std::move(state);
  }
  Tell();
  return id;
}

void PlaceState(uint64_t id, const std::string& url, const std::string& save_path,
                uint64_t received, int64_t total) {
  {
    MutexLock lock(states_mutex);
    State* state = Find(id);
    if (state == nullptr) return;
    if (Ended(*state) && state->save_path != save_path) {
      // An ended entry is found by its path: keyed anew.
      auto paths = ended_paths.equal_range(state->save_path);
      for (auto it = paths.first; it != paths.second; ++it) {
        if (it->second == id) {
          ended_paths.erase(it);
          break;
        }
      }
      ended_paths.emplace(save_path, id);
    }
    state->url = url;
    state->save_path = save_path;
    state->received = received;
    state->total = total;
    state->state = TARNEL_STATE_DOWNLOADING;
    state->connections = 1;
    state->revision = Changed();
  }
  Tell();
}

void ProgressState(uint64_t id, uint64_t received, int64_t total, int64_t bytes_per_second,
                   int32_t connections) {
  {
    MutexLock lock(states_mutex);
    State* state = Find(id);
    if (state == nullptr || Ended(*state)) return;
    const uint64_t speed =
        bytes_per_second >= 0 ? static_cast<uint64_t>(bytes_per_second) : state->bytes_per_second;
    // A turn that changed nothing is no news for the waiters.
    if (state->received == received && state->total == total && state->bytes_per_second == speed &&
        state->connections == connections) {
      return;
    }
    state->received = received;
    state->total = total;
    state->bytes_per_second = speed;
    state->connections = connections;
    state->revision = Changed();
  }
  Tell();
}

void RateLimitState(uint64_t id, uint64_t rate_limit) {
  {
    MutexLock lock(states_mutex);
    State* state = Find(id);
    if (state == nullptr || state->options.rate_limit == rate_limit) return;
    state->options.rate_limit = rate_limit;
    state->revision = Changed();
  }
  Tell();
}

void EndState(uint64_t id, int32_t end, const TarnelFailure& how) {
  {
    MutexLock lock(states_mutex);
    State* state = Find(id);
    if (state == nullptr) return;
    if (!Ended(*state)) {
      ended_ids.insert(id);
      ended_paths.emplace(state->save_path, id);
    }
    state->state = end;
    state->how = how;
    state->bytes_per_second = 0;
    state->connections = 0;
    state->revision = Changed();
    DropEnded(std::string());
  }
  Tell();
}

bool RequestStartStop(uint64_t id) {
  MutexLock lock(states_mutex);
  State* state = Find(id);
  if (state == nullptr || state->state != TARNEL_STATE_STARTING) return false;
  state->stop_requested = true;
  return true;
}

bool PathRunning(const std::string& save_path) {
  if (save_path.empty()) return false;
  MutexLock lock(states_mutex);
  for (const auto& entry : states) {
    if (!Ended(entry.second) && entry.second.save_path == save_path) return true;
  }
  return false;
}

void ForgetEnded(const std::string& save_path) {
  {
    MutexLock lock(states_mutex);
    if (save_path.empty() || ended_paths.count(save_path) == 0) return;
    DropEnded(save_path);
    Changed();
  }
  Tell();
}

bool RequestStartStop(const std::string& save_path) {
  MutexLock lock(states_mutex);
  bool found = false;
  for (auto& entry : states) {
    State& state = entry.second;
    if (state.state == TARNEL_STATE_STARTING && state.save_path == save_path) {
      state.stop_requested = true;
      found = true;
    }
  }
  return found;
}

bool StartStopRequested(uint64_t id) {
  MutexLock lock(states_mutex);
  State* state = Find(id);
  return state != nullptr && state->stop_requested;
}

void ClearStates() {
  {
    MutexLock lock(states_mutex);
    states.clear();
    ended_ids.clear();
    ended_paths.clear();
    Changed();
  }
  Tell();
}

int CopyStates(TarnelDownloadState* out, int capacity) {
  MutexLock lock(states_mutex);
  int count = static_cast<int>(states.size());
  int i = 0;
  for (auto it = states.begin(); out != nullptr && it != states.end() && i < capacity; ++it, ++i) {
    CopyCommon(it->second, &out[i]);
  }
  return count;
}

int CopyStatesEx(TarnelDownloadStateEx* out, int capacity, uint32_t record_size) {
  // Records of an older layout than the first one do not exist.
  if (out != nullptr && record_size < sizeof(TarnelDownloadStateEx)) return -1;
  MutexLock lock(states_mutex);
  int count = static_cast<int>(states.size());
  char* at = reinterpret_cast<char*>(out);
  int i = 0;
  for (auto it = states.begin(); out != nullptr && it != states.end() && i < capacity;
       ++it, ++i, at += record_size) {
    const State& state = it->second;
    TarnelDownloadStateEx copy{};
    copy.size = sizeof copy;
    copy.id = state.id;
    CopyCommon(state, &copy);
    copy.connections = state.connections;
    copy.connections_asked = state.options.connections;
    copy.insecure = state.options.insecure ? 1 : 0;
    copy.rate_limit = state.options.rate_limit;
    copy.revision = state.revision;
    // A newer layout's fields past this one's are left zero.
    memset(at, 0, record_size);
    memcpy(at, &copy, sizeof copy);
  }
  return count;
}

uint64_t StatesRevision() {
  MutexLock lock(states_mutex);
  return revision;
}

uint64_t WaitStates(uint64_t seen, int timeout_ms) {
  MutexLock lock(states_mutex);
  const uint64_t woken = wakes;
  auto news = [seen, woken]()
                  TARNEL_REQUIRES(states_mutex) { return revision != seen || wakes != woken; };
  if (timeout_ms < 0) {
    lock.Wait(states_changed, news);
  } else {
    lock.WaitFor(states_changed, std::chrono::milliseconds(timeout_ms), news);
  }
  return revision;
}

void WakeStateWaiters() {
  {
    MutexLock lock(states_mutex);
    ++wakes;
  }
  Tell();
}

}  // namespace tarnel_reader
