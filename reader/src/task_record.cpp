/*
 * Makes task records, reserves the file paths they save to, and releases everything a record owns.
 * The caller owns a new record until FreeTaskRecord takes it apart. The set of reserved paths is
 * shared by all threads, under a mutex.
 */
#include "task_record.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <set>
#include <string>

#include "TarnelSaveName.h"
#include "split_download.h"
#include "transport.h"

namespace tarnel_reader {
namespace {

void CopyField(char (&field)[1024], const char* text) {
  // Null leaves the field as it is, which in a new record is empty. Longer texts are cut to 1023
  // bytes.
  if (text == nullptr) return;
  size_t length = strnlen(text, sizeof(field) - 1);
  memcpy(field, text, length);
  field[length] = '\0';
}

}  // namespace

void SplitFree::operator()(SplitDownload* split) const { delete split; }

TASK_INFO* NewTaskRecord(TaskKind kind, const char* host, const char* path, const char* save_path) {
  // Value-initialised: the specified fields start zero-filled.
  TaskEntry* info = new (std::nothrow) TaskEntry();
  if (info == nullptr) return nullptr;
  info->kind = static_cast<uint32_t>(kind);
  CopyField(info->host, host);
  CopyField(info->path, path);
  CopyField(info->save_path, save_path);
  return info;
}

void CloseTaskConnection(TASK_INFO* info) {
  if (info == nullptr || info->conn == nullptr) return;
  const Transport* transport = Transport::ForKind(info->kind);
  if (transport == nullptr) return;
  transport->Close(info->conn);
  // Cleared so that a second call does nothing.
  info->conn = nullptr;
}

namespace {

// The paths that starts into a folder have chosen and not yet given back.
std::mutex reserved_mutex;
std::set<std::string> reserved;  // guarded by reserved_mutex

}  // namespace

std::string ReserveFreePath(const std::string& folder, const std::string& name, bool overwrite) {
  std::lock_guard<std::mutex> lock(reserved_mutex);
  // The choice and the insert share one lock, so two starts cannot both pick a path before either
  // has reserved it.
  std::string path = TarnelSaveName::FreePath(folder, name, overwrite, reserved);
  reserved.insert(path);
  return path;
}

void ReleasePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(reserved_mutex);
  reserved.erase(path);
}

void FreeTaskRecord(TASK_INFO* info) {
  if (info == nullptr) return;
  // The connections write the file until they have stopped.
  EntryOf(info)->split.reset();
  if (EntryOf(info)->path_reserved) ReleasePath(info->save_path);
  if (info->file != nullptr) fclose(info->file);
  info->file = nullptr;
  CloseTaskConnection(info);
  delete[] info->file_name;
  delete[] info->url;
  // Deleted as the TaskEntry it was allocated as, so that the members this type adds are destroyed
  // too.
  delete EntryOf(info);
}

char* NewTaskText(const char* text, size_t size) {
  size_t length = text != nullptr ? strlen(text) : 0;
  // size is only a minimum: "abc" with size 2 gets 4 bytes, with size 10 it gets 10, the rest
  // zero.
  if (length + 1 > size) size = length + 1;
  char* copy = new (std::nothrow) char[size]();
  if (copy != nullptr && length > 0) memcpy(copy, text, length);
  return copy;
}

char* NewCutTaskText(const char* text, size_t size) {
  // Keeps size - 1 below from wrapping round. "hello" with size 4 gives "hel", ended by the zero
  // fill.
  if (size == 0) size = 1;
  char* copy = new (std::nothrow) char[size]();
  if (copy != nullptr && text != nullptr) memcpy(copy, text, strnlen(text, size - 1));
  return copy;
}

}  // namespace tarnel_reader
