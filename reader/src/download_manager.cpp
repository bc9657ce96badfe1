// MultiTaskDown's driving code: start-up, the start of a download, the
// reader job and shut-down.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DbInterface.h"
#include "MultiTaskDown.h"
#include "TarnelPathParser.h"
#include "ThreadPool.h"
#include "owned_results.h"
#include "running_table.h"
#include "task_record.h"
#include "task_turn.h"
#include "url_resolve.h"

namespace {

constexpr int kWorkerCount = 10;
// Redirects followed before a start is refused.
constexpr int kMaxRedirects = 20;
// The fixed save_path field of a record; a longer path is refused, as a cut
// one would name another file.
constexpr size_t kSavePathSize = sizeof(TASK_INFO::save_path);

// The engine's pool; its state is process-wide (ThreadPool::tpool_).
ThreadPool pool;

using tarnel_reader::RespFree;
using tarnel_reader::Text;
using tarnel_reader::UrlObjFree;

}  // namespace

void MultiTaskDown::MultiInitialize() {
  tarnel_reader::SetShutdownRequested(false);
  tarnel_reader::RunningTable().Create();
  pool.Create(kWorkerCount);
  Initialize();
}

int MultiTaskDown::TarnelFileReader(char* url, char* save_path) {
  if (url == nullptr || save_path == nullptr || strlen(save_path) >= kSavePathSize) return -1;
  // A full table refuses the start before anything is sent or opened, so no
  // existing file at save_path is emptied for a task that cannot run.
  if (IsTableFull()) return -1;
  std::unique_ptr<ParseUrlObj, UrlObjFree> link(TarnelHttpParser::AllocParseUrlObj());
  std::unique_ptr<ParseServerResp, RespFree> resp(TarnelHttpParser::AllocParseServerResp());
  if (!link || !resp) return -1;

  std::string current = url;
  tarnel_reader::TaskRecord info;
  for (int redirects = 0;; ++redirects) {
    std::vector<char> link_text(current.begin(), current.end());
    link_text.push_back('\0');
    // A link without a path must not request the previous hop's path.
    link->path[0] = '\0';
    link->file_name[0] = '\0';
    TarnelHttpParser::ParseUrl(link_text.data(), link.get());
    // A hop without a status line must not pass for the previous hop's redirect.
    resp->status = 0;

    if (link->scheme == 1) {
      NetSocketEx* sock = NewNetSocketEx(link->host, link->port);
      if (sock == nullptr) return -1;
      info.reset(
          AllocNewTaskInfoHTTP(sock, resp.get(), link->host, link->port, link->path, save_path));
      if (!info) {
        DeleteFailedNetSocketEx(sock);
        return -1;
      }
      info->kind = 1;
    } else if (link->scheme == 2) {
      info.reset(AllocNewTaskInfoHTTPS(resp.get(), link->host, link->port, link->path, save_path));
      if (!info) return -1;
      info->kind = 2;
    } else {
      return -1;
    }
    if (info->file == nullptr) return -1;

    if (!TarnelHttpParser::IsMovedOrginalUrl(resp.get())) break;
    info.reset();  // this hop's connection and file
    std::string location = tarnel::ResolveLocation(current, resp->location);
    // A link that redirects to itself, or to a beginning of itself, is refused.
    if (_strnicmp(current.c_str(), location.c_str(), location.size()) == 0) return -1;
    if (redirects == kMaxRedirects) return -1;
    current = location;
  }
  // The file stays on disk, empty, when the status is refused.
  if (resp->status != 200) return -1;

  TarnelPathParser paths;
  const char* name = resp->file_name[0] != '\0' ? resp->file_name : link->file_name;
  info->file_name = tarnel_reader::NewCutTaskText(name, paths.GetMaxPathLength());
  info->url = tarnel_reader::NewTaskText(current.c_str(), paths.GetMaxUrlLength());
  if (info->file_name == nullptr || info->url == nullptr) return -1;

  Text size(FormatSizeText(info->total_len));
  Text speed(FormatSizeText(0));
  Text progress(FormatProgressText(0, info->total_len));
  DbInterface::WriteDownloadDb(info->file_name, size.get(), speed.get(), progress.get(), info->url,
                               save_path);
  char* file_name = info->file_name;
  char* task_url = info->url;
  if (!PlaceTaskInfo(info.get())) {
    // All 256 slots are taken: undo the row and give the start up.
    tarnel_reader::RunningTable().RemoveTask(file_name, task_url);
    return -1;
  }
  info.release();  // the table owns it; a worker may already be serving it
  pool.AddWorker(ReaderThread, this);
  return 0;
}

void* MultiTaskDown::ReaderThread(void* arg) {
  if (arg == nullptr) return nullptr;
  MultiTaskDown* manager = static_cast<MultiTaskDown*>(arg);
  while (!tarnel_reader::ShutdownRequested() && manager->GetAllTaskCount() != 0) {
    for (int i = 0; static_cast<unsigned long>(i) < manager->GetAllTaskCount() &&
                    !tarnel_reader::ShutdownRequested();
         ++i) {
      tarnel_reader::ScopedCs lock(ccs);
      // Records leave the table only under ccs, so this one stays valid for the turn.
      TASK_INFO* info = manager->GetTaskInfoByIndex(i);
      if (info == nullptr || info->conn == nullptr) continue;
      if (info->kind == 1) {
        ReadDataHTTP(info, manager, i);
      } else if (info->kind == 2) {
        ReadDataHTTPS(info, manager, i);
      }
    }
  }
  return nullptr;
}

void MultiTaskDown::MultiUnInitialize() {
  // Running downloads end as failed turns end them: a turn stops before its
  // next read, and one blocked in a receive is released by the shut-down of
  // its connection. Reader jobs then return without waiting for the table
  // to empty.
  tarnel_reader::SetShutdownRequested(true);
  InterruptTasks();

  // A turn in progress may be sending list messages to a window of this
  // thread, so this thread keeps handling sent messages while the pool's
  // workers end, instead of blocking in the pool's join.
  HANDLE stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (stopped == nullptr) {
    pool.Destroy();
  } else {
    std::thread stopper([stopped] {
      pool.Destroy();
      SetEvent(stopped);
    });
    for (;;) {
      DWORD woke = MsgWaitForMultipleObjects(1, &stopped, FALSE, INFINITE, QS_SENDMESSAGE);
      if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;
    }
    stopper.join();
    CloseHandle(stopped);
  }
  Uninitialize();
}
