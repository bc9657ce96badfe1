// The HTTPS side of a task: creating it over a TlsChannel up to the first
// body byte, and its turns of body transfer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "MultiTaskDown.h"
#include "TlsChannel.h"
#include "owned_results.h"
#include "response_head.h"
#include "task_record.h"
#include "task_turn.h"

namespace {

using tarnel_reader::Text;

}  // namespace

TASK_INFO* MultiTaskDown::AllocNewTaskInfoHTTPS(ParseServerResp* resp, const char* host, int port,
                                                const char* path, char* save_path) {
  tarnel_reader::TaskRecord info(tarnel_reader::NewTaskRecord(host, path, save_path));
  if (!info || resp == nullptr) return nullptr;
  info->header_read = 0;
  // Released and destroyed on every early return.
  std::unique_ptr<TlsChannel> channel(new (std::nothrow) TlsChannel());
  if (!channel || !channel->Connect(host, port)) return nullptr;
  Text request(GetReqHeader("GET", host, port, path));
  if (!request || channel->Send(request.get(), static_cast<int>(strlen(request.get()))) <= 0) {
    return nullptr;
  }

  char head[tarnel_reader::kHeadBufferSize];
  TlsChannel* tls = channel.get();
  tarnel_reader::HeadEnd end =
      tarnel_reader::ReadResponseHead(head, [tls](char* byte) { return tls->ReceiveAll(byte, 1); });
  // The rest of an overlong header would land in the file as body bytes.
  if (end == tarnel_reader::HeadEnd::kTooLong) return nullptr;
  info->header_read = 1;
  TarnelHttpParser::ParseRespFromServer(head, resp);

  info->total_len = resp->content_length > 0 ? static_cast<uint64_t>(resp->content_length) : 0;
  info->port = static_cast<uint32_t>(port);
  info->conn = channel.release();
  // The record releases its channel by kind from here on.
  info->kind = 2;
  info->file = fopen(save_path, "wb");
  return info.release();
}

bool MultiTaskDown::ReadDataHTTPS(TASK_INFO* info, MultiTaskDown* manager, int index) {
  if (info == nullptr || info->conn == nullptr) return true;
  // ReceiveAll waits for every byte asked for; the turn never asks for more
  // than the body still holds, or the last chunk would wait for the time-out.
  RunTurn(info, manager, index, [](void* conn, char* buffer, int count) {
    return static_cast<TlsChannel*>(conn)->ReceiveAll(buffer, count);
  });
  return true;
}
