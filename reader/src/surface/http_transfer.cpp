// The plain-HTTP side of a task: creating it up to the first body byte, and
// its turns of body transfer.
#include <stdio.h>

#include "MultiTaskDown.h"
#include "NetSocketEx.h"
#include "download/redirect_walk.h"
#include "download/task_record.h"
#include "engine/engine_access.h"
#include "engine/task_turn.h"
#include "net/transport.h"

TASK_INFO* MultiTaskDown::AllocNewTaskInfoHTTP(NetSocketEx* sock, ParseServerResp* resp,
                                               const char* host, int port, const char* path,
                                               char* save_path) {
  using tarnel_reader::HeadEnd;
  tarnel_reader::TaskRecord info(
      tarnel_reader::NewTaskRecord(tarnel_reader::TaskKind::kHttp, host, path, save_path));
  if (!info || resp == nullptr || sock == nullptr) return nullptr;
  char head[tarnel_reader::kHeadBufferSize];
  HeadEnd end = tarnel_reader::ExchangeHead(
      tarnel_reader::Transport::Of(tarnel_reader::TaskKind::kHttp), sock, host, port, path, head);
  // The rest of an overlong header would land in the file as body bytes.
  if (end == HeadEnd::kTooLong) return nullptr;
  info->header_read = 1;
  TarnelHttpParser::ParseRespFromServer(head, resp);

  info->total_len = resp->content_length > 0 ? static_cast<uint64_t>(resp->content_length) : 0;
  info->port = static_cast<uint32_t>(port);
  info->conn = sock;
  TarnelFailure refused{};
  info->file = tarnel_reader::OpenDownloadFile(save_path, WP_OPEN_REPLACE, &refused);
  return info.release();
}

bool MultiTaskDown::ReadDataHTTP(TASK_INFO* info, MultiTaskDown* manager, int index) {
  if (info != nullptr && tarnel_reader::EntryOf(info)->split) {
    tarnel_reader::Engine::RunTurn(info, manager, index);  // its connections are its own
    return true;
  }
  if (info == nullptr || info->conn == nullptr) return false;
  NetSocketEx* sock = static_cast<NetSocketEx*>(info->conn);
  unsigned long pending = 0;
  if (!sock->IOCtl(FIONREAD, &pending)) return false;
  tarnel_reader::Engine::RunTurn(info, manager, index);
  return true;
}

bool MultiTaskDown::ReadHeaderHTTP(TASK_INFO* info, MultiTaskDown* manager, int index) {
  if (info == nullptr || info->header_read == 1 || info->conn == nullptr) return false;
  NetSocketEx* sock = static_cast<NetSocketEx*>(info->conn);
  unsigned long pending = 0;
  if (!sock->IOCtl(FIONREAD, &pending)) return false;

  char head[tarnel_reader::kHeadBufferSize];
  const tarnel_reader::Transport& http =
      tarnel_reader::Transport::Of(tarnel_reader::TaskKind::kHttp);
  // Byte by byte as the head's reader asks, from a look at what has arrived
  // (a receive that leaves it on the connection, waiting as a receive
  // waits): only the head's bytes are then taken, the body stays for the
  // turns, and a head costs a few receives instead of one per byte.
  char seen[tarnel_reader::kHeadBufferSize];
  int have = 0, used = 0;
  auto read_one = [&](char* byte) {
    if (used == have) {
      if (have > 0 && !http.Drop(sock, have)) return -1;
      have = used = 0;
      int received = sock->Receive(seen, tarnel_reader::kHeadLimit, MSG_PEEK);
      if (received <= 0) return received;
      have = received;
    }
    *byte = seen[used++];
    return 1;
  };
  tarnel_reader::HeadEnd end = tarnel_reader::ReadResponseHead(head, read_one);
  if (used > 0 && !http.Drop(sock, used)) end = tarnel_reader::HeadEnd::kClosed;
  if (end != tarnel_reader::HeadEnd::kEnded && manager != nullptr &&
      manager->GetTaskInfoByIndex(index) == info) {
    // The body cannot be told from the header any more: the task is given up.
    tarnel_reader::ScopedCs lock(ccs);
    manager->DeleteIndexTaskOrOpen(index, false);
    return true;  // info is gone
  }
  info->header_read = 1;
  return true;
}
