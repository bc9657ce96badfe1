/*
 * Wraps the engine's C-style calls so that callers deal only in std::string and owned values.
 * Inputs are copied into writable buffers, and texts the engine allocated are copied and freed.
 * EngineRows takes a snapshot of the downloads, formats it into list rows and releases it before
 * returning.
 */
#include "engine_calls.h"

#include <stdlib.h>
#include <strings.h>

namespace tarndown {

std::vector<char> Writable(const std::string& text) {
  std::vector<char> out(text.begin(), text.end());
  out.push_back('\0');
  return out;
}

Response ProbeLink(MultiTaskDown& manager, const std::string& link) {
  std::vector<char> text = Writable(link);
  bool https = strncasecmp(link.c_str(), "https://", 8) == 0;
  return Response(https ? manager.RespAutoAllocStructHTTPS(text.data())
                        : manager.RespAutoAllocStructHTTP(text.data()));
}

namespace {

// An engine text (malloc'd), freed, without its line feed.
std::string Taken(char* text) {
  std::string out = text != nullptr ? text : "";
  free(text);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> EngineRows() {
  std::vector<TarnelDownloadState> states(64);
  for (;;) {
    int count = MultiTaskDown::GetDownloadStates(states.data(), static_cast<int>(states.size()));
    // A count above the capacity means the buffer was too small: with 100 downloads, the 64
    // entries are freed, the buffer grows to 100 and the call is repeated, as the number may have
    // changed meanwhile.
    if (count <= static_cast<int>(states.size())) {
      states.resize(static_cast<size_t>(count > 0 ? count : 0));
      break;
    }
    MultiTaskDown::FreeDownloadStates(states.data(), static_cast<int>(states.size()));
    states.resize(static_cast<size_t>(count));
  }
  std::vector<std::vector<std::string>> rows;
  for (const TarnelDownloadState& s : states) {
    if (s.state == TARNEL_STATE_STARTING || s.state == TARNEL_STATE_FINISHED) continue;
    std::string path = s.save_path != nullptr ? s.save_path : "";
    const size_t slash = path.rfind('/');
    // An unknown total is negative; it is formatted as 0 for the size, and the progress column
    // then shows the bytes received.
    const uint64_t total = s.total > 0 ? static_cast<uint64_t>(s.total) : 0;
    rows.push_back({slash == std::string::npos ? path : path.substr(slash + 1),
                    Taken(FormatSizeText(total)), Taken(FormatSizeText(s.bytes_per_second)),
                    s.total < 0 ? Taken(FormatSizeText(s.received))
                                : Taken(FormatProgressText(s.received, total)),
                    s.url != nullptr ? s.url : ""});
  }
  // Safe only after the loop, since the rows hold copies of these texts.
  MultiTaskDown::FreeDownloadStates(states.data(), static_cast<int>(states.size()));
  return rows;
}

}  // namespace tarndown
