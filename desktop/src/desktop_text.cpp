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
    {"%1 downloading, %2/s", "%1 个正在下载, %2/s"},
    {"%1 downloading, %2/s (limit %3/s)", "%1 个正在下载, %2/s (限速 %3/s)"},
    {"Speed limit:", "限速:"},
    {"Speed limit", "限速"},
    {"No limit", "不限速"},
    {"Limit speed...", "限速..."},
    {"Limit speed", "限速"},
    {"The speed limit of each selected download; 0: none", "每个选中下载的速度上限; 0: 不限"},
    {"Speed limit of the selected downloads in KB/s (0: none):",
     "选中下载的速度上限, KB/s (0: 不限):"},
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
