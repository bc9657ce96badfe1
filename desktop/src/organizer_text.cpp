// The Chinese of the side list's, the details pane's, the queue's and the
// settings' texts: a catalog of their own, looked in after the window's.
#include "organizer_text.h"

namespace tarnel_desktop {
namespace {

// Each entry pairs the English text, which serves as the key, with its Chinese. Spellings that
// differ only in a colon or dots, such as "Settings" and "Settings...", are separate entries, so a
// changed English text needs its key changed here too. Markers such as %1 and %2 stand in both
// texts of an entry and must stay in step: "%1 in use of %2" keeps both numbers in its
// translation, with other words around them. The array has no written size, so a new entry is
// counted without further edits.
const hostkit::TextEntry kOrganizerCatalog[] = {
    // The side list and the search box.
    {"All", "全部"},
    {"Queued", "排队中"},
    {"Categories", "分类"},
    {"Compressed", "压缩文件"},
    {"Documents", "文档"},
    {"Music", "音乐"},
    {"Pictures", "图片"},
    {"Programs", "程序"},
    {"Video", "视频"},
    {"Other", "其他"},
    {"Search", "搜索"},
    {"Search names and links", "搜索名称和链接"},
    {"Clear", "清除"},
    // Rows and the details pane.
    {"%1 of %2", "%1 / %2"},
    {"%1 in use of %2", "使用中 %1 个, 最多 %2 个"},
    {"Details", "详细信息"},
    {"Name:", "名称:"},
    {"Link:", "链接:"},
    {"Final link:", "最终链接:"},
    {"Folder:", "文件夹:"},
    {"Saved as:", "保存为:"},
    {"Size:", "大小:"},
    {"Done:", "已完成:"},
    {"Speed:", "速度:"},
    {"Connections:", "连接:"},
    {"Written:", "已写入:"},
    {"Written ranges", "已写入的区段"},
    {"Validators:", "校验信息:"},
    {"Created:", "创建时间:"},
    {"Finished:", "完成时间:"},
    {"Options:", "选项:"},
    {"Cause:", "原因:"},
    {"none", "无"},
    {"unknown", "未知"},
    {"up to %1 connection(s)", "最多 %1 个连接"},
    {"speed limit %1", "限速 %1"},
    {"TLS certificates not verified", "不验证 TLS 证书"},
    // The queue.
    {"Queue", "队列"},
    {"Start all", "全部开始"},
    {"Stop all", "全部停止"},
    {"Start the queue and continue every stopped or failed download",
     "启动队列并继续所有已停止或失败的下载"},
    {"Stop every download and hold the queue", "停止所有下载并暂停队列"},
    {"Move up", "上移"},
    {"Move down", "下移"},
    {"Move to the top", "移到最前"},
    // The settings.
    {"Settings", "设置"},
    {"Settings...", "设置..."},
    {"General", "常规"},
    {"Transfers", "传输"},
    {"Network", "网络"},
    {"File types", "文件类型"},
    {"Default folder", "默认文件夹"},
    {"Default folder:", "默认文件夹:"},
    {"Ask where to save links handed over or copied", "对转交或复制的链接询问保存位置"},
    {"Notify when a download finishes or fails", "下载完成或失败时通知"},
    {"Start minimised", "启动时最小化"},
    {"Remote control (aria2 JSON-RPC)", "远程控制 (aria2 JSON-RPC)"},
    {"Remote control port", "远程控制端口"},
    {"Port (loopback only):", "端口 (仅本机):"},
    {"Remote control secret", "远程控制密钥"},
    {"Secret:", "密钥:"},
    {"Remote control cannot listen on port %1: %2", "远程控制无法在端口 %1 上监听: %2"},
    {"Follow the system", "跟随系统"},
    {"Language", "语言"},
    {"Language (at the next start):", "语言 (下次启动时生效):"},
    {"Connections per download", "每个下载的连接数"},
    {"Connections per download:", "每个下载的连接数:"},
    {"Files of 8 MiB or more are split over this many connections",
     "8 MiB 及以上的文件分成这么多个连接下载"},
    {"Downloads at once", "同时下载数"},
    {"Downloads at once:", "同时下载数:"},
    {"Start the queue at", "启动队列于"},
    {"Stop the queue at", "停止队列于"},
    {"A folder of its own for each kind of file (empty: the default folder)",
     "每类文件各自的文件夹 (留空: 默认文件夹)"},
    {"Downloads connect directly.", "下载直接连接."},
};

}  // namespace

// Hands out the same catalog on every call; the reference stays good until the process ends.
const hostkit::TextCatalog& OrganizerCatalog() {
  // Built on the first call, once even if threads race for it, and never deleted, so code running
  // during exit can still use it. The entry count is the array's bytes divided by one entry's:
  // 1280 bytes of 16-byte entries would give 80. That holds only while kOrganizerCatalog is an
  // array, not a pointer.
  static const auto* const catalog = new hostkit::TextCatalog(
      kOrganizerCatalog, sizeof kOrganizerCatalog / sizeof kOrganizerCatalog[0],
      &hostkit::TextCatalog::Shared());
  return *catalog;
}

}  // namespace tarnel_desktop
