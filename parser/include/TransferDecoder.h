// TransferDecoder: undoes the transfer codings of an HTTP response body
// (RFC 9112 section 7) as its Transfer-Encoding field lists them, so that
// what comes out is the content the server stores, as a file holds it.
//
// Codings undone: chunked (RFC 9112 section 7.1, through ChunkedDecoder),
// gzip and its alias x-gzip (RFC 1952; members one after another count as
// one stream), deflate (a zlib stream, RFC 1950), and identity, which
// changes nothing. Content-Encoding is not a transfer coding: it belongs to
// the stored file and is never looked at here.
//
// The engine makes one decoder per response body whose Transfer-Encoding
// it accepts (Init) and feeds it every piece of received bytes as it
// arrives; the decoded bytes go to a sink the caller gives. One object per
// body, used by one thread at a time; distinct objects share nothing.
//
// What Init accepts: a comma-separated list of codings (RFC 9110 section
// 5.6.1; empty elements are skipped), each a token named without regard to
// case, optionally followed by ";" parameters, which are skipped (quoted
// strings included). Refused, with a text that says why: a coding not named
// above, a list element that is not a token (with parameters), chunked
// anywhere but last (RFC 9112 section 6.1: it is applied once, last), and
// more than one gzip or deflate coding: stacked ones would let a few bytes
// of the wire stand for gigabytes in one call, and no server stacks them.
//
// A body that ends with its last chunk is whole once that chunk and its
// trailer section came and every gzip or deflate stream inside ended with
// its check value; a body without chunked ends where the connection ends,
// and is whole when every stream inside had ended there (Finish). Bytes
// after a deflate stream, or after a gzip member that do not begin another
// member, make the body damaged.
#ifndef TARNEL_TRANSFERDECODER_H
#define TARNEL_TRANSFERDECODER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tarnelparser_export.h"

class TARNELPARSER_API TransferDecoder {
 public:
  enum class Result {
    kMore,       // the body goes on
    kDone,       // the body is whole (see above)
    kBadChunks,  // the chunked framing is malformed
    kBadCoding,  // a gzip or deflate stream is damaged or ended wrongly (see error())
    kStopped,    // the sink refused bytes
  };

  // Takes length decoded bytes; false stops the decoding (kStopped).
  using Sink = std::function<bool(const char* data, size_t length)>;

  TransferDecoder();
  ~TransferDecoder();
  TransferDecoder(const TransferDecoder&) = delete;
  TransferDecoder& operator=(const TransferDecoder&) = delete;

  // Reads a Transfer-Encoding field value (the values of several lines
  // joined with ", "). True when this decoder undoes it; false otherwise,
  // error() then naming the coding refused and why. Called once, before
  // any Feed.
  bool Init(const std::string& transfer_encoding);

  // The list ends with chunked: the body ends with its last chunk.
  bool chunked() const;
  // A gzip or deflate coding is among them: the body's bytes are not the
  // content's, and its length tells nothing of the content's.
  bool compressed() const;

  // Decodes the length bytes at data, which continue the bytes of earlier
  // calls, and hands the content to sink in pieces as it comes out (data
  // may be changed in place). kMore while the body goes on; kDone once a
  // chunked body is whole (bytes after its end are not looked at); an
  // error, or kStopped when sink returned false. After any result but
  // kMore, later calls return it again and hand out nothing. data may be
  // null when length is 0.
  Result Feed(char* data, size_t length, const Sink& sink);

  // The connection ended after the bytes fed so far. For a body without
  // chunked: kDone when every gzip or deflate stream had ended, else kMore
  // (it was cut off). A chunked body is never whole here: kMore unless
  // Feed had said kDone. An earlier error is returned again.
  Result Finish();

  // Why Init refused the list, or why a stream was found damaged; empty
  // otherwise.
  const std::string& error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

#endif  // TARNEL_TRANSFERDECODER_H
