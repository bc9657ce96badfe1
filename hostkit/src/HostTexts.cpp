/*
 * Turns the engine's failure and continuation records into the sentences a host shows, in English
 * or Chinese. The English text doubles as the key: each function picks one by cause or start kind
 * and passes it with its arguments to the shared catalog, while kShared pairs the same texts with
 * their translations. A refused save path is taken out of the engine's own sentence first, so that
 * the path can be put into a translated one.
 */
#include "HostTexts.h"

#include "TextCatalog.h"
#include "shared_texts.h"

namespace hostkit {
namespace {

// The first text of an entry must stay identical to the one passed to Format or Tr below. Both
// texts need the same placeholders in the same order, because the arguments are passed by
// position.
const TextEntry kShared[] = {
    // Why a download failed.
    {"the download could not be started", "无法开始下载"},
    {"refused %s: it is a symbolic link, and downloads never write through one",
     "拒绝写入 %s: 它是符号链接, 下载从不通过符号链接写入"},
    {"refused %s: it is not a regular file", "拒绝写入 %s: 它不是普通文件"},
    {"refused %s: it is one of the history's own files", "拒绝写入 %s: 它是下载记录自身的文件"},
    {"partial file kept at %s", "未完成的文件保留在 %s"},
    // The start queue's notices.
    {"%s; retrying in %d s (%d of %d)", "%s; %d 秒后重试 (第 %d 次, 共 %d 次)"},
    {"continuing %s at %s of %s", "从 %s 的 %s 处继续 (共 %s)"},
    {"%s is complete already", "%s 已经完整"},
    {"continuing %s at %s of %s without a validator: the server's version cannot be checked",
     "从 %s 的 %s 处继续 (共 %s), 没有校验标识: 无法核对服务器上的版本"},
    {"the server sent the whole file; %s is replaced from byte 0",
     "服务器发送了整个文件; %s 从第 0 字节起被替换"},
    {"the file changed on the server; downloading %s again", "服务器上的文件已改变; 重新下载 %s"},
    {"%s cannot be checked against the server; downloading it again",
     "无法与服务器核对 %s; 重新下载"},
};

const TextCatalog& Texts() { return TextCatalog::Shared(); }

// The path in the engine's text of a save path it refused ("refused PATH:
// reason"), or "" when the text is cut.
std::string RefusedPath(const std::string& text) {
  // The path is what lies between the fixed head and a known ending: "refused /a/b: not a regular
  // file" has 32 characters, less 8 and 20, which leaves the 4 of "/a/b". Matching the ending from
  // the back keeps a path that itself contains ": " whole.
  const std::string head = "refused ";
  for (const char* reason : {": a symbolic link, never followed", ": not a regular file",
                             ": one of the history's own files"}) {
    const std::string tail = reason;
    if (text.size() > head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
        text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
      return text.substr(head.size(), text.size() - head.size() - tail.size());
  }
  return std::string();
}

// Why the engine refused a save path; "" for other causes.
std::string RefusalText(const TarnelFailure& why) {
  // An empty result here makes Failure fall back to the engine's own text, as it also does when
  // the path cannot be recovered or the detail is not one of the three below.
  if (why.cause != TARNEL_CAUSE_SAVE_PATH || why.detail >= 0) return std::string();
  const std::string path = RefusedPath(why.text);
  if (path.empty()) return std::string();
  switch (why.detail) {
    case TARNEL_SAVE_PATH_SYMBOLIC_LINK:
      return Texts().Format(
          "refused %s: it is a symbolic link, and downloads never write through one", path.c_str());
    case TARNEL_SAVE_PATH_NOT_REGULAR:
      return Texts().Format("refused %s: it is not a regular file", path.c_str());
    case TARNEL_SAVE_PATH_HISTORY_FILE:
      return Texts().Format("refused %s: it is one of the history's own files", path.c_str());
    default:
      return std::string();
  }
}

}  // namespace

// The count is in entries, not bytes. The array is static, so the pointer stays valid and the
// caller must not free it.
const TextEntry* SharedTextEntries(size_t* count) {
  *count = sizeof kShared / sizeof kShared[0];
  return kShared;
}

// A refusal wins over everything else. Otherwise the engine's text is used, or a general sentence
// when it is empty, and a time-out gets its prefix unless it has one: "no answer" becomes "timed
// out: no answer".
std::string HostTexts::Failure(const TarnelFailure& why) {
  std::string refusal = RefusalText(why);
  if (!refusal.empty()) return refusal;
  std::string text = why.text[0] != '\0' ? why.text : "the download could not be started";
  // A server that never answers (or never ends its head) timed out: said
  // first, as for every time-out.
  if (why.cause == TARNEL_CAUSE_TIMED_OUT && text.compare(0, 9, "timed out") != 0)
    text = "timed out: " + text;
  return Texts().Tr(text);
}

std::string HostTexts::Retrying(const std::string& why, int seconds, int attempt, int retries) {
  // With 5, 2 and 3 this ends in "retrying in 5 s (2 of 3)"; swapping the numbers would still
  // compile.
  return Texts().Format("%s; retrying in %d s (%d of %d)", why.c_str(), seconds, attempt, retries);
}

std::string HostTexts::Continued(const std::string& path, const TarnelContinueInfo& how,
                                 const std::string& from, const std::string& total,
                                 bool unverified_said) {
  switch (how.start) {
    case TARNEL_CONTINUE_APPENDED:
      return Texts().Format("continuing %s at %s of %s", path.c_str(), from.c_str(), total.c_str());
    case TARNEL_CONTINUE_UNVERIFIED:
      // The long warning about the missing validator is given only while unverified_said is false;
      // after that the plain wording for an appended file is enough.
      return unverified_said ? Texts().Format("continuing %s at %s of %s", path.c_str(),
                                              from.c_str(), total.c_str())
                             : Texts().Format(
                                   "continuing %s at %s of %s without a validator: "
                                   "the server's version cannot be checked",
                                   path.c_str(), from.c_str(), total.c_str());
    case TARNEL_CONTINUE_WHOLE:
      return Texts().Format("%s is complete already", path.c_str());
    case TARNEL_CONTINUE_REPLACED:
      return Texts().Format("the server sent the whole file; %s is replaced from byte 0",
                            path.c_str());
    case TARNEL_CONTINUE_CHANGED:
      return Texts().Format("the file changed on the server; downloading %s again", path.c_str());
    // Any start kind without a case of its own is reported as a fresh download.
    default:
      return Texts().Format("%s cannot be checked against the server; downloading it again",
                            path.c_str());
  }
}

std::string HostTexts::PartialKept(const std::string& path) {
  return Texts().Format("partial file kept at %s", path.c_str());
}

}  // namespace hostkit
