// HostTexts: what every host says alike of a download, in the user's
// language (see TextCatalog): why it failed, and the start queue's notices
// (a retry and its pause, how a continuation began).
//
// Thread safety: any thread may call these.
#ifndef TARNEL_HOSTKIT_HOST_TEXTS_H
#define TARNEL_HOSTKIT_HOST_TEXTS_H

#include <string>

#include "MultiTaskDown.h"

namespace hostkit {

class HostTexts {
 public:
  // Why a start was refused or a download ended, for people: a save path
  // the engine refused in the hosts' own words ("refused PATH: it is a
  // symbolic link, ..."), a time-out said as one ("timed out: ..."), the
  // engine's text otherwise, and "the download could not be started" when
  // the engine gave none.
  static std::string Failure(const TarnelFailure& why);
  // "WHY; retrying in N s (A of B)": retry number attempt of retries, after
  // a pause of seconds.
  static std::string Retrying(const std::string& why, int seconds, int attempt, int retries);
  // How a continuation of path began, with the partial file's size and the
  // whole length as the host writes sizes. A continuation without a
  // validator says so the first time only (unverified_said false).
  static std::string Continued(const std::string& path, const TarnelContinueInfo& how,
                               const std::string& from, const std::string& total,
                               bool unverified_said);
  // "partial file kept at PATH".
  static std::string PartialKept(const std::string& path);
};

}  // namespace hostkit

#endif  // TARNEL_HOSTKIT_HOST_TEXTS_H
