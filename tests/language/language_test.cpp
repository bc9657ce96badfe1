// The caption tables and error boxes in both languages.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "VXErrorMsgBox.h"
#include "VXLanguage.h"
#include "winport.h"

namespace {

// Sets the locale environment for one test and restores it afterwards.
class Locale : public ::testing::Test {
 protected:
  // LC_ALL and LC_MESSAGES outrank LANG under POSIX rules, so either one left set could hide the
  // value a test picks with Use.
  void SetUp() override {
    const char* lang = getenv("LANG");
    had_lang_ = lang != nullptr;
    // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
    if (had_lang_) lang_ = lang;
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
  }
  void TearDown() override {
    if (had_lang_)
      setenv("LANG", lang_.c_str(), 1);
    else
      unsetenv("LANG");
  }
  static void Use(const char* lang) { setenv("LANG", lang, 1); }

  // Tells an unset LANG from an empty one, so TearDown knows whether to put lang_ back or remove
  // the variable.
  bool had_lang_ = false;
  std::string lang_;
};

// Copies the texts, so later comparisons go by content and not by pointer. The pointer carries no
// length: count must not exceed the table's real size, and no entry may be null.
std::vector<std::wstring> Entries(wchar_t** table, int count) {
  return std::vector<std::wstring>(table, table + count);
}

struct Tables {
  std::vector<std::wstring> main, new_task, all, downloading, done;
};

// The counts 4, 4, 6, 5 and 5 match the rows of kEnglish and kChinese. The result owns its strings
// and stays valid after lang is gone.
Tables Read(VXLanguage& lang) {
  return {Entries(lang.GetMainDialogButtonStringTable(), 4),
          Entries(lang.GetNewTaskDilogStringTable(), 4),
          Entries(lang.GetAllTaskDilogStringTable(), 6),
          Entries(lang.GetDownloadingDilogStringTable(), 5),
          Entries(lang.GetDownloadOKDilogStringTable(), 5)};
}

const Tables kEnglish = {
    {L"New Task", L"All Task", L"Downloading", L"Download OK"},
    {L"Link", L"FileName", L"SavePath", L"Download"},
    {L"FileName", L"FileSize", L"Speed", L"Progress", L"Path", L"CreateTime"},
    {L"FileName", L"FileSize", L"Speed", L"Progress", L"URL"},
    {L"FileName", L"FileSize", L"FileType", L"Path", L"FinishTime"},
};

const Tables kChinese = {
    {L"新建任务", L"全部任务", L"正在下载", L"完成下载"},
    {L"下载链接", L"文件名称", L"保存路径", L"下载"},
    {L"文件名", L"大小", L"速度", L"进度", L"路径", L"创建时间"},
    {L"文件名", L"大小", L"速度", L"进度", L"URL"},
    {L"文件名", L"大小", L"文件类型", L"路径", L"完成时间"},
};

// EXPECT instead of ASSERT lets one run report every table that differs.
void ExpectTables(const Tables& got, const Tables& want) {
  EXPECT_EQ(got.main, want.main);
  EXPECT_EQ(got.new_task, want.new_task);
  EXPECT_EQ(got.all, want.all);
  EXPECT_EQ(got.downloading, want.downloading);
  EXPECT_EQ(got.done, want.done);
}

TEST_F(Locale, TablesFollowTheLanguageAtConstruction) {
  struct Case {
    const char* lang;
    const Tables* tables;
  } cases[] = {
      {"zh_CN.UTF-8", &kChinese}, {"en_US.UTF-8", &kEnglish},
      {"zh_TW.UTF-8", &kEnglish},  // only 0x0804 is Chinese
      {"zh_HK.UTF-8", &kEnglish}, {"C", &kEnglish},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    Use(c.lang);
    // Built inside the loop, after Use, because the language is taken at construction; one object
    // shared by all cases would keep the first language.
    VXLanguage lang;
    ExpectTables(Read(lang), *c.tables);
  }
}

TEST_F(Locale, EnglishFileNameIsOneSharedText) {
  Use("en_US.UTF-8");
  VXLanguage lang;
  wchar_t* name = lang.GetNewTaskDilogStringTable()[1];
  // Both sides are wchar_t pointers, so this compares addresses: equal text stored in two places
  // would fail.
  EXPECT_EQ(lang.GetAllTaskDilogStringTable()[0], name);
  EXPECT_EQ(lang.GetDownloadingDilogStringTable()[0], name);
  EXPECT_EQ(lang.GetDownloadOKDilogStringTable()[0], name);
}

TEST_F(Locale, ObjectAndCopyKeepTheirLanguageAfterTheSystemChanges) {
  Use("zh_CN.UTF-8");
  VXLanguage chinese;
  VXLanguage assigned;  // made while Chinese too, then overwritten below
  Use("en_US.UTF-8");
  VXLanguage english;
  assigned = english;
  VXLanguage copy(chinese);
  // LANG is English by now, so an object that looked at the environment again while being read
  // would return the wrong table here.
  ExpectTables(Read(chinese), kChinese);
  ExpectTables(Read(copy), kChinese);
  ExpectTables(Read(assigned), kEnglish);
  // Back to Chinese, so that English from the assigned object can only come from the assignment,
  // neither from its own construction nor from the current locale.
  Use("zh_CN.UTF-8");
  ExpectTables(Read(assigned), kEnglish);
}

struct Box {
  HWND owner;
  std::wstring text, caption;
  UINT type;
};
// Global because the message box handler is a plain function pointer and has no parameter for
// passing state.
std::vector<Box> g_boxes;

// Stores copies of both texts, so the checks don't depend on the caller's buffers, and answers
// IDOK at once so that no test waits for a user.
int Capture(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  g_boxes.push_back({owner, text, caption, type});
  return IDOK;
}

TEST_F(Locale, EveryErrorBoxInBothLanguages) {
  struct Case {
    void (*show)();
    const wchar_t* zh;
    const wchar_t* en;
  } cases[] = {
      {VXErrorMsgBox::ShowDownUrlEmptyErrorMsg, L"下载链接不能为空",
       L"Download link can not be empty"},
      {VXErrorMsgBox::ShowDownUrlTooLongErrorMsg, L"下载链接太长", L"Download link is too long"},
      {VXErrorMsgBox::ShowSavePathEmptyErrorMsg, L"保存路径不能为空",
       L"Save path can not be empty"},
      {VXErrorMsgBox::ShowSavePathTooLongErrorMsg, L"保存路径太长", L"Save path is too long"},
      {VXErrorMsgBox::ShowWareInternalErrorMsg, L"软件内部错误,下载失败",
       L"Internal software error, download failed"},
      {VXErrorMsgBox::ShowInvalidUrlErrorMsg, L"无效下载链接", L"Invalid download link"},
      {VXErrorMsgBox::ShowFileCorruptionErrorMsg, L"文件损坏,请重新下载",
       L"File corruption,please again download it!"},
  };
  WpSetMessageBoxHandler(Capture);
  for (const char* lang : {"zh_CN.UTF-8", "zh_TW.UTF-8", "en_GB.UTF-8"}) {
    Use(lang);
    bool zh = std::string(lang) == "zh_CN.UTF-8";
    for (const auto& c : cases) {
      // Cleared for each call, so the size check proves that one call shows exactly one box.
      g_boxes.clear();
      c.show();
      ASSERT_EQ(g_boxes.size(), 1u);
      EXPECT_EQ(g_boxes[0].text, zh ? c.zh : c.en) << lang;
      EXPECT_EQ(g_boxes[0].caption, zh ? L"提示" : L"Error");
      EXPECT_EQ(g_boxes[0].type, MB_ICONERROR);
      EXPECT_EQ(g_boxes[0].owner, nullptr);  // no active window: no owner
    }
  }
  WpSetMessageBoxHandler(nullptr);
}

TEST_F(Locale, ErrorBoxIsOwnedByTheActiveWindow) {
  Use("en_US.UTF-8");
  WpSetMessageBoxHandler(Capture);
  // The window only has to supply a real handle to compare with the box's owner; its class and 1x1
  // size play no part in the checks.
  HWND hwnd =
      CreateWindowExA(0, WC_LISTVIEWA, "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  SetActiveWindow(hwnd);
  g_boxes.clear();
  VXErrorMsgBox::ShowInvalidUrlErrorMsg();
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(g_boxes[0].owner, hwnd);
  // Destroyed only after the box was shown and checked, so the handle is valid while it serves as
  // owner.
  DestroyWindow(hwnd);
  WpSetMessageBoxHandler(nullptr);
}

}  // namespace
