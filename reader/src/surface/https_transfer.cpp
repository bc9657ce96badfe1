// The HTTPS side of a task: creating it over a TlsChannel up to the first
// body byte, and its turns of body transfer.
#include <stdio.h>

#include "MultiTaskDown.h"
#include "download/redirect_walk.h"
#include "download/task_record.h"
#include "engine/engine_access.h"
#include "engine/task_turn.h"
#include "net/transport.h"

TASK_INFO* MultiTaskDown::AllocNewTaskInfoHTTPS(ParseServerResp* resp, const char* host, int port,
                                                const char* path, char* save_path) {
  using tarnel_reader::HeadEnd;
  const tarnel_reader::Transport& https =
      tarnel_reader::Transport::Of(tarnel_reader::TaskKind::kHttps);
  tarnel_reader::TaskRecord info(
      tarnel_reader::NewTaskRecord(tarnel_reader::TaskKind::kHttps, host, path, save_path));
  if (!info || resp == nullptr) return nullptr;
  // The specified start: the engine's own time-outs and trust.
  void* channel = https.Connect(host, port, tarnel_reader::ConnectOptions(), nullptr);
  if (channel == nullptr) return nullptr;
  // The record releases its channel by kind from here on.
  info->conn = channel;

  char head[tarnel_reader::kHeadBufferSize];
  HeadEnd end = tarnel_reader::ExchangeHead(https, channel, host, port, path, head);
  // A request that could not be sent, or the rest of an overlong header,
  // which would land in the file as body bytes.
  if (head[0] == '\0' || end == HeadEnd::kTooLong) return nullptr;
  info->header_read = 1;
  TarnelHttpParser::ParseRespFromServer(head, resp);

  info->total_len = resp->content_length > 0 ? static_cast<uint64_t>(resp->content_length) : 0;
  info->port = static_cast<uint32_t>(port);
  TarnelFailure refused{};
  info->file = tarnel_reader::OpenDownloadFile(save_path, WP_OPEN_REPLACE, &refused);
  return info.release();
}

bool MultiTaskDown::ReadDataHTTPS(TASK_INFO* info, MultiTaskDown* manager, int index) {
  if (info != nullptr && tarnel_reader::EntryOf(info)->split) {
    tarnel_reader::Engine::RunTurn(info, manager, index);  // its connections are its own
    return true;
  }
  if (info == nullptr || info->conn == nullptr) return true;
  tarnel_reader::Engine::RunTurn(info, manager, index);
  return true;
}
