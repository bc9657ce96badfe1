// The tail of every transfer turn: its report, and the move to the finished
// table or the removal of a failed task.
#include "task_turn.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <memory>

#include "DbInterface.h"
#include "MultiTaskDown.h"
#include "TarnelPathParser.h"
#include "UiInterface.h"
#include "owned_results.h"
#include "running_table.h"

namespace tarnel_reader {
namespace {

// Stored with release and loaded with acquire, so a turn that sees true also sees what the
// requesting thread wrote before it.
std::atomic<bool> shutdown_requested{false};

using tarnel_reader::Text;

}  // namespace

bool ShutdownRequested() { return shutdown_requested.load(std::memory_order_acquire); }

void SetShutdownRequested(bool requested) {
  shutdown_requested.store(requested, std::memory_order_release);
}

// Caps the last read at the bytes still due: with 100 left and a larger kChunkRead it asks for
// 100, so recv_len can land exactly on total_len, which is RunTurn's test for completion. The
// first comparison keeps the unsigned subtraction from wrapping; a total_len of 0 gives a full
// chunk.
int ChunkRequest(const TASK_INFO& info) {
  if (info.total_len > info.recv_len && info.total_len - info.recv_len < kChunkRead) {
    return static_cast<int>(info.total_len - info.recv_len);
  }
  return kChunkRead;
}

// Flushes each chunk so that a write error held back by stdio buffering shows up here, before
// RunTurn counts the bytes. A count of 0 still flushes and can succeed.
bool WriteChunk(FILE* file, const char* data, int count) {
  if (file == nullptr || count < 0) return false;
  size_t size = static_cast<size_t>(count);
  return fwrite(data, 1, size, file) == size && fflush(file) == 0;
}

}  // namespace tarnel_reader

void MultiTaskDown::RunTurn(TASK_INFO* info, MultiTaskDown* manager, int index,
                            TurnReceive receive) {
  char chunk[tarnel_reader::kChunkBufferSize] = {};
  time_t start = time(nullptr);
  uint64_t turn_bytes = 0;
  TurnEnd end = TurnEnd::kTimeUp;
  // Whole seconds are compared, so a turn begun at 10.9 s ends its loop at 11.0 s; the clock is
  // looked at only between chunks.
  while (time(nullptr) - start < 1) {
    if (tarnel_reader::ShutdownRequested()) {
      end = TurnEnd::kFailed;
      break;
    }
    int received = receive(info->conn, chunk, tarnel_reader::ChunkRequest(*info));
    if (received <= 0 || !tarnel_reader::WriteChunk(info->file, chunk, received)) {
      end = TurnEnd::kFailed;
      break;
    }
    info->recv_len += static_cast<uint64_t>(received);
    // The bytes of the completing chunk are not counted in the turn's speed.
    if (info->recv_len == info->total_len) {
      end = TurnEnd::kComplete;
      break;
    }
    turn_bytes += static_cast<uint64_t>(received);
  }
  // info may be gone once this returns, so nothing may use it afterwards.
  EndTurn(info, manager, index, turn_bytes, end);
}

void MultiTaskDown::EndTurn(TASK_INFO* info, MultiTaskDown* manager, int index, uint64_t turn_bytes,
                            TurnEnd end) {
  tarnel_reader::Text size(FormatSizeText(info->total_len));
  tarnel_reader::Text speed(FormatSizeText(turn_bytes));
  tarnel_reader::Text progress(FormatProgressText(info->recv_len, info->total_len));
  tarnel_reader::RunningTable().Update(info->file_name, size.get(), speed.get(), progress.get(),
                                       info->url, info->save_path);
  if (!UiInterface::IsStopShowDone()) DbInterface::QueueDownloadDb();

  // kTimeUp matches neither branch: the task stays in place for its next turn.
  if (end == TurnEnd::kComplete) {
    // Only this task's row: other downloads may run under the same name.
    tarnel_reader::RunningTable().RemoveTask(info->file_name, info->url);
    UiInterface::RemoveDownloadUi(index);
    TarnelPathParser paths;
    tarnel_reader::Text name(const_cast<char*>(paths.GetFileNameByFullPath(info->save_path)));
    char* ext = const_cast<char*>(paths.GetFileExtByFullPath(info->save_path));
    // Every allocated extension begins with "."; the constant "null" does not.
    tarnel_reader::Text owned_ext(ext != nullptr && ext[0] == '.' ? ext : nullptr);
    DbInterface::WriteDoneDb(name.get(), size.get(), ext, info->save_path);
    // Comes last because the removal can free info, whose name, URL and path the steps above still
    // read.
    if (manager != nullptr) manager->DeleteIndexTaskOrOpen(index, true);
  } else if (end == TurnEnd::kFailed) {
    if (manager != nullptr) manager->DeleteIndexTaskOrOpen(index, false);
  }
}
