#include "desktop_text.h"

#include "TextCatalog.h"
#include "organizer_text.h"

namespace tarnel_desktop {
namespace {

const hostkit::TextEntry kCatalog[] = {
    // The main window.
    {"Tarnel Downloads", "Tarnel 下载"},
    {"Downloads", "下载列表"},
    {"Actions", "操作"},
    {"Continue", "继续"},
    {"Continue or retry the download (the file is checked first)", "继续或重试下载 (先检查文件)"},
    {"Stop", "停止"},
    {"Stop the download; its partial file is kept for Continue",
     "停止下载; 保留已下载的部分以便继续"},
    {"Watch the clipboard", "监视剪贴板"},
    {"Links copied to the clipboard open the new-task dialog",
     "复制到剪贴板的链接会打开新建任务对话框"},
    {"Columns", "列标题"},
    {"Select all", "全选"},
    {"Rows", "行标题"},
    {"More actions", "更多操作"},
    {"Status", "状态栏"},
    {"Download finished", "下载完成"},
    {"Download failed", "下载失败"},
    {"Remove", "删除"},
    {"Open", "打开"},
    {"Show in folder", "在文件夹中显示"},
    {"Copy link", "复制链接"},
    {"%1 downloading, %2", "%1 个正在下载, %2"},
    {"%1 downloading, %2 (limit %3)", "%1 个正在下载, %2 (限速 %3)"},
    {"Speed limit:", "限速:"},
    {"Speed limit", "限速"},
    {"No limit", "不限速"},
    {"Limit speed...", "限速..."},
    {"Limit speed", "限速"},
    {"The speed limit of each selected download; 0: none", "每个选中下载的速度上限; 0: 不限"},
    {"Speed limit of the selected downloads in KiB/s (0: none):",
     "选中下载的速度上限, KiB/s (0: 不限):"},
    {"OK", "确定"},
    {"The speed limit for all downloads together; 0: none", "所有下载合计的速度上限; 0: 不限"},
    {"Remove %1 download(s) from the list?", "从列表中删除 %1 个下载?"},
    {"Remove, keep the file", "删除, 保留文件"},
    {"Remove with the file", "连同文件一起删除"},
    // Columns the language tables have no caption for.
    {"State", "状态"},
    {"Time left", "剩余时间"},
    // States of a row.
    {"Downloading", "正在下载"},
    {"Connecting", "正在连接"},
    {"Stopped", "已停止"},
    {"Failed", "失败"},
    {"Failed: %1", "失败: %1"},
    {"Finished", "已完成"},
    {"Downloading elsewhere", "正在别处下载"},
    {"%1: another download writes the file; stop it there first",
     "%1: 另一个下载正在写入该文件; 请先在那里停止它"},
    // The new-task dialog.
    {"One link per line", "每行一个链接"},
    {"Choose...", "选择..."},
    {"Choose the save folder", "选择保存文件夹"},
    {"Cancel", "取消"},
    // The menu bar and the frame.
    {"Menu", "菜单栏"},
    {"More menus", "更多菜单"},
    {"&File", "文件(&F)"},
    {"&Edit", "编辑(&E)"},
    {"&View", "查看(&V)"},
    {"&Tasks", "任务(&T)"},
    {"&Help", "帮助(&H)"},
    {"Paste links", "粘贴链接"},
    {"A new task for each link of the clipboard", "为剪贴板中的每个链接新建任务"},
    {"Refresh", "刷新"},
    {"Quit", "退出"},
    {"Find", "查找"},
    {"About Tarnel", "关于 Tarnel"},
    {"About Qt", "关于 Qt"},
    {"A download manager for Linux.", "Linux 下载管理器。"},
    {"Licence: %1", "许可证: %1"},
    {"Built with:", "使用的库:"},
    {"%1: not a link: %2", "%1: 不是链接: %2"},
    {"%1: not an option of tarnel-desktop (see --help)",
     "%1: 不是 tarnel-desktop 的选项 (见 --help)"},
    {"Usage: tarnel-desktop [OPTION]... [LINK]...\n"
     "The desktop window of the Tarnel download manager.\n"
     "\n"
     "Links (http:// and https://) are downloaded into the save folder; with a window\n"
     "running already, they are handed to it.\n"
     "\n"
     "  -h, --help     show this help and exit\n"
     "  -V, --version  show the version and exit\n"
     "  --             what follows is links, even when it begins with -\n"
     "  --install-browser-hosts    let the browsers' extension hand downloads over\n"
     "  --uninstall-browser-hosts  remove what --install-browser-hosts wrote\n",
     "用法: tarnel-desktop [选项]... [链接]...\n"
     "Tarnel 下载管理器的桌面窗口。\n"
     "\n"
     "链接 (http:// 和 https://) 下载到保存文件夹; 若已有窗口在运行,\n"
     "链接交给该窗口。\n"
     "\n"
     "  -h, --help     显示本帮助并退出\n"
     "  -V, --version  显示版本并退出\n"
     "  --             其后都是链接, 即使以 - 开头\n"
     "  --install-browser-hosts    让浏览器扩展把下载交给本窗口\n"
     "  --uninstall-browser-hosts  删除 --install-browser-hosts 写入的文件\n"},
    // Closing with downloads running.
    {"Downloads are running", "有下载正在进行"},
    {"%1 download(s) are running. Quit and stop them? They continue when "
     "Tarnel starts again.",
     "%1 个下载正在进行。退出并停止它们吗? Tarnel 再次启动时会继续下载。"},
    {"Keep running in the tray", "在托盘中继续运行"},
    {"Show the window", "显示窗口"},
    {"Remember my choice", "记住我的选择"},
    // The new-task dialog's checks.
    {"The link is empty", "链接为空"},
    {"The wrapped link could not be decoded", "无法解码该封装链接"},
    {"The link has no scheme; it should begin with http:// or https://",
     "链接没有协议; 应以 http:// 或 https:// 开头"},
    {"Links of the scheme %1: cannot be downloaded, only http:// and https://",
     "无法下载 %1: 协议的链接, 只支持 http:// 和 https://"},
    {"The link names no host", "链接中没有主机"},
    {"\"%1\" is not a host name or address", "\"%1\" 不是主机名或地址"},
    {"The port is empty; it must be a number from 1 to 65535",
     "端口为空; 必须是 1 到 65535 的数字"},
    {"The port \"%1\" is not a number from 1 to 65535", "端口 \"%1\" 不是 1 到 65535 的数字"},
    {"The port is not a number from 1 to 65535", "端口不是 1 到 65535 的数字"},
    {"The link cannot be downloaded", "该链接无法下载"},
    {"The file name is empty", "文件名为空"},
    {"A file name cannot hold \"/\"", "文件名不能包含 \"/\""},
    {"\"%1\" is not a file name", "\"%1\" 不是文件名"},
    {"A file name cannot hold control characters", "文件名不能包含控制字符"},
    {"The file name is longer than 255 bytes", "文件名超过 255 字节"},
    {"%1 is a file of the download history; choose another name",
     "%1 是下载历史自己的文件; 请换一个名字"},
    {"Line %1: %2", "第 %1 行: %2"},
    {"No link is checked", "没有勾选任何链接"},
    {"Links to download", "要下载的链接"},
    {"Create the folder", "创建该文件夹"},
    {"The folder does not exist", "文件夹不存在"},
    {"The folder does not exist; check \"Create the folder\" to make it",
     "文件夹不存在; 勾选 \"创建该文件夹\" 即可创建"},
    {"%1 could not be made", "无法创建 %1"},
    {"Size: %1", "大小: %1"},
    {"Size: not announced by the server", "大小: 服务器未告知"},
    {"The file exists already", "文件已存在"},
    {"%1 exists in the folder.", "文件夹中已有 %1。"},
    {"%1 files exist in the folder: %2", "文件夹中已有 %1 个文件: %2"},
    {"Save as %1", "另存为 %1"},
    {"name (1).ext", "名称 (1).扩展名"},
    {"Replace it", "替换它"},
    {"Skip it", "跳过它"},
    // The program.
    {"tarnel-desktop: another window could not be reached; this one will not receive links",
     "tarnel-desktop: 无法联系另一个窗口; 这个窗口收不到链接"},
    {"tarnel-desktop: %1 is answered by a program of another user (user %2); "
     "no links were handed to it",
     "tarnel-desktop: 应答 %1 的是另一个用户的程序 (用户 %2); 没有把链接交给它"},
    {"tarnel-desktop: %1 is answered by a program of another user (user %2); "
     "this window will not receive links",
     "tarnel-desktop: 应答 %1 的是另一个用户的程序 (用户 %2); 这个窗口收不到链接"},
    {"tarnel-desktop: no folder of this user's alone for the window's socket (%1); "
     "this window will not receive links",
     "tarnel-desktop: 没有只属于本用户的文件夹可放窗口的套接字 (%1); 这个窗口收不到链接"},
    {"%1 is not a folder", "%1 不是文件夹"},
    {"%1 belongs to another user", "%1 属于另一个用户"},
    {"%1 may be entered by other users", "其他用户可以进入 %1"},
    {"%1 could not be made: %2", "无法创建 %1: %2"},
};

}  // namespace

const hostkit::TextCatalog& Catalog() {
  static const auto* const catalog =
      new hostkit::TextCatalog(kCatalog, sizeof kCatalog / sizeof kCatalog[0], &OrganizerCatalog());
  return *catalog;
}

QString Tr(const char* english) {
  if (english == nullptr) return QString();
  return QString::fromUtf8(Catalog().Tr(english));
}

}  // namespace tarnel_desktop
