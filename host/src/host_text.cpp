#include "host_text.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <unordered_map>

#include "language_rule.h"

namespace tarndown {

const char kMainUsage[] =
    "usage: tarndown COMMAND ...\n"
    "\n"
    "  get LINK... [-i FILE] [-o FILE | -d DIR] [-c] [--retries N] [--overwrite]\n"
    "      [--cacert FILE] [-q]\n"
    "                      download links (http, https, thunder, Flashget, qqdl, fs2you);\n"
    "                      tarndown get --help explains the options\n"
    "  list [--done]       the running downloads (and whether their partial files are\n"
    "                      still there), or the finished ones\n"
    "  remove LINK|NAME|PATH... [--delete]\n"
    "                      forget running downloads (--delete: and their partial files)\n"
    "  resume [--retries N] [-q]\n"
    "                      continue every running download whose partial file is there\n"
    "  probe LINK          the server's final answer: status, size, file name, link\n"
    "  link TEXT           the first link in a text, unwrapped, and its kivo form\n"
    "  zip IN OUT [--overwrite]\n"
    "                      compress a file into one zlib stream\n"
    "  unzip IN OUT [--gzip] [--overwrite]\n"
    "                      decompress a zlib (or, with --gzip, gzip) file\n"
    "\n"
    "Without -o or -d files go to ~/Tarndown/. The history (the task database files)\n"
    "is kept in $XDG_DATA_HOME/tarndown (~/.local/share/tarndown); --db-dir DIR with\n"
    "any command, or TARNDOWN_DB_DIR, keeps it in DIR instead.\n"
    "Exit codes: 0 done, 1 failed on the wire, 2 usage or bad link, 3 name or\n"
    "connection, 4 TLS, 5 HTTP status, 6 local file, 130 interrupted.\n";

const char kGetUsage[] =
    "usage: tarndown get LINK... [-i FILE] [-o FILE | -d DIR] [-c] [--retries N] [--overwrite]\n"
    "                            [--cacert FILE] [-x N] [--min-split-size SIZE] [--limit-rate "
    "RATE] [-q]\n"
    "  -i FILE        links one per line (- reads standard input; blank lines and # skipped)\n"
    "  -o FILE        save the one link there (- writes it to standard output; a folder\n"
    "                 saves inside it under the server's name)\n"
    "  -d DIR         save every link inside DIR, made when missing\n"
    "  --overwrite    replace existing files instead of picking \"name (1).ext\"\n"
    "  --cacert FILE  also trust the CA certificates in FILE (PEM) for this run\n"
    "  -c, --continue continue the partial file at the target: an earlier run's (checked\n"
    "                 against the server's version) or another tool's (by its size)\n"
    "  --retries N    continue a download cut off mid-body up to N times, after 1, 2,\n"
    "                 4 ... 30 s (default 5; 0: never)\n"
    "  -x, --split N  fetch each file over up to N connections (1 to 16, default 1) when\n"
    "                 its server sends ranges of it\n"
    "  --min-split-size SIZE  split off no range smaller than SIZE (K or M; default 1M)\n"
    "  --limit-rate RATE  download at most RATE bytes a second in all (K, M or G suffix)\n"
    "  -q, --quiet    print nothing but errors\n";

const char kResumeUsage[] =
    "usage: tarndown resume [--retries N] [--cacert FILE] [-q]\n"
    "  continues every download of the running table whose partial file is there\n";

namespace {

// Options, command names and file names in the usage texts stay as typed;
// the Chinese columns line up by display width (a Chinese character is two
// columns wide).
const TextEntry kCatalog[] = {
    // Usage and --help.
    {kMainUsage,
     "用法: tarndown 命令 ...\n"
     "\n"
     "  get 链接... [-i 文件] [-o 文件 | -d 目录] [-c] [--retries N] [--overwrite]\n"
     "      [--cacert 文件] [-q]\n"
     "                      下载链接 (http、https、thunder、Flashget、qqdl、fs2you);\n"
     "                      tarndown get --help 说明各个选项\n"
     "  list [--done]       正在进行的下载 (及其未完成的文件是否还在), 或已完成的下载\n"
     "  remove 链接|名称|路径... [--delete]\n"
     "                      删除正在进行的下载的记录 (--delete: 连同未完成的文件)\n"
     "  resume [--retries N] [-q]\n"
     "                      继续每个未完成文件还在的下载\n"
     "  probe 链接          服务器的最终应答: 状态、大小、文件名、链接\n"
     "  link 文本           文本中的第一个链接, 解包后的链接及其 kivo 形式\n"
     "  zip 输入 输出 [--overwrite]\n"
     "                      把一个文件压缩成一个 zlib 流\n"
     "  unzip 输入 输出 [--gzip] [--overwrite]\n"
     "                      解压一个 zlib (加 --gzip 时为 gzip) 文件\n"
     "\n"
     "不给 -o 或 -d 时文件保存到 ~/Tarndown/。下载记录 (任务数据库文件) 保存在\n"
     "$XDG_DATA_HOME/tarndown (~/.local/share/tarndown); 任何命令加 --db-dir 目录,\n"
     "或设置 TARNDOWN_DB_DIR, 则保存在该目录中。\n"
     "退出码: 0 完成, 1 传输中失败, 2 用法错误或链接无效, 3 域名或连接,\n"
     "4 TLS, 5 HTTP 状态, 6 本地文件, 130 被中断。\n"},
    {kGetUsage,
     "用法: tarndown get 链接... [-i 文件] [-o 文件 | -d 目录] [-c] [--retries N] [--overwrite]\n"
     "                           [--cacert 文件] [-x N] [--min-split-size 大小] [--limit-rate "
     "速率] [-q]\n"
     "  -i 文件        从文件读取链接, 每行一个 (- 读标准输入; 跳过空行和 # 开头的行)\n"
     "  -o 文件        把唯一的链接保存到该文件 (- 写到标准输出; 给出目录时\n"
     "                 以服务器给的文件名保存在该目录中)\n"
     "  -d 目录        把每个链接保存到该目录中, 目录不存在时创建\n"
     "  --overwrite    覆盖已有文件, 而不是另取 \"name (1).ext\"\n"
     "  --cacert 文件  本次运行另外信任该文件 (PEM) 中的 CA 证书\n"
     "  -c, --continue 继续目标处的未完成文件: 以前运行留下的 (与服务器上的版本核对)\n"
     "                 或其他工具留下的 (按其大小)\n"
     "  --retries N    下载在传输中断开时最多继续 N 次, 间隔 1、2、4 ... 30 秒\n"
     "                 (默认 5; 0: 不重试)\n"
     "  -x, --split N  服务器提供文件的范围时, 每个文件最多用 N 个连接下载 (1 到 16, 默认 1)\n"
     "  --min-split-size 大小  不拆出小于该大小的范围 (可加 K 或 M; 默认 1M)\n"
     "  --limit-rate 速率  所有下载合计每秒最多该速率的字节 (可加 K、M 或 G)\n"
     "  -q, --quiet    只显示错误\n"},
    {kResumeUsage,
     "用法: tarndown resume [--retries N] [--cacert 文件] [-q]\n"
     "  继续运行表中每个未完成文件还在的下载\n"},
    {"usage: tarndown list [--done]\n", "用法: tarndown list [--done]\n"},
    {"usage: tarndown probe LINK\n", "用法: tarndown probe 链接\n"},
    {"usage: tarndown link TEXT\n", "用法: tarndown link 文本\n"},
    {"usage: tarndown zip IN OUT [--overwrite]\n", "用法: tarndown zip 输入 输出 [--overwrite]\n"},
    {"usage: tarndown unzip IN OUT [--gzip] [--overwrite]\n",
     "用法: tarndown unzip 输入 输出 [--gzip] [--overwrite]\n"},
    {"tarndown: unknown command '%s'\n\n%s", "tarndown: 未知命令 '%s'\n\n%s"},
    {"usage: tarndown remove LINK|NAME|PATH... [--delete]\n",
     "用法: tarndown remove 链接|名称|路径... [--delete]\n"},
    {"tarndown: %s: --db-dir needs a folder\n\n%s", "tarndown: %s: --db-dir 需要一个目录\n\n%s"},

    // The history.
    {"tarndown: warning: history folder %s: %s; downloads are not recorded\n",
     "tarndown: 警告: 下载记录目录 %s: %s; 下载不会被记录\n"},
    {"the path is too long for its database files", "路径太长, 放不下数据库文件"},
    {"its database files cannot be written", "无法写入其中的数据库文件"},
    {"tarndown: warning: no home directory for the history; it stays in the current "
     "directory\n",
     "tarndown: 警告: 没有存放下载记录的主目录; 记录留在当前目录\n"},
    {"tarndown: list: unknown argument %s\n%s", "tarndown: list: 未知参数 %s\n%s"},
    {"partial file", "未完成的文件"},
    {"on disk", "在磁盘上"},
    {"missing", "不存在"},
    {"can continue", "可以继续"},
    {"tarndown: remove: unknown option %s\n%s", "tarndown: remove: 未知选项 %s\n%s"},
    {"tarndown: remove: nothing to remove\n%s", "tarndown: remove: 没有要删除的记录\n%s"},
    {"tarndown: remove: %s: the history could not be written\n",
     "tarndown: remove: %s: 无法写入下载记录\n"},
    {"removed %s (%s)\n", "已删除记录 %s (%s)\n"},
    {"deleted %s\n", "已删除文件 %s\n"},
    {"tarndown: remove: %s: %s\n", "tarndown: remove: %s: %s\n"},
    {"tarndown: remove: no running download matches %s\n",
     "tarndown: remove: 没有与 %s 相符的正在进行的下载\n"},

    // Usage errors.
    {"%s needs a value", "%s 需要一个值"},
    {"unknown option %s", "未知选项 %s"},
    {"no link given", "没有给出链接"},
    {"-o needs a file name", "-o 需要一个文件名"},
    {"-o and -d do not go together", "-o 和 -d 不能同时使用"},
    {"-o takes one link; use -d for several", "-o 只接受一个链接; 多个链接请用 -d"},
    {"IN and OUT are needed", "需要输入和输出两个文件"},
    {"only IN and OUT are taken", "只接受输入和输出两个文件"},

    // get.
    {"not a folder", "不是目录"},
    {"-o %s: the folder %s does not exist", "-o %s: 目录 %s 不存在"},
    {"not a link tarndown can download", "不是 tarndown 能下载的链接"},
    {"the download could not be started", "无法开始下载"},
    {"the save path is too long", "保存路径太长"},
    {"no default folder to save in (is HOME set?); -d DIR names one",
     "没有默认的保存目录 (是否设置了 HOME?); 可用 -d 目录 指定"},
    {"interrupted before it started", "开始之前被中断"},
    {"--retries takes a count from 0 to %d, not %s",
     "--retries 需要 0 到 %d 之间的次数, 而不是 %s"},
    {"nothing to resume\n", "没有可继续的下载\n"},
    {"takes no links (%s)", "不接受链接 (%s)"},
    {"continuing %s at %s of %s", "从 %s 的 %s 处继续 (共 %s)"},
    {"%s is complete already", "%s 已经完整"},
    {"continuing %s at %s of %s without a validator: the server's version cannot be checked",
     "从 %s 的 %s 处继续 (共 %s), 没有校验标识: 无法核对服务器上的版本"},
    {"the server sent the whole file; %s is replaced from byte 0",
     "服务器发送了整个文件; %s 从第 0 字节起被替换"},
    {"the file changed on the server; downloading %s again", "服务器上的文件已改变; 重新下载 %s"},
    {"%s cannot be checked against the server; downloading it again",
     "无法与服务器核对 %s; 重新下载"},
    {"%s; retrying in %d s (%d of %d)", "%s; %d 秒后重试 (第 %d 次, 共 %d 次)"},
    {"partial file kept at %s", "未完成的文件保留在 %s"},
    {"interrupted", "被中断"},
    {"the download ended before it was complete", "下载在完成之前结束"},
    {"tarndown: %s: %s; partial file kept at %s\n", "tarndown: %s: %s; 未完成的文件保留在 %s\n"},
    {"saved %s\n", "已保存 %s\n"},
    {"saved to standard output\n", "已写入标准输出\n"},
    {"standard output", "标准输出"},
    {"tarndown: %s: %s; %s cannot be rewound, so it is not continued\n",
     "tarndown: %s: %s; %s 无法回退, 因此不会继续下载\n"},
    {"refused %s: it is a symbolic link, and downloads never write through one",
     "拒绝写入 %s: 它是符号链接, 下载从不通过符号链接写入"},
    {"refused %s: it is not a regular file", "拒绝写入 %s: 它不是普通文件"},
    {"refused %s: it is one of the history's own files", "拒绝写入 %s: 它是下载记录自身的文件"},
    {"tarndown: waiting for servers that have not answered yet; Ctrl-C again quits at once\n",
     "tarndown: 正在等待尚未应答的服务器; 再按 Ctrl-C 立即退出\n"},

    // The running table and the plain lines.
    {"ETA", "剩余时间"},
    {"done", "完成"},
    {" received", " 已接收"},
    {"%zu/%zu files", "%zu/%zu 个文件"},
    {", %zu failed", ", %zu 个失败"},
    {"ETA %s", "剩余 %s"},
    {"%zu waiting", "%zu 个等待中"},
    {"%zu more not shown", "另有 %zu 个未显示"},

    // probe.
    {"tarndown: %s: not an http:// or https:// link\n",
     "tarndown: %s: 不是 http:// 或 https:// 链接\n"},
    {"other than 200, 301, 302 or 307", "200、301、302、307 以外"},
    {"status:     %s\n", "状态:     %s\n"},
    {"size:       %lld bytes\n", "大小:     %lld 字节\n"},
    {"file name:  %s\n", "文件名:   %s\n"},
    {"final link: %s\n", "最终链接: %s\n"},

    // link.
    {"tarndown: no link in the text\n", "tarndown: 文本中没有链接\n"},
    {"link:  %s\n", "链接:   %s\n"},
    {"plain: %s\n", "原链接: %s\n"},
    {"kivo:  %s\n", "kivo:   %s\n"},
    {"(does not decode)", "(无法解码)"},
    {"(none)", "(无)"},
    {"tarndown: %s: the wrapped link does not decode\n", "tarndown: %s: 无法解码这个包装的链接\n"},

    // zip and unzip.
    {"tarndown: %s exists; --overwrite replaces it\n",
     "tarndown: %s 已存在; 用 --overwrite 覆盖它\n"},
    {"nothing to compress", "没有可压缩的内容"},
    {"tarndown: cannot compress %s into %s: %s\n", "tarndown: 无法把 %s 压缩为 %s: %s\n"},
    {"not a complete zlib stream, or it decompresses to nothing",
     "不是完整的 zlib 流, 或解压后为空"},
    {"not a complete zlib or gzip stream, or it decompresses to nothing",
     "不是完整的 zlib 或 gzip 流, 或解压后为空"},
    {"tarndown: cannot decompress %s: %s\n", "tarndown: 无法解压 %s: %s\n"},
    {"%s: %llu bytes\n", "%s: %llu 字节\n"},
};

const std::unordered_map<std::string, const char*>& ChineseByEnglish() {
  static const auto* const map = [] {
    auto* built = new std::unordered_map<std::string, const char*>();
    for (const auto& entry : kCatalog) built->emplace(entry.english, entry.chinese);
    return built;
  }();
  return *map;
}

}  // namespace

const TextEntry* TextCatalog(size_t* count) {
  *count = sizeof kCatalog / sizeof kCatalog[0];
  return kCatalog;
}

bool SpeaksChinese() { return tarnel_language::SystemIsChinese(); }

const char* Tr(const char* english) {
  if (!SpeaksChinese()) return english;
  const auto& map = ChineseByEnglish();
  auto found = map.find(english);
  return found != map.end() ? found->second : english;
}

std::string Tr(const std::string& english) {
  if (!SpeaksChinese()) return english;
  const auto& map = ChineseByEnglish();
  auto found = map.find(english);
  return found != map.end() ? std::string(found->second) : english;
}

std::string Format(const char* english_format, ...) {
  const char* format = Tr(english_format);
  va_list args;
  va_start(args, english_format);
  va_list again;
  va_copy(again, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int length = vsnprintf(nullptr, 0, format, args);
  std::string out;
  if (length > 0) {
    out.resize(static_cast<size_t>(length) + 1);
    vsnprintf(&out[0], out.size(), format, again);
    out.resize(static_cast<size_t>(length));
  }
#pragma GCC diagnostic pop
  va_end(again);
  va_end(args);
  return out;
}

}  // namespace tarndown
