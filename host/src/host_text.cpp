/*
 * Pairs the command-line program's English texts with Chinese ones and gives the rest of the
 * program the functions that look them up. The English text is itself the key: a caller passes it
 * to Tr or Format, both go through Catalog(), and the table in the unnamed namespace supplies the
 * Chinese. The long help texts are named arrays because each serves twice, as the text a command
 * shows and as a key in that table. The catalog is built on the first call and then kept for the
 * whole run, so callers need no setup step and no particular order.
 */
#include "host_text.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "TextCatalog.h"

namespace tarndown {

// The table uses this array itself as a key, so an edit here changes the key along with it, but
// the Chinese text beside it has to be edited by hand. Descriptions start in column 22: "  list
// [--done]" fills 15 columns and takes 7 spaces, while "  get LINK... [options]" fills 23 and so
// puts its description on the next line. The exit codes are listed in full only here and in its
// translation; the other help texts send the reader to this one. A const array at namespace scope
// stays private to its file unless an earlier declaration makes it extern.
const char kMainUsage[] =
    "usage: tarndown COMMAND ...\n"
    "\n"
    "  get LINK... [options]\n"
    "                      download links (http, https, thunder, Flashget, qqdl, fs2you);\n"
    "                      get --help explains the options; \"tarndown LINK...\"\n"
    "                      is the same\n"
    "  list [--done]       the running downloads (and whether their partial files are\n"
    "                      still there), or the finished ones\n"
    "  remove LINK|NAME|PATH... [--delete]\n"
    "                      forget running downloads (--delete: and their partial files)\n"
    "  resume [--retries N | -t N] [-j N] [-x N] [--max-time S] [--cacert FILE]\n"
    "         [-v] [-q]    continue every running download whose partial file is there\n"
    "  probe LINK [--cacert FILE]\n"
    "                      the server's final answer: status, size, file name, link\n"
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
    "connection, 4 TLS, 5 HTTP status, 6 local file, 7 proxy, 8 proxy login,\n"
    "9 login refused, 130 interrupted. A 504 that\n"
    "outlasts the retries, and --max-time, exit 1.\n"
    "tarndown COMMAND --help explains each command.\n";

// Limits and defaults such as 5 retries, 60 seconds and 1 to 16 connections are typed into the
// text, whereas error rows such as "--retries takes a count from 0 to %d" receive theirs as
// arguments. A changed limit therefore needs an edit here and in the Chinese text. -t counts tries
// and --retries counts the tries after the first, so -t 6 equals the default of 5 retries and -t 1
// means none. Descriptions start in column 17: "  -c, --continue " fills it exactly, and a longer
// option moves its description to the next line.
const char kGetUsage[] =
    "usage: tarndown get LINK... [-i FILE] [-o FILE | -d DIR | -O] [-c] [--retries N]\n"
    "                [-j N] [--max-time S] [-nc | --overwrite] [--cacert FILE]\n"
    "                [-x N] [--min-split-size SIZE] [--limit-rate RATE]\n"
    "                [--max-download-limit RATE] [--proxy URL] [--proxy-user U:P]\n"
    "                [--noproxy LIST] [-u USER[:PASS]] [--netrc-file FILE | --no-netrc]\n"
    "                [--auth-no-challenge] [-v] [-q]\n"
    "       tarndown LINK... [options]   (the same: get is the default command)\n"
    "  -i, --input-file FILE\n"
    "                 links one per line (- reads standard input; blank lines and #\n"
    "                 lines skipped)\n"
    "  -o, --output FILE\n"
    "                 save the one link there, replacing a file of that name once\n"
    "                 the server's answer is good (- writes it to standard output;\n"
    "                 a folder saves inside it under the server's name)\n"
    "  -d DIR         save every link inside DIR, made when missing\n"
    "  -P, --directory-prefix DIR\n"
    "                 the same as -d\n"
    "  -O, --remote-name\n"
    "                 save in the current folder under the link's (or server's) name\n"
    "  --overwrite    in a folder, replace existing files instead of picking\n"
    "                 \"name (1).ext\"\n"
    "  -nc, --no-clobber\n"
    "                 do not download a link whose file is there already\n"
    "  -c, --continue continue the partial file at the target: an earlier run's\n"
    "                 (checked against the server's version) or another tool's (by\n"
    "                 its size)\n"
    "  -C, --continue-at -\n"
    "                 the same as -c (only - is taken)\n"
    "  --retries N    try again up to N times (default 5; 0: never) when a download\n"
    "                 is cut off mid-body, the server answers 408, 429, 500, 502,\n"
    "                 503 or 504, or it drops a start before its answer; after\n"
    "                 Retry-After's seconds (at most 60), else after 1, 2, 4 ... 30 s\n"
    "  -t, --tries N  N tries in all: --retries N-1 (0 or inf: 1000 retries)\n"
    "  -j, --max-concurrent-downloads N\n"
    "                 download at most N links at once; the others wait their turn\n"
    "  --max-time S   stop the run after S seconds, as Ctrl-C does (exit code 1)\n"
    "  -L, --location accepted: redirects are always followed\n"
    "  --cacert FILE  also trust the CA certificates in FILE (PEM) for this run\n"
    "  -A, -U, --user-agent TEXT\n"
    "                 send TEXT as the User-Agent\n"
    "  -H, --header \"Name: value\"\n"
    "                 replace the request's field of that name, else add it\n"
    "                 (repeatable; Host, Range, Content-Length, Transfer-Encoding and\n"
    "                 Connection refused); Cookie and Authorization never leave the\n"
    "                 link's origin\n"
    "  --referer URL, --no-referer\n"
    "                 send URL as the Referer, or none\n"
    "  -b, --cookie \"name=value; ...\"\n"
    "                 send these cookies to each link's origin (as -H \"Cookie: ...\")\n"
    "  -b, --cookie FILE, --load-cookies FILE\n"
    "                 start with the cookies of FILE (Netscape cookies.txt, as\n"
    "                 browsers export it and curl writes it; repeatable)\n"
    "  --cookie-jar, --save-cookies FILE\n"
    "                 write the run's cookies to FILE at its end (only you may read\n"
    "                 it); within a run, a cookie any answer sets is always sent\n"
    "                 with the later requests it matches\n"
    "  -T, --timeout S\n"
    "                 give up a connect, an answer or a silent download after S\n"
    "                 seconds (default 60)\n"
    "  --connect-timeout S\n"
    "                 the same for connects and TLS handshakes alone\n"
    "  -k, --insecure, --no-check-certificate\n"
    "                 take any TLS certificate (with a warning)\n"
    "  -x, --split N  fetch each file over up to N connections (1 to 16, default 1)\n"
    "                 when its server sends ranges of it\n"
    "  --min-split-size SIZE\n"
    "                 split off no range smaller than SIZE (K or M; default 1M)\n"
    "  --limit-rate, --max-overall-download-limit RATE\n"
    "                 download at most RATE bytes a second in all (K, M or G suffix)\n"
    "  --max-download-limit RATE\n"
    "                 download each file at most RATE bytes a second, all its\n"
    "                 connections together (beside --limit-rate)\n"
    "  -q, --quiet, -s, --silent\n"
    "                 no progress and no notices; errors and \"saved\" lines still\n"
    "  --proxy, --all-proxy URL\n"
    "                 go through the proxy URL (http://, https://, socks5://,\n"
    "                 socks5h://; user:pass@ allowed) on every connection, never\n"
    "                 direct when it fails; '' turns off the environment's\n"
    "                 (http_proxy, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY)\n"
    "  --proxy-user USER:PASS\n"
    "                 the proxy's credentials when URL has none\n"
    "  --noproxy LIST hosts reached directly (names and their subdomains, *,\n"
    "                 addresses, CIDR ranges), instead of no_proxy / NO_PROXY\n"
    "  -u, --user USER[:PASSWORD]\n"
    "                 log in as USER when the link's own server asks (Basic or\n"
    "                 Digest); never sent to another origin. The same:\n"
    "                 --http-user USER with --http-password PASSWORD\n"
    "  --auth-no-challenge\n"
    "                 send that login (as Basic) with the first request, unasked\n"
    "  --netrc-file FILE, --no-netrc\n"
    "                 read the logins of servers nothing else gives one for from\n"
    "                 FILE instead of ~/.netrc, or from no file\n"
    "  -v, --verbose  show each request and answer head on standard error, the\n"
    "                 values of Authorization and Cookie fields and any password in\n"
    "                 a link as ***\n"
    "  --db-dir DIR   keep the history in DIR (any command takes it)\n"
    "A long option takes its value after = too (--retries=3). Progress goes to\n"
    "standard error, one \"saved PATH\" line per file to standard output.\n"
    "Exit codes: tarndown --help lists them.\n";

// The text sorts options into three groups, and a new option has to join the right one: those
// remembered from the first start, those that count for this run as they do for get, and those
// that override the remembered value and are kept for the next continuation. Cookie and
// Authorization are excepted in both the first and the third group, so the two passages must
// agree. The -x default differs from get's: there it is 1, here it is the number the download was
// started with. The exit code 6 under --link is spelled out here, so renumbering the codes touches
// this text too.
const char kResumeUsage[] =
    "usage: tarndown resume [--retries N | -t N] [-j N] [--max-time S]\n"
    "                       [-x N] [--min-split-size SIZE] [--cacert FILE] [-v] [-q]\n"
    "                       [-T S] [--connect-timeout S] [-A AGENT] [-H FIELD]...\n"
    "                       [--referer URL | --no-referer] [-k] [--link NEW_LINK PATH]\n"
    "  continues every download of the running table whose partial file is there,\n"
    "  with the options it was started with (-k, -H fields but Cookie and\n"
    "  Authorization, -A, --referer, time-outs, its rate limit, --cacert); a file\n"
    "  fetched over several connections continues its missing ranges over up to N\n"
    "  connections (-x, --split; default: as many as it was started with)\n"
    "  --retries N, -t N, -j N, --max-time S, --min-split-size SIZE, --cacert FILE,\n"
    "  -b, --load-cookies, --cookie-jar, -u, --http-user, --http-password,\n"
    "  --auth-no-challenge, --netrc-file, --no-netrc, -v, -q: as for get (logins\n"
    "  are never stored: give them again)\n"
    "  -T, --connect-timeout, -A, -H, --referer, --no-referer, -k: as for get, over\n"
    "  what the download was started with (a -H field replaces one of its name),\n"
    "  and kept for its next continuation (but Cookie and Authorization)\n"
    "  --link NEW_LINK PATH: continues only the partial file at PATH, from a new\n"
    "  link (an expired link's fresh one), when it serves the same file: the same\n"
    "  size, ETag and Last-Modified as recorded; else the file is left as it is\n"
    "  (exit 6)\n"
    "Exit codes: tarndown --help lists them.\n";

// The first line of this text is also a table row of its own, a short usage message with its own
// translation. The two are separate keys although one begins with the other, so a key has to be
// the complete string, down to the final newline. When the synopsis changes, the short row and
// both Chinese texts must change with it, as must the place that passes the short text. The
// remove, zip and unzip texts have the same kind of twin.
const char kListHelp[] =
    "usage: tarndown list [--done]\n"
    "  the running downloads: each file's name, its folder, how much of it is on disk\n"
    "  and whether get -c or resume can continue it\n"
    "  --done         the finished downloads instead, from the history\n"
    "Exit codes: tarndown --help lists them.\n";

// Two kinds of removal are kept apart here: forgetting the record, which is the default, and
// deleting the partial file, which needs --delete. The messages follow the same split, "removed %s
// (%s)" for the record and "deleted %s" for the file. Chinese uses one verb for both, so its rows
// add the noun, record or file, to keep the difference visible. A name shared by several files is
// described as removing nothing unless --all is given: with two files called a.zip, the name alone
// lists both and leaves both records.
const char kRemoveHelp[] =
    "usage: tarndown remove LINK|NAME|PATH... [-d DIR] [--delete] [--all]\n"
    "  forgets the running downloads each argument names: a save path (relative\n"
    "  to the current folder, or absolute), a link, or a saved file's whole name;\n"
    "  prints each row removed. A name that several files have removes none of\n"
    "  them: they are listed\n"
    "  -d DIR         only the rows whose file is in the folder DIR\n"
    "  --delete       delete their partial files too\n"
    "  --all          every download the argument names, however many\n"
    "Exit codes: tarndown --help lists them.\n";

// The four items named here, status, size, file name and final link, match the four output rows of
// the table and their order. Those rows pad their labels so that the values line up: in English
// "status:" takes 5 spaces and "final link:" takes 1, which puts both values in column 12. In
// Chinese the values start in column 10, since the longest label is four characters, or 8 columns,
// plus a colon and a space. A new or longer label means padding the other rows of its language
// again. The short usage row for this command leaves the options out.
const char kProbeHelp[] =
    "usage: tarndown probe LINK [--cacert FILE] [--proxy URL] [--proxy-user U:P]\n"
    "                [--noproxy LIST]\n"
    "  asks the server for LINK, following redirects, and prints its final answer:\n"
    "  status, size, the file name it offers and the final link; nothing is saved\n"
    "  --cacert FILE  also trust the CA certificates in FILE (PEM)\n"
    "  --proxy, --proxy-user, --noproxy: as for get\n"
    "Exit codes: tarndown --help lists them.\n";

// The help quotes the command's real output, so its labels and the two placeholders in brackets
// must stay equal to the separate table rows for them, in both languages. The English "(does not
// decode)" is broken over two lines here, so searching for the whole phrase finds the row but not
// this text. The output rows line up by display width: "plain: " and "link:  " both put the value
// in column 7, and the Chinese labels put it in column 8, because the three-character label alone
// is 6 columns wide.
const char kLinkHelp[] =
    "usage: tarndown link TEXT\n"
    "  finds the first link in TEXT and prints three lines:\n"
    "    link:   the link as it stands in TEXT\n"
    "    plain:  the http:// or https:// link it carries, unwrapped from\n"
    "            thunder://, Flashget://, qqdl:// or fs2you:// (\"(does not\n"
    "            decode)\" when it cannot)\n"
    "    kivo:   the same link in the kivo:// form (\"(none)\" when it has none)\n"
    "Exit codes: tarndown --help lists them.\n";

// IN and OUT are placeholders, not words to type, so the Chinese help replaces them with its own
// words, while zip, zlib and --overwrite stay as they are. The error rows about missing or surplus
// arguments name the same two words and should keep to them in each language. The first line also
// stands alone as a short usage row and has to be changed together with this text. An input with
// nothing in it has a message of its own in the table, "nothing to compress", which the help does
// not mention.
const char kZipHelp[] =
    "usage: tarndown zip IN OUT [--overwrite]\n"
    "  compresses the file IN into OUT as one zlib stream\n"
    "  --overwrite    replace OUT when it exists\n"
    "Exit codes: tarndown --help lists them.\n";

// The table holds two failure reasons for this command, one naming a zlib stream and one naming
// zlib or gzip, and both also cover input that decompresses to nothing. They are separate keys
// with separate translations, so rewording one leaves the other as it was. Like the other help
// texts, this one contains no percent sign. One added later would have to be doubled wherever the
// text is used as a printf format, but not where it is passed as the argument of a %s.
const char kUnzipHelp[] =
    "usage: tarndown unzip IN OUT [--gzip] [--overwrite]\n"
    "  decompresses the zlib stream in IN into OUT\n"
    "  --gzip         IN is gzip instead\n"
    "  --overwrite    replace OUT when it exists\n"
    "Exit codes: tarndown --help lists them.\n";

namespace {

// Options, command names and file names in the usage texts stay as typed;
// the Chinese columns line up by display width (a Chinese character is two
// columns wide).
const hostkit::TextEntry kCatalog[] = {
    // Usage and --help.
    {kMainUsage,
     "用法: tarndown 命令 ...\n"
     "\n"
     "  get 链接... [选项]\n"
     "                      下载链接 (http、https、thunder、Flashget、qqdl、fs2you);\n"
     "                      tarndown get --help 说明各个选项; \"tarndown 链接...\"\n"
     "                      与之相同\n"
     "  list [--done]       正在进行的下载 (及其未完成的文件是否还在), 或已完成的下载\n"
     "  remove 链接|名称|路径... [--delete]\n"
     "                      删除正在进行的下载的记录 (--delete: 连同未完成的文件)\n"
     "  resume [--retries N | -t N] [-j N] [-x N] [--max-time 秒] [--cacert 文件]\n"
     "         [-v] [-q]    继续每个未完成文件还在的下载\n"
     "  probe 链接 [--cacert 文件]\n"
     "                      服务器的最终应答: 状态、大小、文件名、链接\n"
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
     "4 TLS, 5 HTTP 状态, 6 本地文件, 7 代理, 8 代理登录, 9 登录被拒绝,\n"
     "130 被中断。重试用尽的 504 和 --max-time\n"
     "退出码为 1。命令 --help 说明各个命令。\n"},
    {kGetUsage,
     "用法: tarndown get 链接... [-i 文件] [-o 文件 | -d 目录 | -O] [-c] [--retries N]\n"
     "                [-j N] [--max-time 秒] [-nc | --overwrite] [--cacert 文件]\n"
     "                [-x N] [--min-split-size 大小] [--limit-rate 速率]\n"
     "                [--proxy 链接] [--proxy-user 用户:密码] [--noproxy 列表]\n"
     "                [-u 用户[:密码]] [--netrc-file 文件 | --no-netrc]\n"
     "                [--auth-no-challenge] [-v] [-q]\n"
     "      tarndown 链接... [选项]   (相同: get 是默认命令)\n"
     "  -i, --input-file 文件\n"
     "                 从文件读取链接, 每行一个 (- 读标准输入; 跳过空行和 # 开头的行)\n"
     "  -o, --output 文件\n"
     "                 把唯一的链接保存到该文件, 服务器应答正常后替换同名文件\n"
     "                 (- 写到标准输出; 给出目录时以服务器给的文件名保存在该目录中)\n"
     "  -d 目录        把每个链接保存到该目录中, 目录不存在时创建\n"
     "  -P, --directory-prefix 目录\n"
     "                 与 -d 相同\n"
     "  -O, --remote-name\n"
     "                 以链接 (或服务器) 给的文件名保存在当前目录中\n"
     "  --overwrite    在目录中覆盖已有文件, 而不是另取 \"name (1).ext\"\n"
     "  -nc, --no-clobber\n"
     "                 文件已存在的链接不下载\n"
     "  -c, --continue 继续目标处的未完成文件: 以前运行留下的 (与服务器上的版本核对)\n"
     "                 或其他工具留下的 (按其大小)\n"
     "  -C, --continue-at -\n"
     "                 与 -c 相同 (只接受 -)\n"
     "  --retries N    下载在传输中断开, 服务器应答 408、429、500、502、503、504,\n"
     "                 或服务器在应答之前断开时最多重试 N 次 (默认 5; 0: 不重试);\n"
     "                 等待 Retry-After 的秒数 (最多 60), 否则 1、2、4 ... 30 秒\n"
     "  -t, --tries N  共尝试 N 次: 即 --retries N-1 (0 或 inf: 重试 1000 次)\n"
     "  -j, --max-concurrent-downloads N\n"
     "                 同时最多下载 N 个链接; 其余的排队等待\n"
     "  --max-time 秒  运行该秒数后停止, 与 Ctrl-C 相同 (退出码 1)\n"
     "  -L, --location 接受: 总是跟随重定向\n"
     "  --cacert 文件  本次运行另外信任该文件 (PEM) 中的 CA 证书\n"
     "  -A, -U, --user-agent 文本\n"
     "                 以该文本作为 User-Agent\n"
     "  -H, --header \"名称: 值\"\n"
     "                 替换请求中同名的字段, 没有时添加 (可重复; 拒绝 Host、Range、\n"
     "                 Content-Length、Transfer-Encoding 和 Connection); Cookie 和\n"
     "                 Authorization 不会发往链接以外的源\n"
     "  --referer 链接, --no-referer\n"
     "                 以该链接作为 Referer, 或不发送\n"
     "  -b, --cookie \"名称=值; ...\"\n"
     "                 把这些 cookie 发往每个链接的源 (与 -H \"Cookie: ...\" 相同)\n"
     "  -b, --cookie 文件, --load-cookies 文件\n"
     "                 以该文件中的 cookie 开始 (Netscape cookies.txt, 即浏览器导出\n"
     "                 和 curl 写出的格式; 可重复)\n"
     "  --cookie-jar, --save-cookies 文件\n"
     "                 运行结束时把本次运行的 cookie 写入该文件 (只有你能读); 在一次\n"
     "                 运行中, 任何应答设置的 cookie 总会随之后与之相符的请求发送\n"
     "  -T, --timeout 秒\n"
     "                 连接、应答或无数据的下载超过该秒数后放弃 (默认 60)\n"
     "  --connect-timeout 秒\n"
     "                 同上, 只用于连接和 TLS 握手\n"
     "  -k, --insecure, --no-check-certificate\n"
     "                 接受任何 TLS 证书 (并给出警告)\n"
     "  -x, --split N  服务器提供文件的范围时, 每个文件最多用 N 个连接下载\n"
     "                 (1 到 16, 默认 1)\n"
     "  --min-split-size 大小\n"
     "                 不拆出小于该大小的范围 (可加 K 或 M; 默认 1M)\n"
     "  --limit-rate, --max-overall-download-limit 速率\n"
     "                 所有下载合计每秒最多该速率的字节 (可加 K、M 或 G)\n"
     "  --max-download-limit 速率\n"
     "                 每个文件 (其所有连接合计) 每秒最多该速率的字节\n"
     "                 (与 --limit-rate 并存)\n"
     "  -q, --quiet, -s, --silent\n"
     "                 不显示进度和提示; 仍显示错误和 \"已保存\" 行\n"
     "  --proxy, --all-proxy 链接\n"
     "                 每个连接都经过该代理 (http://、https://、socks5://、\n"
     "                 socks5h://; 可带 user:pass@), 代理失败时绝不直接连接;\n"
     "                 '' 关闭环境变量中的代理 (http_proxy、https_proxy、\n"
     "                 HTTPS_PROXY、all_proxy、ALL_PROXY)\n"
     "  --proxy-user 用户:密码\n"
     "                 代理链接中没有凭据时使用的代理凭据\n"
     "  --noproxy 列表 直接连接的主机 (名称及其子域、*、地址、CIDR 范围),\n"
     "                 代替 no_proxy / NO_PROXY\n"
     "  -u, --user 用户[:密码]\n"
     "                 链接本身的服务器要求时以该用户登录 (Basic 或 Digest);\n"
     "                 不会发往其他源。同义: --http-user 用户 加 --http-password 密码\n"
     "  --auth-no-challenge\n"
     "                 不等服务器要求, 随第一个请求发送该登录 (Basic)\n"
     "  --netrc-file 文件, --no-netrc\n"
     "                 没有其他登录的服务器从该文件而不是 ~/.netrc 读取登录,\n"
     "                 或不读取文件\n"
     "  -v, --verbose  在标准错误上显示每个请求头和应答头, Authorization 和 Cookie\n"
     "                 字段的值以及链接中的密码显示为 ***\n"
     "  --db-dir 目录  把下载记录保存在该目录中 (任何命令都接受)\n"
     "长选项的值也可以写在 = 后面 (--retries=3)。进度写到标准错误, 每个文件一行\n"
     "\"已保存 路径\" 写到标准输出。\n"
     "退出码: 见 tarndown --help。\n"},
    {kResumeUsage,
     "用法: tarndown resume [--retries N | -t N] [-j N] [--max-time 秒]\n"
     "                      [-x N] [--min-split-size 大小] [--cacert 文件] [-v] [-q]\n"
     "                      [-T 秒] [--connect-timeout 秒] [-A 标识] [-H 字段]...\n"
     "                      [--referer 链接 | --no-referer] [-k] [--link 新链接 路径]\n"
     "  继续运行表中每个未完成文件还在的下载, 使用开始时的选项 (-k、除 Cookie 和\n"
     "  Authorization 以外的 -H 字段、-A、--referer、超时、限速、--cacert);\n"
     "  用多个连接下载的文件, 其缺少的范围最多用 N 个连接继续下载\n"
     "  (-x, --split; 默认: 与开始时相同)\n"
     "  --retries N, -t N, -j N, --max-time 秒, --min-split-size 大小, --cacert 文件,\n"
     "  -b, --load-cookies, --cookie-jar, -u, --http-user, --http-password,\n"
     "  --auth-no-challenge, --netrc-file, --no-netrc, -v, -q: 与 get 相同\n"
     "  (登录从不保存: 需再次给出)\n"
     "  -T, --connect-timeout, -A, -H, --referer, --no-referer, -k: 与 get 相同, 覆盖\n"
     "  开始时的选项 (-H 字段替换同名字段), 并保留到下次继续 (Cookie 和 Authorization 除外)\n"
     "  --link 新链接 路径: 只从新链接 (过期链接的新链接) 继续 路径 处的未完成文件,\n"
     "  条件是它提供同一个文件: 大小、ETag 和 Last-Modified 与记录相同;\n"
     "  否则文件保持原样 (退出码 6)\n"
     "退出码: 见 tarndown --help。\n"},
    {kListHelp,
     "用法: tarndown list [--done]\n"
     "  正在进行的下载: 每个文件的名称、所在目录、磁盘上已有多少,\n"
     "  以及 get -c 或 resume 能否继续它\n"
     "  --done         改为显示下载记录中已完成的下载\n"
     "退出码: 见 tarndown --help。\n"},
    {kRemoveHelp,
     "用法: tarndown remove 链接|名称|路径... [-d 目录] [--delete] [--all]\n"
     "  删除每个参数所指的正在进行的下载的记录: 保存路径 (相对于当前目录或绝对路径)、\n"
     "  链接或保存的完整文件名; 每删除一条记录显示一行。多个文件同名时一个也不删除,\n"
     "  只列出它们\n"
     "  -d 目录        只删除文件在该目录中的记录\n"
     "  --delete       同时删除其未完成的文件\n"
     "  --all          删除该参数所指的全部下载\n"
     "退出码: 见 tarndown --help。\n"},
    {kProbeHelp,
     "用法: tarndown probe 链接 [--cacert 文件] [--proxy 链接] [--proxy-user 用户:密码]\n"
     "                [--noproxy 列表]\n"
     "  向服务器请求该链接 (跟随重定向) 并显示最终应答:\n"
     "  状态、大小、服务器给的文件名和最终链接; 不保存任何内容\n"
     "  --cacert 文件  另外信任该文件 (PEM) 中的 CA 证书\n"
     "  --proxy、--proxy-user、--noproxy: 与 get 相同\n"
     "退出码: 见 tarndown --help。\n"},
    {kLinkHelp,
     "用法: tarndown link 文本\n"
     "  找出文本中的第一个链接并显示三行:\n"
     "    链接:   文本中原样的链接\n"
     "    原链接: 它所带的 http:// 或 https:// 链接, 从 thunder://、Flashget://、\n"
     "            qqdl:// 或 fs2you:// 解包 (无法解包时为 \"(无法解码)\")\n"
     "    kivo:   该链接的 kivo:// 形式 (没有时为 \"(无)\")\n"
     "退出码: 见 tarndown --help。\n"},
    {kZipHelp,
     "用法: tarndown zip 输入 输出 [--overwrite]\n"
     "  把输入文件压缩成一个 zlib 流写到输出\n"
     "  --overwrite    输出已存在时覆盖它\n"
     "退出码: 见 tarndown --help。\n"},
    {kUnzipHelp,
     "用法: tarndown unzip 输入 输出 [--gzip] [--overwrite]\n"
     "  把输入中的 zlib 流解压到输出\n"
     "  --gzip         输入为 gzip 格式\n"
     "  --overwrite    输出已存在时覆盖它\n"
     "退出码: 见 tarndown --help。\n"},
    {"usage: tarndown list [--done]\n", "用法: tarndown list [--done]\n"},
    {"usage: tarndown probe LINK\n", "用法: tarndown probe 链接\n"},
    {"usage: tarndown link TEXT\n", "用法: tarndown link 文本\n"},
    {"usage: tarndown zip IN OUT [--overwrite]\n", "用法: tarndown zip 输入 输出 [--overwrite]\n"},
    {"usage: tarndown unzip IN OUT [--gzip] [--overwrite]\n",
     "用法: tarndown unzip 输入 输出 [--gzip] [--overwrite]\n"},
    {"tarndown: unknown command '%s'\n", "tarndown: 未知命令 '%s'\n"},
    {"tarndown: see tarndown --help\n", "tarndown: 参见 tarndown --help\n"},
    {"tarndown: see tarndown %s --help\n", "tarndown: 参见 tarndown %s --help\n"},
    {"usage: tarndown remove LINK|NAME|PATH... [-d DIR] [--delete] [--all]\n",
     "用法: tarndown remove 链接|名称|路径... [-d 目录] [--delete] [--all]\n"},
    {"--db-dir needs a folder", "--db-dir 需要一个目录"},
    {"cannot read cookies from %s: %s", "无法从 %s 读取 cookie: %s"},
    {"cannot write cookies to %s: %s", "无法把 cookie 写入 %s: %s"},
    {"%s takes \"name=value; ...\" on one line, not %s", "%s 需要一行 \"名称=值; ...\", 而不是 %s"},
    {"%s needs a file name", "%s 需要一个文件名"},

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
    {"Folder", "目录"},
    {"on disk", "在磁盘上"},
    {"missing", "不存在"},
    {"can continue", "可以继续"},
    {"being downloaded", "正在下载"},
    {"tarndown: remove: unknown option %s\n%s", "tarndown: remove: 未知选项 %s\n%s"},
    {"tarndown: remove: nothing to remove\n%s", "tarndown: remove: 没有要删除的记录\n%s"},
    {"tarndown: remove: %s: the history could not be written\n",
     "tarndown: remove: %s: 无法写入下载记录\n"},
    {"removed %s (%s)\n", "已删除记录 %s (%s)\n"},
    {"deleted %s\n", "已删除文件 %s\n"},
    {"tarndown: remove: %s: %s\n", "tarndown: remove: %s: %s\n"},
    {"tarndown: remove: %s: a download is writing it; stop it first\n",
     "tarndown: remove: %s: 有下载正在写入它; 请先停止该下载\n"},
    {"tarndown: remove: no running download matches %s\n",
     "tarndown: remove: 没有与 %s 相符的正在进行的下载\n"},

    // Usage errors.
    {"%s needs a value", "%s 需要一个值"},
    {"unknown option %s", "未知选项 %s"},
    {"no link given", "没有给出链接"},
    {"takes one link", "只接受一个链接"},
    {"-o needs a file name", "-o 需要一个文件名"},
    {"-o and -d do not go together", "-o 和 -d 不能同时使用"},
    {"-o takes one link; use -d for several", "-o 只接受一个链接; 多个链接请用 -d"},
    {"%s takes no value", "%s 不接受值"},
    {"-O does not go with -o or -d", "-O 不能与 -o 或 -d 同时使用"},
    {"--no-clobber goes with neither --overwrite nor -c",
     "--no-clobber 不能与 --overwrite 或 -c 同时使用"},
    {"tarndown: %s exists; not downloaded (--no-clobber)\n",
     "tarndown: %s 已存在; 不下载 (--no-clobber)\n"},
    {"%s takes only - (continue where the file ends), not %s",
     "%s 只接受 - (从文件末尾处继续), 而不是 %s"},
    {"%s takes a count of tries from 1 to %d (0 or inf: %d), not %s",
     "%s 需要 1 到 %d 之间的尝试次数 (0 或 inf: %d), 而不是 %s"},
    {"--max-time takes seconds from 1 to %d, not %s",
     "--max-time 需要 1 到 %d 之间的秒数, 而不是 %s"},
    {"%s takes a count of links from 1 to %d, not %s", "%s 需要 1 到 %d 之间的链接个数, 而不是 %s"},
    {"IN and OUT are needed", "需要输入和输出两个文件"},
    {"only IN and OUT are taken", "只接受输入和输出两个文件"},

    // get.
    {"not a folder", "不是目录"},
    {"-o %s: the folder %s does not exist", "-o %s: 目录 %s 不存在"},
    {"not a link tarndown can download", "不是 tarndown 能下载的链接"},
    {"the link is empty", "链接为空"},
    {"the link is too long", "链接太长"},
    {"the unwrapped link is too long", "解包后的链接太长"},
    {"the wrapped link does not decode", "无法解码这个包装的链接"},
    {"no scheme: give the link with http:// or https://",
     "没有协议: 请给出以 http:// 或 https:// 开头的链接"},
    {"no host in the link", "链接中没有主机"},
    {"protocol \"%s\" not supported", "不支持协议 \"%s\""},
    {"timed out: the server did not answer", "超时: 服务器没有应答"},
    {"the save path is too long", "保存路径太长"},
    {"no default folder to save in (is HOME set?); -d DIR names one",
     "没有默认的保存目录 (是否设置了 HOME?); 可用 -d 目录 指定"},
    {"interrupted before it started", "开始之前被中断"},
    {"tarndown: %s: not started\n", "tarndown: %s: 未开始\n"},
    {"tarndown: %s: %zu of %zu files saved, %zu partial (%s on disk), %zu not started\n",
     "tarndown: %s: 已保存 %zu 个文件 (共 %zu 个), %zu 个未完成 (磁盘上 %s), %zu 个未开始\n"},
    {"--max-time ran out", "--max-time 已用完"},
    {"tarndown: tarndown resume continues the partial files\n",
     "tarndown: tarndown resume 可继续未完成的文件\n"},
    {"tarndown: links not started are not recorded; give them to tarndown get again\n",
     "tarndown: 未开始的链接没有被记录; 请再次交给 tarndown get\n"},
    {"timed out: --max-time ran out before it started", "超时: 开始之前 --max-time 已用完"},
    {"timed out: --max-time ran out", "超时: --max-time 已用完"},
    {"--retries takes a count from 0 to %d, not %s",
     "--retries 需要 0 到 %d 之间的次数, 而不是 %s"},
    {"nothing to resume\n", "没有可继续的下载\n"},
    {"takes no links (%s)", "不接受链接 (%s)"},
    {"interrupted", "被中断"},
    {"the download ended before it was complete", "下载在完成之前结束"},
    {"tarndown: %s: %s; partial file kept at %s\n", "tarndown: %s: %s; 未完成的文件保留在 %s\n"},
    {"saved %s\n", "已保存 %s\n"},
    {"saved to standard output\n", "已写入标准输出\n"},
    {"standard output", "标准输出"},
    {"tarndown: %s: %s; %s cannot be rewound, so it is not continued\n",
     "tarndown: %s: %s; %s 无法回退, 因此不会继续下载\n"},
    {"tarndown: waiting for servers that have not answered yet; Ctrl-C again quits at once\n",
     "tarndown: 正在等待尚未应答的服务器; 再按 Ctrl-C 立即退出\n"},

    // The running table and the plain lines.
    {"ETA", "剩余时间"},
    {"done", "完成"},
    {"received", "已接收"},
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

}  // namespace

// Building the catalog inside a function, and not as a global object, means it exists as soon as
// anything asks for it, even code that runs while another source file's globals are being
// initialized. The language guarantees that the static is initialized once, with other threads
// waiting if they arrive during that time. The result is a const reference, so callers can look
// texts up but cannot change the catalog through it.
const hostkit::TextCatalog& Catalog() {
  // The object is created with new and never deleted on purpose: a static object would be
  // destroyed at exit, and a message printed by a later destructor would then use a dead catalog.
  // The row count comes from the array's size, so adding a row needs no second edit; this works
  // only while kCatalog is a true array, since a pointer would give a wrong quotient. Shared() is
  // evaluated before the constructor runs, and its address is passed in as the third argument, so
  // the shared catalog is obtained first.
  static const auto* const catalog = new hostkit::TextCatalog(
      kCatalog, sizeof kCatalog / sizeof kCatalog[0], &hostkit::TextCatalog::Shared());
  // The pointer cannot be null here, because a plain new throws when memory runs out and does not
  // return null. If the construction throws, the static counts as not initialized and the next
  // call tries again.
  return *catalog;
}

// A string literal picks this overload, since turning an array into a pointer ranks above building
// a std::string, so fixed messages are looked up without a temporary string. The argument is
// handed on unchecked, so a null pointer would reach the catalog as it is. The argument must be
// the complete English key as the table spells it: "saved %s\n" with its newline is a row, "saved
// %s" is not. A text with placeholders comes back from Tr with them unfilled; Format is the one
// that takes arguments.
const char* Tr(const char* english) { return Catalog().Tr(english); }

// Serves text that is already held in a std::string, such as a reason stored earlier and
// translated only when it is shown. The result is returned by value, so it stays valid after the
// argument is gone; a pointer into a temporary argument would not. Text that already has its
// values filled in no longer equals its row: "unknown option %s" is a key, "unknown option --foo"
// is not, so such messages have to be translated by Format before the values go in.
std::string Tr(const std::string& english) { return Catalog().Tr(english); }

// Takes the English format first and its values after it, as printf does. Each Chinese row keeps
// the placeholders in the English order, because the values are read strictly one after another.
// The summary row shows it: English has %s, %zu, %zu, %zu, %s, %zu, and the Chinese names the
// saved count before the total to keep that sequence, though its wording differs. Argument types
// must fit exactly: size_t for %zu, long long for %lld, unsigned long long for %llu, and c_str()
// of a std::string for %s.
std::string Format(const char* english_format, ...) {
  va_list args;
  // va_start needs the last named parameter, and the language does not allow that parameter to be
  // a reference. This is why the format is a const char* and why Format has no overload taking a
  // const std::string&, as Tr has.
  va_start(args, english_format);
  // The variable arguments cannot be forwarded as they are, so they travel as a va_list to the
  // variant that accepts one. Once the callee has read from args its value is indeterminate: a
  // second pass over the same values would need a va_copy taken before this call. The text is kept
  // in a local variable, and not returned directly, so that va_end can still run after the
  // formatting.
  std::string out = Catalog().VFormat(english_format, args);
  // Every va_start must be matched by a va_end in the same function, so an early return added
  // above this line would need its own.
  va_end(args);
  return out;
}

}  // namespace tarndown
