// SignedLinkServer: one file behind links that expire, as a storage service
// signs them. The first link ("/file?sig=old") answers its first request
// with the whole file's head and only its first cut bytes, then closes the
// connection; from then on it answers 403, expired. The fresh link
// ("/file?sig=new") serves the same file (the same size and ETag) with
// ranges, to a request that carries the field "X-Session: fresh" only (403
// without it). ServeOtherSize and ServeOtherEtag make the fresh link serve
// another version instead; without_etag, neither link sends an ETag.
//
//   tarnel_test::SignedLinkServer links(data, data.size() / 2);
//   get(links.Expiring());           // fails with half the file
//   resume(links.Fresh(), "-H", "X-Session: fresh");
//   links.FreshRanges();             // {"bytes=N-"}: what the fresh link was asked
#ifndef TARNEL_TESTS_SIGNED_LINK_SERVER_H
#define TARNEL_TESTS_SIGNED_LINK_SERVER_H

#include <atomic>
#include <string>
#include <vector>

#include "test_server.h"

namespace tarnel_test {

class SignedLinkServer {
 public:
  static constexpr char kEtag[] = "\"signed-v1\"";

  SignedLinkServer(std::string data, size_t cut, bool with_etag = true)
      : data_(std::move(data)), cut_(cut), etag_(with_etag ? kEtag : "") {
    server_.Set("/file?sig=old", [this](const Request&) {
      if (served_old_.exchange(true)) {
        Response expired;
        expired.status = "403 Forbidden";
        expired.body = "link expired\n";
        return expired;
      }
      return Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data_.size()) +
                           (etag_.empty() ? std::string() : "\r\nETag: " + etag_) +
                           "\r\nConnection: close\r\n\r\n" + data_.substr(0, cut_));
    });
    server_.Set("/file?sig=new", [this](const Request& request) {
      if (request.Header("X-Session") != "fresh") {
        Response refused;
        refused.status = "403 Forbidden";
        refused.body = "no session\n";
        return refused;
      }
      return Response::Ranged(request, other_size_ ? data_ + "more" : data_,
                              other_etag_ ? std::string("\"signed-v2\"") : etag_);
    });
  }

  // The fresh link serves a file four bytes longer under the same ETag.
  void ServeOtherSize() { other_size_ = true; }
  // The fresh link serves a file of the same size under another ETag.
  void ServeOtherEtag() { other_etag_ = true; }

  std::string Expiring() const { return server_.Url("/file?sig=old"); }
  std::string Fresh() const { return server_.Url("/file?sig=new"); }

  // The Range field of every request the fresh link got ("" for none).
  std::vector<std::string> FreshRanges() const {
    std::vector<std::string> ranges;
    for (const Request& request : server_.Requests())
      if (request.target == "/file?sig=new") ranges.push_back(request.Header("Range"));
    return ranges;
  }

  TestServer& server() { return server_; }

 private:
  const std::string data_;
  const size_t cut_;
  const std::string etag_;
  std::atomic<bool> served_old_{false};
  std::atomic<bool> other_size_{false};
  std::atomic<bool> other_etag_{false};
  TestServer server_;  // last: its handlers use the members above
};

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SIGNED_LINK_SERVER_H
