#include "DownloadSnapshot.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "TarnelPathParser.h"
#include "VXDownDoneDb.h"
#include "VXDownloadDb.h"

namespace hostkit {
namespace {

std::string LastPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A table text without the line feed the engine ends it with.
std::string Trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The tables' queries call back without a context: one query at a time.
std::mutex g_collect_mutex;
std::vector<std::vector<std::string>>* g_collecting = nullptr;  // guarded by g_collect_mutex

int Collect(void*, int count, char** values, char**) {
  std::vector<std::string> row;
  for (int i = 0; i < count; ++i) row.push_back(Trimmed(values != nullptr ? values[i] : nullptr));
  g_collecting->push_back(std::move(row));
  return 0;
}

template <typename Table>
std::vector<std::vector<std::string>> ReadTable(Table table) {
  std::vector<std::vector<std::string>> rows;
  std::lock_guard<std::mutex> lock(g_collect_mutex);
  g_collecting = &rows;
  table.Queue(Collect);
  g_collecting = nullptr;
  return rows;
}

RowState StateOf(int32_t state) {
  switch (state) {
    case TARNEL_STATE_STARTING:
      return RowState::kStarting;
    case TARNEL_STATE_DOWNLOADING:
      return RowState::kDownloading;
    case TARNEL_STATE_FAILED:
      return RowState::kFailed;
    case TARNEL_STATE_FINISHED:
      return RowState::kFinished;
    default:
      return RowState::kStopped;
  }
}

// The extension the finished table gives path's file (".bin"), "" for none.
std::string ExtensionOf(const std::string& path) {
  std::vector<char> text(path.begin(), path.end());
  text.push_back('\0');
  TarnelPathParser paths;
  const char* ext = paths.GetFileExtByFullPath(text.data());
  // Every allocated extension begins with "."; the constant "null" does not.
  if (ext == nullptr || ext[0] != '.') return std::string();
  std::string out = ext;
  free(const_cast<char*>(ext));
  return out;
}

bool Ended(RowState state) {
  return state != RowState::kStarting && state != RowState::kDownloading;
}

}  // namespace

PartialFile CheckPartialFile(const std::string& link, const std::string& save_path) {
  PartialFile out;
  TarnelPartialFile found{};
  if (MultiTaskDown::CheckPartialFile(link.c_str(), save_path.c_str(), &found) != 0) return out;
  out.kind = found.kind == TARNEL_PARTIAL_CONTINUABLE ? PartialFile::kContinuable
             : found.kind == TARNEL_PARTIAL_ON_DISK   ? PartialFile::kOnDisk
                                                      : PartialFile::kMissing;
  out.split = found.split != 0;
  out.held = found.held;
  out.total = found.total;
  out.in_use = found.in_use != 0;
  return out;
}

std::vector<DownloadRow> EngineDownloads() {
  const uint32_t size = sizeof(TarnelDownloadStateEx);
  std::vector<TarnelDownloadStateEx> states(
      static_cast<size_t>(std::max(MultiTaskDown::GetDownloadStatesEx(nullptr, 0, size), 0) + 16));
  // The count may grow between two calls: asked again until it fits.
  for (;;) {
    int count =
        MultiTaskDown::GetDownloadStatesEx(states.data(), static_cast<int>(states.size()), size);
    if (count <= static_cast<int>(states.size())) {
      states.resize(static_cast<size_t>(std::max(count, 0)));
      break;
    }
    MultiTaskDown::FreeDownloadStatesEx(states.data(), static_cast<int>(states.size()), size);
    states.resize(static_cast<size_t>(count) + 16);
  }
  std::vector<DownloadRow> rows;
  rows.reserve(states.size());
  for (const TarnelDownloadStateEx& s : states) {
    DownloadRow row;
    row.source = RowSource::kEngine;
    row.id = s.id;
    row.key = "id:" + std::to_string(s.id);
    row.state = StateOf(s.state);
    row.link = s.url != nullptr ? s.url : "";
    row.save_path = s.save_path != nullptr ? s.save_path : "";
    row.name = LastPart(row.save_path);
    row.received = s.state == TARNEL_STATE_STARTING ? -1 : static_cast<int64_t>(s.received);
    row.total = s.total;
    row.bytes_per_second = s.bytes_per_second;
    row.connections = s.connections;
    row.how = s.how;
    row.connections_asked = s.connections_asked;
    row.insecure = s.insecure != 0;
    row.rate_limit = s.rate_limit;
    // A finished download shows as its finished row will.
    if (row.state == RowState::kFinished) row.ext = ExtensionOf(row.save_path);
    rows.push_back(std::move(row));
  }
  MultiTaskDown::FreeDownloadStatesEx(states.data(), static_cast<int>(states.size()), size);
  return rows;
}

std::vector<DownloadRow> HistoryRows(bool finished) {
  std::vector<DownloadRow> rows;
  // filename, filesize, speed, progress, downurl, save_path, doneday (made)
  std::set<std::string> seen;
  for (const auto& cells : ReadTable(VXDownloadDb())) {
    if (cells.size() < 7) continue;
    const std::string& path = cells[5];
    // One row per file: older rows of the same file say the same.
    if (!path.empty() && !seen.insert(path).second) continue;
    DownloadRow row;
    row.source = RowSource::kRunning;
    row.key = "run:" + (path.empty() ? cells[4] + "|" + cells[0] : path);
    row.name = path.empty() ? cells[0] : LastPart(path);
    row.link = cells[4];
    row.save_path = path;
    row.time = cells[6];
    row.partial = CheckPartialFile(row.link, path);
    row.state = row.partial.in_use ? RowState::kElsewhere : RowState::kStopped;
    if (row.partial.kind != PartialFile::kMissing)
      row.received = static_cast<int64_t>(row.partial.held);
    if (row.partial.total > 0) row.total = static_cast<int64_t>(row.partial.total);
    rows.push_back(std::move(row));
  }
  if (!finished) return rows;
  // filename, filesize, file_ext, savepath, doneday
  std::set<std::string> keys;
  for (const auto& cells : ReadTable(VXDownDoneDb())) {
    if (cells.size() < 5) continue;
    DownloadRow row;
    row.source = RowSource::kFinished;
    row.state = RowState::kFinished;
    row.save_path = cells[3];
    row.name = cells[0].empty() ? LastPart(cells[3]) : cells[0];
    row.ext = cells[2];
    row.time = cells[4];
    row.recorded_size = cells[1];
    // The bytes of the file as it is now; the table's own size is a text.
    std::error_code failed;
    const std::filesystem::path file(row.save_path);
    if (!row.save_path.empty() && std::filesystem::is_regular_file(file, failed)) {
      const uintmax_t size = std::filesystem::file_size(file, failed);
      if (!failed) row.received = row.total = static_cast<int64_t>(size);
    }
    // Two finished rows of one path (the file downloaded twice) each keep a
    // key of their own.
    const std::string key = "done:" + cells[3];
    row.key = key;
    for (int n = 1; !keys.insert(row.key).second; ++n) row.key = key + "#" + std::to_string(n);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<DownloadRow> MergeSnapshot(std::vector<DownloadRow> engine,
                                       const std::vector<DownloadRow>& history) {
  // The paths this process's downloads show, and the history's finished
  // ones.
  std::set<std::string> shown, finished;
  for (const DownloadRow& row : engine)
    if (!row.save_path.empty()) shown.insert(row.save_path);
  for (const DownloadRow& row : history)
    if (row.source == RowSource::kFinished) finished.insert(row.save_path);
  std::map<std::string, const DownloadRow*> running_of;
  for (const DownloadRow& row : history)
    if (row.source == RowSource::kRunning && !row.save_path.empty())
      running_of.emplace(row.save_path, &row);
  std::vector<DownloadRow> rows;
  rows.reserve(engine.size() + history.size());
  for (DownloadRow& row : engine) {
    // A finished download shows as its row of the finished table.
    if (row.state == RowState::kFinished && finished.count(row.save_path) > 0) continue;
    auto made = running_of.find(row.save_path);
    if (made != running_of.end() && row.time.empty()) row.time = made->second->time;
    rows.push_back(std::move(row));
  }
  for (const DownloadRow& row : history) {
    if (row.source == RowSource::kRunning && shown.count(row.save_path) > 0) continue;
    rows.push_back(row);
  }
  return rows;
}

std::vector<DownloadRow> TakeSnapshot(const SnapshotParts& parts) {
  std::vector<DownloadRow> engine;
  if (parts.engine) engine = EngineDownloads();
  // What is on disk of the engine's ended downloads.
  for (DownloadRow& row : engine) {
    if (Ended(row.state) && row.state != RowState::kFinished && !row.save_path.empty())
      row.partial = CheckPartialFile(row.link, row.save_path);
  }
  std::vector<DownloadRow> history;
  if (parts.running || parts.engine || parts.finished) history = HistoryRows(parts.finished);
  std::vector<DownloadRow> rows = MergeSnapshot(std::move(engine), history);
  if (parts.running) return rows;
  // The running table's rows were read only for the engine's times.
  std::vector<DownloadRow> kept;
  for (DownloadRow& row : rows)
    if (row.source != RowSource::kRunning) kept.push_back(std::move(row));
  return kept;
}

}  // namespace hostkit
