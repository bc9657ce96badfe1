// The probes: follow a link's redirects and hand back the final response.
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <string>

#include "MultiTaskDown.h"
#include "base/task_failure.h"
#include "download/redirect_walk.h"
#include "parse_owners.h"

namespace {

// Both probes: the redirect chain from url; tls_by_default chooses the
// transport of a link whose scheme is neither http nor https.
ParseServerResp* ProbeLink(const char* url, bool tls_by_default,
                           const tarnel_reader::DownloadOptions& download) {
  using tarnel_reader::TaskKind;
  using tarnel_reader::WalkEnd;
  if (url == nullptr) return nullptr;
  std::unique_ptr<ParseUrlObj, tarnel_parser::UrlObjFree> link(
      TarnelHttpParser::AllocParseUrlObj());
  std::unique_ptr<ParseServerResp, tarnel_parser::RespFree> resp(
      TarnelHttpParser::AllocParseServerResp());
  if (!link || !resp) return nullptr;

  tarnel_reader::WalkOptions options;
  options.other_schemes =
      &tarnel_reader::Transport::Of(tls_by_default ? TaskKind::kHttps : TaskKind::kHttp);
  // A head cut at the limit still tells the status (and a cut Location).
  options.parse_long_head = true;
  options.download = download;
  tarnel_reader::WalkResult walk =
      tarnel_reader::WalkRedirects(url, link.get(), resp.get(), options);
  // The probe leaves its cause on the thread as a start does.
  TarnelFailure why = walk.failure;
  if (walk.end == WalkEnd::kFinal) {
    const tarnel_reader::HeadFacts& facts = walk.facts;
    // Length and name as the line-based reading finds them: the byte
    // scanner takes them from anywhere in the head ("X-Original-Content-
    // Length:", a filename in body bytes), and hosts use these two to name
    // and size the download.
    // A transfer-coded body's Content-Length (which a server must not send
    // with it, RFC 9112 section 6.2) says nothing of the content's length.
    resp->content_length = facts.has_length && facts.transfer_encoding.empty()
                               ? static_cast<int64_t>(facts.length)
                               : 0;
    size_t name_length =
        std::min(facts.file_name.size(), static_cast<size_t>(ParseServerResp::kTextSize - 1));
    memcpy(resp->file_name, facts.file_name.data(), name_length);
    resp->file_name[name_length] = '\0';
    why = TarnelFailure{};
    if (walk.head_too_long) {
      // Its last fields were not read: the length and the name it gives
      // cannot be trusted.
      resp->content_length = 0;
      resp->file_name[0] = '\0';
      why = tarnel_reader::MakeFailure(TARNEL_CAUSE_HEADER_TOO_LONG, facts.status);
    } else if (facts.status == 0) {
      why = tarnel_reader::MakeFailure(TARNEL_CAUSE_BAD_RESPONSE, 0, "no status line");
    } else if (facts.status == 401) {
      std::string text = "401";
      if (!facts.reason.empty()) text += " " + facts.reason;
      if (!walk.login_note.empty()) text += ": " + walk.login_note;
      why = tarnel_reader::MakeFailure(TARNEL_CAUSE_LOGIN_REFUSED, facts.status, text);
    } else if (facts.status != 200) {
      std::string text = std::to_string(facts.status);
      if (!facts.reason.empty()) text += " " + facts.reason;
      why = tarnel_reader::MakeFailure(TARNEL_CAUSE_HTTP_STATUS, facts.status, text);
    }
  }
  // A link that redirects to itself counts as final.
  if (walk.end == WalkEnd::kSelfRedirect) {
    resp->status = 200;
    why = TarnelFailure{};
  }
  tarnel_reader::SetLastStartError(why);
  // A hop refused before its connect (a port that cannot be read) has no
  // answer to hand back, as one whose connect failed has none.
  if (walk.end == WalkEnd::kNoConnection || walk.end == WalkEnd::kBadLink) return nullptr;
  // After redirects the record's location names the link the walk ended on,
  // absolute, so the host learns which link the answer belongs to. So it
  // does for a link given with a userinfo: the host shows the link as the
  // walk shows it, without user and password.
  if (walk.redirects > 0 || walk.end == WalkEnd::kSelfRedirect || walk.link != url) {
    size_t length = walk.link.size();
    if (length > static_cast<size_t>(ParseServerResp::kTextSize - 1)) {
      length = ParseServerResp::kTextSize - 1;
    }
    memcpy(resp->location, walk.link.data(), length);
    resp->location[length] = '\0';
  }
  return resp.release();
}

}  // namespace

ParseServerResp* MultiTaskDown::RespAutoAllocStructHTTP(char* url) {
  return ProbeLink(url, false, tarnel_reader::DownloadOptions());
}

ParseServerResp* MultiTaskDown::RespAutoAllocStructHTTPS(char* url) {
  return ProbeLink(url, true, tarnel_reader::DownloadOptions());
}

ParseServerResp* MultiTaskDown::ProbeWithOptions(char* url, const TarnelRequestOptions* options) {
  tarnel_reader::DownloadOptions download;
  TarnelFailure why{};
  if (!tarnel_reader::ReadDownloadOptions(options, &download, &why)) {
    tarnel_reader::SetLastStartError(why);
    return nullptr;
  }
  const bool https = url != nullptr && strncasecmp(url, "https://", 8) == 0;
  return ProbeLink(url, https, download);
}
