// TarnelCookieJar: the cookies of a run, shared by the downloads a host
// starts with it (TarnelRequestOptions::cookie_jar).
//
// Every answer of such a download (each redirect hop, each connection of a
// split download, a 401 among them) hands its Set-Cookie fields to the jar,
// and every later request of any download given the same jar carries the
// cookies that match it, by the rules of RFC 6265: domain and host-only,
// path, Secure (https only), Expires and Max-Age, a cookie replaced by its
// namesake and deleted by one that has expired. A cookie set for a public
// suffix ("co.uk"), as libpsl knows them, is refused. The jar holds at most
// 3000 cookies (50 of one domain); the least recently used go first.
//
// All calls are safe from any thread, while downloads run. A download keeps
// the jar it was started with until it ends, even after TarnelCookieJarFree.
#ifndef TARNEL_TARNELCOOKIEJAR_H
#define TARNEL_TARNELCOOKIEJAR_H

#include <stdint.h>

#include "tarnelreader_export.h"

struct TarnelCookieJar;  // opaque

// A new, empty jar, owned by the caller (TarnelCookieJarFree). Null when
// memory runs out.
TARNELREADER_API TarnelCookieJar* TarnelCookieJarCreate();
// Releases the caller's jar; null is ignored.
TARNELREADER_API void TarnelCookieJarFree(TarnelCookieJar* jar);
// Adds the cookies of the Netscape cookies.txt file at path, as browsers'
// export tools and curl write it ("#HttpOnly_" lines included, expiry 0 for
// a cookie of the session); lines that are no cookie, and cookies already
// expired, are passed over. 0 with *added (may be null) the cookies taken,
// or -1 with *error (may be null) the errno of a file that cannot be read
// (EFBIG past 64 MiB, EINVAL for a null argument).
TARNELREADER_API int TarnelCookieJarLoadFile(TarnelCookieJar* jar, const char* path, int32_t* added,
                                             int* error);
// Writes the jar's cookies that have not expired to path in the same
// format, the session's with expiry 0, replacing the file as a whole; the
// file is readable by the user alone (mode 0600): cookies are secrets.
// 0, or -1 with *error (may be null) the errno.
TARNELREADER_API int TarnelCookieJarSaveFile(TarnelCookieJar* jar, const char* path, int* error);
// The cookies the jar holds now; 0 for null.
TARNELREADER_API int32_t TarnelCookieJarCount(TarnelCookieJar* jar);

#endif  // TARNEL_TARNELCOOKIEJAR_H
