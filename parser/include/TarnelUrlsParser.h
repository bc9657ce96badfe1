// TarnelUrlsParser: plain links out of other download tools' link forms, and
// the system's own "kivo://" form out of web, download-tool and P2P links.
//
// The host constructs an empty instance and calls through it; the instance
// holds nothing. Every text result lives in one of three result buffers owned
// by the library and shared by all instances and threads: the copy buffer,
// the join buffer and the cut buffer. Each holds one result and is replaced
// by the next call that writes it, whichever operation makes that call, so a
// caller copies a result it needs past that point and never releases one.
// `strtok` and `dup_split_array` share one saved token position as well.
//
// Threads: replacing a buffer is locked, so concurrent calls never corrupt
// the library's own state, but a result can still be replaced under a caller
// that is reading it. Calls must therefore come from one thread at a time (or
// be serialised by the caller), and results copied before the next call.
//
// Link operations fail with a constant empty text owned by the library
// (never null, never released); a null result means an allocation failed.
#ifndef TARNEL_TARNELURLSPARSER_H
#define TARNEL_TARNELURLSPARSER_H

#include "tarnelparser_export.h"

#if defined(__GNUC__)
#define TARNEL_PRINTF_MEMBER(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TARNEL_PRINTF_MEMBER(fmt, args)
#endif

class TARNELPARSER_API TarnelUrlsParser {
 public:
  // The prefixes IsKnownProtocol looks for, compared without regard to case.
  // Any other int value is valid and matches nothing.
  enum protocol_sig : int {
    sig_thunder = 0,   // "thunder://"
    sig_flashget = 1,  // "Flashget://"
    sig_qqdl = 2,      // "qqdl://"
    sig_rayfile = 3,   // "fs2you://"
    sig_http = 4,      // "http://"
    sig_https = 5,     // "https://"
  };

  TarnelUrlsParser() = default;
  TarnelUrlsParser(const TarnelUrlsParser& other) = default;
  TarnelUrlsParser& operator=(const TarnelUrlsParser& other);  // returns *this

  // Link decoders. Each decoded payload is at most 4095 bytes; a longer one is
  // cut there (a wrapped link then fails its marker check).
  // "thunder://" + base64("AA" link "ZZ") → link, in the cut buffer.
  const char* DupThunderLink(char* link);
  // "Flashget://" + base64("[FLASHGET]" link "[FLASHGET]") → link, in the cut
  // buffer. The payload ends at its first "&", which is overwritten with a
  // zero byte in the caller's text.
  const char* DupFlashgetLink(char* link);
  // "qqdl://" + base64(link) → link, in the copy buffer.
  const char* DupQqdlLink(char* link);
  // "fs2you://" + base64(rest "|" ...) → "http://" rest, in the join buffer.
  const char* DupRayfileLink(char* link);

  // The first link of a known scheme in text, cut at the first closing mark
  // that its surroundings call for. Lowercases text in place. The result is in
  // the cut buffer, or in the copy buffer when the link runs to the end.
  const char* dup_protocol_link(char* text);
  // True when text begins with the member's prefix, case ignored.
  bool IsKnownProtocol(char* text, protocol_sig sig);
  // Lowercases text in place; returns the position of the first scheme of the
  // known-scheme list found in it, trying the schemes in list order, or -1.
  int first_protocol_of_pos(char* text);
  // ch when it is an apostrophe, quotation mark, "(" or ","; otherwise -1.
  int first_prefix_of_chr(char ch);

  // Decodes len characters of base64 from src into dst and zero-terminates
  // it; returns the bytes written. Stops at the end of the text, at a "=" or at
  // any character outside the alphabet; CR and LF between groups are skipped.
  // REQUIRES: dst has room for 3 bytes per 4 characters, plus one.
  int un_base64(unsigned char* dst, const unsigned char* src, int len);
  bool isbase64(char ch);  // ch is a character of the base64 alphabet
  char value(char ch);     // ch's place in the base64 alphabet, or -1

  // String routines. Results in a buffer are null when allocation fails.
  const char* strdup(const char* s);                      // copy buffer
  const char* add_str_dup(const char* a, const char* b);  // a b, join buffer
  // The first n characters of s in the cut buffer (n is limited to the length
  // of s); when n is 0, the whole of s in the copy buffer.
  const char* dup_sub_str(const char* s, unsigned long n);
  // Field number index (from 0) of a copy of text split at delim, pointing
  // into the copy buffer; null when text has fewer fields. Leading delimiters
  // are skipped, adjacent ones make empty fields. Sets the token position.
  const char* dup_split_array(char* text, int index, int delim);
  int strchr(char* s, int ch);  // index of the first ch in s, or -1
  // 0 when n is 0; otherwise compares up to n characters with A-Z mapped to
  // a-z and returns the difference at the first mismatch, or 0.
  int strnicmp(const char* a, const char* b, unsigned long n);
  // printf into buf, at most size bytes with the terminating zero. Returns the
  // characters written, or -1 when the text had to be cut to size - 1.
  int snprintf(char* buf, unsigned int size, const char* format, ...) TARNEL_PRINTF_MEMBER(4, 5);
  // The next token of s (null: continue at the saved position, which
  // dup_split_array also sets), cut at the next delimiter by writing a zero
  // byte into the text; null when nothing is left.
  char* strtok(char* s, const char* delimiters);
  bool isdigit(int ch);         // ASCII 0-9 only
  bool isalpha(int ch);         // ASCII a-z, A-Z only
  bool isalnum(int ch);         // either of the above
  void to_lower_case(char* s);  // A-Z to a-z, in place

  // The kivo link of link: the argument itself for "kivo", "kivo" + the rest
  // for "bubu" (join buffer), "kivo://download?xs=" + link for web and
  // download-tool schemes (join buffer), "kivo://download?xt=...&fs=...&dn=..."
  // for ed2k-style and magnet links (copy buffer); else the failure value.
  // link may itself be an earlier result of this class. Writes the cut buffer
  // (the scheme word), except when a "kivo" link lives there itself.
  const char* dup_to_kivo_link(char* link);
  // text without leading and trailing space, tab, CR and LF: in the cut
  // buffer, or in the copy buffer when text is empty.
  const char* skip_white_space(char* text);
  // The first place in text where name occurs, case ignored, or the failure
  // value. The result points into text.
  char* get_param(char* text, char* name);
  // The value after the first occurrence of name and one separator character
  // that begins with kind (case ignored), or the failure value. Points into
  // text; writes the cut buffer (the copy buffer when kind is empty).
  char* get_hash(char* text, char* name, char* kind);
};

#undef TARNEL_PRINTF_MEMBER

#endif  // TARNEL_TARNELURLSPARSER_H
