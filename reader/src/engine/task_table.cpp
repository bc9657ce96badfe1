// The task table of MultiTaskDown: 256 slots of TASK_INFO records.
//
// Records are placed by the host's thread (TarnelFileReader) and removed by
// the worker that holds ccs for a turn. Both only touch the slot array and
// task_count under slot_mutex, a plain mutex that is never held while list
// messages are sent, files or sockets are used, or ccs is taken; so the host's
// thread never waits for a turn, and a turn never waits for the host.
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "base/task_failure.h"
#include "base/thread_annotations.h"
#include "download/split_download.h"
#include "download/task_record.h"
#include "engine/download_states.h"
#include "engine/engine_access.h"
#include "engine/task_turn.h"
#include "history/history_writer.h"
#include "net/transport.h"

using tarnel_reader::Engine;

using tarnel_reader::Mutex;
using tarnel_reader::MutexLock;

namespace {

constexpr uint32_t kSlotCount = 256;

// Explorer on the folder of path with the file selected.
void ShowInFolder(const char* path) {
  if (path == nullptr) return;
  // Built whole rather than in a fixed buffer: a cut path would select
  // another file.
  std::string parameters = "/select,";
  parameters += path;
  ShellExecuteA(nullptr, "open", "explorer.exe", parameters.c_str(), nullptr, SW_SHOWNORMAL);
}

Mutex slot_mutex;

}  // namespace

namespace tarnel_reader {

Mutex& SlotMutex() { return slot_mutex; }

}  // namespace tarnel_reader

unsigned long MultiTaskDown::GetAllTaskCount() const {
  return __atomic_load_n(&task_count, __ATOMIC_ACQUIRE);
}

unsigned long MultiTaskDown::GetMaxTaskCount() const { return kSlotCount; }

MultiTaskDown& MultiTaskDown::operator=(const MultiTaskDown& other) {
  if (this == &other) return *this;
  MutexLock lock(slot_mutex);
  __atomic_store_n(&task_count, other.task_count, __ATOMIC_RELEASE);
  task_slots = other.task_slots;
  spare = other.spare;
  return *this;
}

void MultiTaskDown::Initialize() {
  // A table left by an earlier start is torn down rather than lost.
  if (task_slots != nullptr) Uninitialize();
  TASK_INFO** slots = new (std::nothrow) TASK_INFO*[kSlotCount]();
  MutexLock lock(slot_mutex);
  task_slots = slots;
  __atomic_store_n(&task_count, 0u, __ATOMIC_RELEASE);
}

void MultiTaskDown::Uninitialize() {
  TASK_INFO** slots;
  {
    MutexLock lock(slot_mutex);
    slots = task_slots;
    task_slots = nullptr;
    __atomic_store_n(&task_count, 0u, __ATOMIC_RELEASE);
  }
  if (slots == nullptr) return;
  // Every task left is closed as a failed turn leaves it: its running-table
  // row and its partial file stay, and the host learns that it was stopped.
  std::vector<tarnel_reader::EndNotice> ends;
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    if (slots[i] == nullptr) continue;
    ends.push_back({slots[i]->url != nullptr ? slots[i]->url : "", slots[i]->save_path, false,
                    tarnel_reader::MakeFailure(TARNEL_CAUSE_SHUT_DOWN),
                    tarnel_reader::EntryOf(slots[i])->state_id, TARNEL_STATE_STOPPED});
    tarnel_reader::FreeTaskRecord(slots[i]);
  }
  delete[] slots;
  tarnel_reader::DeliverEnds(&ends);
}

TASK_INFO* MultiTaskDown::GetTaskInfoByIndex(int index) {
  MutexLock lock(slot_mutex);
  if (task_count == 0 || task_slots == nullptr || index < 0 ||
      static_cast<uint32_t>(index) >= kSlotCount) {
    return nullptr;
  }
  return task_slots[index];
}

