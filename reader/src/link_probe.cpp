// The probes: follow a link's redirects and hand back the final response.
#include <string.h>

#include <memory>

#include "MultiTaskDown.h"
#include "owned_results.h"
#include "redirect_walk.h"

ParseServerResp* MultiTaskDown::RespAutoAllocStructHTTP(char* url) { return ProbeLink(url, false); }

ParseServerResp* MultiTaskDown::RespAutoAllocStructHTTPS(char* url) { return ProbeLink(url, true); }

ParseServerResp* MultiTaskDown::ProbeLink(const char* url, bool tls_by_default) {
  using tarnel_reader::TaskKind;
  using tarnel_reader::WalkEnd;
  if (url == nullptr) return nullptr;
  std::unique_ptr<ParseUrlObj, tarnel_reader::UrlObjFree> link(TarnelHttpParser::AllocParseUrlObj());
  std::unique_ptr<ParseServerResp, tarnel_reader::RespFree> resp(
      TarnelHttpParser::AllocParseServerResp());
  if (!link || !resp) return nullptr;

  tarnel_reader::WalkOptions options;
  options.other_schemes =
      &tarnel_reader::Transport::Of(tls_by_default ? TaskKind::kHttps : TaskKind::kHttp);
  // A head cut at the limit still tells the status (and a cut Location).
  options.parse_long_head = true;
  tarnel_reader::WalkResult walk = tarnel_reader::WalkRedirects(url, link.get(), resp.get(), options);
  if (walk.end == WalkEnd::kNoConnection) return nullptr;
  // A link that redirects to itself counts as final.
  if (walk.end == WalkEnd::kSelfRedirect) resp->status = 200;
  // After redirects the record's location names the link the walk ended on,
  // absolute, so the host learns which link the answer belongs to.
  if (walk.redirects > 0 || walk.end == WalkEnd::kSelfRedirect) {
    size_t length = walk.link.size();
    if (length > static_cast<size_t>(ParseServerResp::kTextSize - 1)) {
      length = ParseServerResp::kTextSize - 1;
    }
    memcpy(resp->location, walk.link.data(), length);
    resp->location[length] = '\0';
  }
  return resp.release();
}
