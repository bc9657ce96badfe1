// design_limit: the engine's transfer loop and nothing else, as the yardstick
// for how fast a download can go on this machine within the engine's design.
//
//   design_limit [--tls CA_FILE] HOST PORT PATH FILE
//
// Connects a plain socket to HOST:PORT (an IPv4 address), sends the engine's
// GET request for PATH, reads the response header one byte per receive up to
// its empty line, then receives the body in chunks of at most 4095 bytes,
// writing and flushing each chunk to FILE, until the announced length has
// arrived. No turns, no reports, no task table, no lock. With --tls the same
// runs over TLS (the server's certificate checked against CA_FILE and the
// host): each receive is an SSL_read of at most 4095 bytes. Exit status 0
// when the whole body arrived, 1 otherwise.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>

#include "TarnelHttpParser.h"
#include "parse_owners.h"
#include "winport.h"

namespace {

// The engine's sizes: a 4096-byte buffer of which each receive asks for at
// most 4095 bytes, and a header of at most 4095 bytes.
constexpr int kBufferSize = 4096;
constexpr int kChunkRead = kBufferSize - 1;
constexpr DWORD kTimeoutMs = 60000;

struct SocketCloser {
  void operator()(SOCKET* s) const {
    closesocket(*s);
    delete s;
  }
};
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

struct TlsFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// One connection's sends and receives: the socket's own, or over TLS.
struct Channel {
  std::function<int(const char*, int)> send;
  std::function<int(char*, int)> receive;
};

bool SendAll(const Channel& channel, const char* data, int left) {
  while (left > 0) {
    int sent = channel.send(data, left);
    if (sent <= 0) return false;
    data += sent;
    left -= sent;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* ca_file = nullptr;
  if (argc == 7 && strcmp(argv[1], "--tls") == 0) {
    ca_file = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 5) {
    fputs("usage: design_limit [--tls CA_FILE] HOST PORT PATH FILE\n", stderr);
    return 2;
  }
  const char* host = argv[1];
  const int port = atoi(argv[2]);
  const char* path = argv[3][0] == '/' ? argv[3] + 1 : argv[3];

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = inet_addr(host);
  SOCKET raw = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (raw == INVALID_SOCKET) return 1;
  std::unique_ptr<SOCKET, SocketCloser> sock(new SOCKET(raw));
  WpSetSocketTimeout(raw, SO_RCVTIMEO, kTimeoutMs);
  WpSetSocketTimeout(raw, SO_SNDTIMEO, kTimeoutMs);
  if (connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fprintf(stderr, "design_limit: cannot connect to %s:%d\n", host, port);
    return 1;
  }

  Channel channel{
      [raw](const char* data, int length) { return WpSocketSend(raw, data, length, 0); },
      [raw](char* data, int length) {
        return static_cast<int>(recv(raw, data, static_cast<size_t>(length), 0));
      }};
  std::unique_ptr<SSL_CTX, TlsFree> context;
  std::unique_ptr<SSL, TlsFree> ssl;
  if (ca_file != nullptr) {
    context.reset(SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_load_verify_locations(context.get(), ca_file, nullptr) != 1) return 1;
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    ssl.reset(SSL_new(context.get()));
    if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(raw)) != 1) return 1;
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host);
    if (SSL_connect(ssl.get()) != 1) {
      fprintf(stderr, "design_limit: TLS handshake with %s:%d failed\n", host, port);
      ERR_print_errors_fp(stderr);
      return 1;
    }
    SSL* tls = ssl.get();
    channel = {[tls](const char* data, int length) { return SSL_write(tls, data, length); },
               [tls](char* data, int length) { return SSL_read(tls, data, length); }};
  }

  TarnelHttpParser parser;
  std::unique_ptr<char, decltype(&free)> request(parser.GetReqHeader("GET", host, port, path),
                                                 &free);
  if (!request || !SendAll(channel, request.get(), static_cast<int>(strlen(request.get()))))
    return 1;

  // The header, one byte per receive, so that the body starts exactly after it.
  char head[kBufferSize] = {};
  for (int i = 0; i < kBufferSize - 1; ++i) {
    if (channel.receive(head + i, 1) <= 0) return 1;
    if (i >= 3 && memcmp(head + i - 3, "\r\n\r\n", 4) == 0) break;
  }
  tarnel_parser::RespPtr resp(TarnelHttpParser::AllocParseServerResp());
  if (!resp) return 1;
  TarnelHttpParser::ParseRespFromServer(head, resp.get());
  if (resp->status != 200 || resp->content_length <= 0) {
    fprintf(stderr, "design_limit: status %d, length %lld\n", resp->status,
            static_cast<long long>(resp->content_length));
    return 1;
  }
  const uint64_t total = static_cast<uint64_t>(resp->content_length);

  std::unique_ptr<FILE, FileCloser> file(fopen(argv[4], "wb"));
  if (!file) return 1;
  char chunk[kBufferSize] = {};
  uint64_t received = 0;
  while (received < total) {
    int want = total - received < static_cast<uint64_t>(kChunkRead)
                   ? static_cast<int>(total - received)
                   : kChunkRead;
    int n = channel.receive(chunk, want);
    if (n <= 0) break;
    if (fwrite(chunk, 1, static_cast<size_t>(n), file.get()) != static_cast<size_t>(n) ||
        fflush(file.get()) != 0) {
      break;
    }
    received += static_cast<uint64_t>(n);
  }
  if (received != total) {
    fprintf(stderr, "design_limit: %llu of %llu bytes\n", static_cast<unsigned long long>(received),
            static_cast<unsigned long long>(total));
    return 1;
  }
  return 0;
}