TASK_INFO* Engine::ClaimTask(MultiTaskDown* manager, int index, bool for_report) {
  MutexLock lock(slot_mutex);
  if (manager->task_slots == nullptr || index < 0 || static_cast<uint32_t>(index) >= kSlotCount) {
    return nullptr;
  }
  TASK_INFO* info = manager->task_slots[index];
  // A split download's connections are its own; its record has none.
  if (info == nullptr || (info->conn == nullptr && !tarnel_reader::EntryOf(info)->split)) {
    return nullptr;
  }
  // Under the slot lock, which a removal takes before it frees the record, so
  // the record is alive while its claim is tested.
  tarnel_reader::TaskEntry* entry = tarnel_reader::EntryOf(info);
  if (for_report && !entry->turns_begun) return nullptr;  // nothing to report yet
  bool unclaimed = false;
  if (!entry->claimed.compare_exchange_strong(unclaimed, true, std::memory_order_seq_cst)) {
    if (for_report) entry->report_due.store(true, std::memory_order_release);
    return nullptr;
  }
  return info;
}

TASK_INFO* Engine::ClaimConnection(MultiTaskDown* manager, int index, int connection) {
  MutexLock lock(slot_mutex);
  if (manager->task_slots == nullptr || index < 0 || static_cast<uint32_t>(index) >= kSlotCount) {
    return nullptr;
  }
  TASK_INFO* info = manager->task_slots[index];
  // Under the slot lock: a removal stops the download, which waits for the
  // turns it has claimed, before the record is freed.
  if (info == nullptr || !tarnel_reader::EntryOf(info)->split) return nullptr;
  return tarnel_reader::EntryOf(info)->split->Claim(connection) ? info : nullptr;
}

int Engine::PlaceTaskInfo(MultiTaskDown* manager, TASK_INFO* info) {
  if (info == nullptr) return -1;
  MutexLock lock(slot_mutex);
  if (manager->task_slots == nullptr) return -1;
  uint32_t slot = 0;
  while (slot < manager->task_count && manager->task_slots[slot] != nullptr) ++slot;
  if (slot == kSlotCount) return -1;
  manager->task_slots[slot] = info;
  if (slot == manager->task_count)
    __atomic_store_n(&manager->task_count, slot + 1, __ATOMIC_RELEASE);
  return static_cast<int>(slot);
}

bool Engine::IsTableFull(MultiTaskDown* manager) {
  MutexLock lock(slot_mutex);
  if (manager->task_slots == nullptr) return true;
  for (uint32_t slot = 0; slot < kSlotCount; ++slot)
    if (manager->task_slots[slot] == nullptr) return false;
  return true;
}

void MultiTaskDown::AddTaskInfoToArray(TASK_INFO* info) {
  if (tarnel_reader::Engine::PlaceTaskInfo(this, info) < 0) tarnel_reader::FreeTaskRecord(info);
}

void MultiTaskDown::DeleteIndexTaskOrOpen(int index, bool open) {
  TASK_INFO* info;
  {
    MutexLock lock(slot_mutex);
    if (task_count == 0 || task_slots == nullptr || index < 0 ||
        static_cast<uint32_t>(index) >= kSlotCount || task_slots[index] == nullptr) {
      return;
    }
    info = task_slots[index];
    task_slots[index] = nullptr;
  }
  // The connections of a split download write the file until they stop.
  tarnel_reader::SettleSplit(info);
  if (info->file != nullptr) fclose(info->file);
  info->file = nullptr;
  tarnel_reader::CloseTaskConnection(info);
  info->header_read = 0;
  {
    // The count falls once the file is closed: a host that waits for it
    // finds the ended downloads' files free for another download. One past
    // the highest occupied slot, so the scans see every task and the count
    // reaches 0 exactly when the table is empty.
    MutexLock lock(slot_mutex);
    if (task_slots != nullptr) {
      uint32_t count = task_count;
      while (count > 0 && task_slots[count - 1] == nullptr) --count;
      __atomic_store_n(&task_count, count, __ATOMIC_RELEASE);
    }
  }
  if (open) {
    // Starting a program is slow: the history writer does it, after the
    // rows of the end (FinishTask), and never under ccs.
    tarnel_reader::HistoryJob job;
    job.path = info->save_path;
    job.run = [path = std::string(info->save_path)] {
      ShowInFolder(path.c_str());
      return tarnel_reader::Written::kDone;
    };
    tarnel_reader::History().Post(std::move(job));
  }
  tarnel_reader::FreeTaskRecord(info);
}

void MultiTaskDown::ShowTargetToFolder(char* path) { ShowInFolder(path); }

