// The probes: follow a link's redirects and hand back the final response.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "TlsChannel.h"
#include "owned_results.h"
#include "url_resolve.h"

namespace {

// Redirects followed before the record is returned as it stands.
constexpr int kMaxRedirects = 20;
// At most this many bytes of an answer are read (the buffer less its NUL).
constexpr int kAnswerLimit = 2047;

enum class HopResult { kAnswered, kNoAnswer, kNoConnection };

using tarnel_reader::RespFree;
using tarnel_reader::UrlObjFree;

using tarnel_reader::Text;

bool SendAll(NetSocketEx& sock, const char* data, int length) {
  while (length > 0) {
    int sent = sock.Send(data, length, 0);
    if (sent <= 0) return false;
    data += sent;
    length -= sent;
  }
  return true;
}

// Reads a header over TLS one byte at a time, up to and including the empty
// line that ends it, so that a short answer is not left waiting for bytes
// that never come.
std::string ReadHeadOverTls(TlsChannel& channel) {
  std::string head;
  char c;
  while (head.size() < static_cast<size_t>(kAnswerLimit) && channel.ReceiveAll(&c, 1) == 1) {
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  return head;
}

}  // namespace

ParseServerResp* MultiTaskDown::RespAutoAllocStructHTTP(char* url) { return ProbeLink(url, false); }

ParseServerResp* MultiTaskDown::RespAutoAllocStructHTTPS(char* url) { return ProbeLink(url, true); }

ParseServerResp* MultiTaskDown::ProbeLink(const char* url, bool tls_by_default) {
  if (url == nullptr) return nullptr;
  std::unique_ptr<ParseUrlObj, UrlObjFree> link(TarnelHttpParser::AllocParseUrlObj());
  std::unique_ptr<ParseServerResp, RespFree> resp(TarnelHttpParser::AllocParseServerResp());
  if (!link || !resp) return nullptr;
  std::unique_ptr<TlsChannel> channel;  // one for every TLS hop of the probe

  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    std::vector<char> link_text(current.begin(), current.end());
    link_text.push_back('\0');
    TarnelHttpParser::ParseUrl(link_text.data(), link.get());
    // Each hop goes over its own link's transport: an http link that
    // redirects to https (or back) is followed on the right one.
    bool tls = link->scheme == 2 || (link->scheme != 1 && tls_by_default);

    Text request(GetReqHeader("GET", link->host, link->port, link->path));
    if (!request) return nullptr;
    int request_length = static_cast<int>(strlen(request.get()));
    std::string answer;
    HopResult hop = HopResult::kAnswered;
    if (tls) {
      if (!channel) channel = std::make_unique<TlsChannel>();
      if (!channel->Connect(link->host, link->port)) {
        hop = HopResult::kNoConnection;
      } else if (channel->Send(request.get(), request_length) <= 0) {
        hop = HopResult::kNoAnswer;
      } else {
        answer = ReadHeadOverTls(*channel);
        if (answer.empty()) hop = HopResult::kNoAnswer;
      }
      channel->Release();
    } else {
      NetSocketEx* sock = NewNetSocketEx(link->host, link->port);
      if (sock == nullptr) {
        hop = HopResult::kNoConnection;
      } else {
        char buffer[kAnswerLimit + 1] = {};
        int received = 0;
        if (SendAll(*sock, request.get(), request_length)) {
          received = sock->Receive(buffer, kAnswerLimit, 0);
        }
        if (received > 0) {
          answer.assign(buffer, static_cast<size_t>(received));
        } else {
          hop = HopResult::kNoAnswer;
        }
        DeleteFailedNetSocketEx(sock);
      }
    }
    if (hop == HopResult::kNoConnection) return nullptr;
    if (hop == HopResult::kNoAnswer) return resp.release();

    std::vector<char> answer_text(answer.begin(), answer.end());
    answer_text.push_back('\0');
    TarnelHttpParser::ParseRespFromServer(answer_text.data(), resp.get());
    if (!TarnelHttpParser::IsMovedOrginalUrl(resp.get())) return resp.release();

    std::string location = tarnel::ResolveLocation(current, resp->location);
    // A link that redirects to itself (or to a beginning of itself) is final.
    if (_strnicmp(current.c_str(), location.c_str(), location.size()) == 0) {
      resp->status = 200;
      return resp.release();
    }
    if (redirects == kMaxRedirects) return resp.release();
    current = location;
  }
}
