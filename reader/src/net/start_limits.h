// Internal: what a host's request options change in the connections a start
// makes on its own thread (MultiTaskDown::TarnelFileReaderWithOptions).
#ifndef TARNEL_READER_START_LIMITS_H
#define TARNEL_READER_START_LIMITS_H

#include "winport.h"

namespace tarnel_reader {

// The connect time-out (the TLS handshake included) of connections made on
// this thread: the scope's while one lives, else GetNetTimeout().
DWORD ConnectTimeoutMs();
// TLS connections made on this thread skip the certificate's verification
// while a scope with insecure lives.
bool TlsUnverified();

class StartLimitsScope {
 public:
  // connect_ms 0 keeps the engine's time-out.
  StartLimitsScope(DWORD connect_ms, bool insecure);
  ~StartLimitsScope();
  StartLimitsScope(const StartLimitsScope&) = delete;
  StartLimitsScope& operator=(const StartLimitsScope&) = delete;

 private:
  DWORD previous_ms_;
  bool previous_insecure_;
};

}  // namespace tarnel_reader

#endif  // TARNEL_READER_START_LIMITS_H