namespace {

// Whether the record in a slot is the download a host named: by its save
// path, or (with a null path) by its id.
bool Names(TASK_INFO* info, const char* save_path, uint64_t id) {
  if (info == nullptr) return false;
  return save_path != nullptr ? strcmp(info->save_path, save_path) == 0
                              : tarnel_reader::EntryOf(info)->state_id == id;
}

// Stops the downloads of count slots that Names picks; true when one was
// found. REQUIRES: slot_mutex held.
bool StopNamed(TASK_INFO* const* slots, uint32_t count, const char* save_path, uint64_t id)
    TARNEL_REQUIRES(slot_mutex) {
  bool found = false;
  // The connection is shut down under the slot lock, as InterruptTasks does:
  // the record keeps it until it leaves its slot. The turn that then finds
  // the connection closed (or the flag, before its next read) ends the task.
  for (uint32_t i = 0; i < count; ++i) {
    TASK_INFO* info = slots[i];
    if (!Names(info, save_path, id)) continue;
    tarnel_reader::EntryOf(info)->stop_requested.store(true, std::memory_order_release);
    found = true;
    // A split download's connections are its own: it ends them, and wakes
    // its task once they have ended.
    if (tarnel_reader::EntryOf(info)->split) tarnel_reader::EntryOf(info)->split->Interrupt();
    if (info->conn == nullptr) continue;
    const tarnel_reader::Transport* transport = tarnel_reader::Transport::ForKind(info->kind);
    if (transport != nullptr) transport->Interrupt(info->conn);
  }
  return found;
}

// Sets the own limit of the downloads that Names picks; true when one was
// found. REQUIRES: slot_mutex held.
bool LimitNamed(TASK_INFO* const* slots, uint32_t count, const char* save_path, uint64_t id,
                uint64_t bytes_per_second) TARNEL_REQUIRES(slot_mutex) {
  bool found = false;
  // The record stays alive while the slot lock is held; its limiter has a
  // lock of its own, so the readers it holds back follow at once.
  for (uint32_t i = 0; i < count; ++i) {
    TASK_INFO* info = slots[i];
    if (!Names(info, save_path, id)) continue;
    tarnel_reader::TaskEntry* entry = tarnel_reader::EntryOf(info);
    entry->rate.SetRate(bytes_per_second);
    tarnel_reader::RateLimitState(entry->state_id, bytes_per_second);
    found = true;
  }
  return found;
}

}  // namespace

int MultiTaskDown::StopDownload(const char* save_path) {
  if (save_path == nullptr) return -1;
  bool found = tarnel_reader::RequestStartStop(save_path);
  MutexLock lock(slot_mutex);
  if (task_slots == nullptr) return found ? 0 : -1;
  found |= StopNamed(task_slots, task_count, save_path, 0);
  return found ? 0 : -1;
}

int MultiTaskDown::StopDownloadById(uint64_t id) {
  if (id == 0) return -1;
  bool found = tarnel_reader::RequestStartStop(id);
  MutexLock lock(slot_mutex);
  if (task_slots == nullptr) return found ? 0 : -1;
  found |= StopNamed(task_slots, task_count, nullptr, id);
  return found ? 0 : -1;
}

int MultiTaskDown::SetDownloadRateLimit(const char* save_path, uint64_t bytes_per_second) {
  if (save_path == nullptr) return -1;
  MutexLock lock(slot_mutex);
  if (task_slots == nullptr) return -1;
  return LimitNamed(task_slots, task_count, save_path, 0, bytes_per_second) ? 0 : -1;
}

int MultiTaskDown::SetDownloadRateLimitById(uint64_t id, uint64_t bytes_per_second) {
  if (id == 0) return -1;
  MutexLock lock(slot_mutex);
  if (task_slots == nullptr) return -1;
  return LimitNamed(task_slots, task_count, nullptr, id, bytes_per_second) ? 0 : -1;
}

void Engine::InterruptTasks(MultiTaskDown* manager) {
  MutexLock lock(slot_mutex);
  if (manager->task_slots == nullptr) return;
  // A record in a slot keeps its connection until it leaves the slot, which
  // needs this lock, so the connections stay valid while they are shut down.
  for (uint32_t i = 0; i < manager->task_count; ++i) {
    TASK_INFO* info = manager->task_slots[i];
    if (info != nullptr && tarnel_reader::EntryOf(info)->split) {
      tarnel_reader::EntryOf(info)->split->Interrupt();
    }
    if (info == nullptr || info->conn == nullptr) continue;
    const tarnel_reader::Transport* transport = tarnel_reader::Transport::ForKind(info->kind);
    if (transport != nullptr) transport->Interrupt(info->conn);
  }
}
