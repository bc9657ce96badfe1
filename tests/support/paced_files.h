// Files the loopback test server sends slowly, for the window's tests and
// its event-loop benchmark: many downloads running side by side, long enough
// for the list to show them running, ending close together.
#ifndef TARNEL_TESTS_SUPPORT_PACED_FILES_H
#define TARNEL_TESTS_SUPPORT_PACED_FILES_H

#include <stdio.h>

#include <string>
#include <vector>

#include "test_server.h"

namespace tarnel_test {

// size letters, a different run of them for each n.
inline std::string LetterBody(int n, size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + n) % 26);
  return body;
}

// count files of size bytes at /f/00.bin, /f/01.bin, ... (LetterBody(i,
// size)), each sent 16 KiB every 150 ms: 256 KiB take about two seconds and
// a half. Their links, in that order.
inline std::vector<std::string> ServePacedFiles(TestServer& server, int count, size_t size) {
  std::vector<std::string> links;
  for (int i = 0; i < count; ++i) {
    char target[32];
    snprintf(target, sizeof target, "/f/%02d.bin", i);
    Response response = Response::Ok(LetterBody(i, size));
    response.pieces = {16 * 1024};
    response.piece_delay_ms = 150;
    server.Set(target, response);
    links.push_back(server.Url(target));
  }
  return links;
}

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_PACED_FILES_H
