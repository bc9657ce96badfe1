// The plain-HTTP side of a task: creating it up to the first body byte, and
// its turns of body transfer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "MultiTaskDown.h"
#include "owned_results.h"
#include "response_head.h"
#include "task_record.h"
#include "task_turn.h"

namespace {

using tarnel_reader::Text;

}  // namespace

TASK_INFO* MultiTaskDown::AllocNewTaskInfoHTTP(NetSocketEx* sock, ParseServerResp* resp,
                                               const char* host, int port, const char* path,
                                               char* save_path) {
  tarnel_reader::TaskRecord info(tarnel_reader::NewTaskRecord(host, path, save_path));
  if (!info || resp == nullptr) return nullptr;
  Text request(GetReqHeader("GET", host, port, path));
  info->header_read = 0;
  if (sock == nullptr || !request) return nullptr;

  // The whole request, however the socket splits it. A closed connection
  // gives up; a send error goes on to the header read, which then finds
  // nothing to parse.
  const char* data = request.get();
  int left = static_cast<int>(strlen(data));
  while (left > 0) {
    int sent = sock->Send(data, left, 0);
    if (sent == 0) return nullptr;
    if (sent < 0) break;
    data += sent;
    left -= sent;
  }

  char head[tarnel_reader::kHeadBufferSize];
  tarnel_reader::HeadEnd end = tarnel_reader::ReadResponseHead(
      head, [sock](char* byte) { return sock->Receive(byte, 1, 0); });
  // The rest of an overlong header would land in the file as body bytes.
  if (end == tarnel_reader::HeadEnd::kTooLong) return nullptr;
  info->header_read = 1;
  TarnelHttpParser::ParseRespFromServer(head, resp);

  info->total_len = resp->content_length > 0 ? static_cast<uint64_t>(resp->content_length) : 0;
  info->port = static_cast<uint32_t>(port);
  info->conn = sock;
  info->file = fopen(save_path, "wb");
  return info.release();
}

bool MultiTaskDown::ReadDataHTTP(TASK_INFO* info, MultiTaskDown* manager, int index) {
  if (info == nullptr || info->conn == nullptr) return false;
  NetSocketEx* sock = static_cast<NetSocketEx*>(info->conn);
  unsigned long pending = 0;
  if (!sock->IOCtl(FIONREAD, &pending)) return false;

  RunTurn(info, manager, index, [](void* conn, char* buffer, int count) {
    return static_cast<NetSocketEx*>(conn)->Receive(buffer, count, 0);
  });
  return true;
}

bool MultiTaskDown::ReadHeaderHTTP(TASK_INFO* info, MultiTaskDown* manager, int index) {
  if (info == nullptr || info->header_read == 1 || info->conn == nullptr) return false;
  NetSocketEx* sock = static_cast<NetSocketEx*>(info->conn);
  unsigned long pending = 0;
  if (!sock->IOCtl(FIONREAD, &pending)) return false;

  char head[tarnel_reader::kHeadBufferSize];
  tarnel_reader::HeadEnd end = tarnel_reader::ReadResponseHead(
      head, [sock](char* byte) { return sock->Receive(byte, 1, 0); });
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
