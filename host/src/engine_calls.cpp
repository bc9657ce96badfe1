/*
 * Translates between tarndown's types and the engine's, in both directions. ProbeLink turns a link
 * and its options into the C strings of one probe request, and EngineRows turns the engine's
 * downloads into rows for the progress view. Neither keeps state between calls.
 */
#include "engine_calls.h"

#include "DownloadSnapshot.h"

namespace tarndown {

// Copies by length, so an empty text still gives one byte, the terminator, and data() points at a
// valid C string.
std::vector<char> Writable(const std::string& text) {
  std::vector<char> out(text.begin(), text.end());
  out.push_back('\0');
  return out;
}

Response ProbeLink(MultiTaskDown& manager, const std::string& link,
                   const hostkit::DownloadOptions& options) {
  std::vector<char> text = Writable(link);
  // The probe names tarndown as its downloads do, through the same proxies.
  const std::string identity =
      options.user_agent.empty() ? std::string("tarndown/" TARNEL_VERSION) : options.user_agent;
  // The request only borrows its pointers: identity and options must outlive the probe call, which
  // is why identity is a named local.
  TarnelRequestOptions request{};
  request.user_agent = identity.c_str();
  request.own_identity = 1;
  request.insecure = options.insecure ? 1 : 0;
  // From here on an empty option goes over as null, not as a pointer to "".
  request.ca_file = options.ca_file.empty() ? nullptr : options.ca_file.c_str();
  request.proxy_http = options.proxy_http.empty() ? nullptr : options.proxy_http.c_str();
  request.proxy_https = options.proxy_https.empty() ? nullptr : options.proxy_https.c_str();
  request.proxy_user = options.proxy_user.empty() ? nullptr : options.proxy_user.c_str();
  request.no_proxy = options.no_proxy.empty() ? nullptr : options.no_proxy.c_str();
  return Response(manager.ProbeWithOptions(text.data(), &request));
}

std::vector<ViewRow> EngineRows() {
  std::vector<ViewRow> rows;
  for (const hostkit::DownloadRow& download : hostkit::EngineDownloads()) {
    ViewRow row;
    row.name = download.name;
    row.link = download.link;
    row.save_path = download.save_path;
    row.done = download.received;
    row.total = download.total;
    // A stalled download has speed 0; -1 marks a row that is not downloading, one still starting
    // included.
    row.speed = download.state == hostkit::RowState::kDownloading
                    ? static_cast<double>(download.bytes_per_second)
                    : -1;
    switch (download.state) {
      case hostkit::RowState::kStarting:
        row.state = TARNEL_STATE_STARTING;
        break;
      case hostkit::RowState::kDownloading:
        row.state = TARNEL_STATE_DOWNLOADING;
        break;
      case hostkit::RowState::kFailed:
        row.state = TARNEL_STATE_FAILED;
        break;
      case hostkit::RowState::kFinished:
        row.state = TARNEL_STATE_FINISHED;
        break;
      // Any state not named above counts as stopped, so a new RowState lands here unnoticed.
      default:
        row.state = TARNEL_STATE_STOPPED;
        break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tarndown
