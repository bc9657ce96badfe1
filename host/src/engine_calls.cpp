#include "engine_calls.h"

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

}  // namespace tarndown
