// TASK_INFO: the record of one running download.
//
// Made zero-filled by a task creation (AllocNewTaskInfoHTTP or
// AllocNewTaskInfoHTTPS), published by MultiTaskDown::TarnelFileReader into
// the task table, which owns it from then on, and served turn by turn by the
// reader jobs under MultiTaskDown::ccs. One thread touches a record at a time.
#ifndef TARNEL_TASK_INFO_H
#define TARNEL_TASK_INFO_H

#include <stdint.h>
#include <stdio.h>

struct TASK_INFO {
  // Kind 1: a NetSocketEx; kind 2: a TlsChannel. Served only while non-null.
  void* conn;
  char host[1024];  // host of the last request
  char path[1024];  // request path without the leading "/"
  uint32_t port;    // port of the last request
  // 64-bit, so that bodies above 4 GiB are counted whole.
  uint64_t total_len;    // content length, 0 when the response had none
  uint64_t recv_len;     // body bytes written to file so far
  char save_path[1024];  // full path of the output file
  FILE* file;            // opened "wb" at creation; null when that failed
  uint8_t header_read;   // 1 once the response header was consumed
  char* file_name;       // 256 heap bytes: name shown and key of the running-table row
  char* url;             // 65535 heap bytes: link of the last hop
  uint32_t kind;         // 1 HTTP, 2 HTTPS
};

#endif  // TARNEL_TASK_INFO_H
