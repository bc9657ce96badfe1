#include "VXErrorMsgBox.h"

#include "language_rule.h"
#include "winport.h"

namespace {

void Show(const wchar_t* chinese, const wchar_t* english) {
  // The language is read anew for every box, not taken from a VXLanguage.
  bool zh = tarnel_language::SystemIsChinese();
  MessageBoxW(GetActiveWindow(), zh ? chinese : english, zh ? L"提示" : L"Error", MB_ICONERROR);
}

}  // namespace

void VXErrorMsgBox::ShowDownUrlEmptyErrorMsg() {
  Show(L"下载链接不能为空", L"Download link can not be empty");
}

void VXErrorMsgBox::ShowDownUrlTooLongErrorMsg() {
  Show(L"下载链接太长", L"Download link is too long");
}

void VXErrorMsgBox::ShowSavePathEmptyErrorMsg() {
  Show(L"保存路径不能为空", L"Save path can not be empty");
}

void VXErrorMsgBox::ShowSavePathTooLongErrorMsg() {
  Show(L"保存路径太长", L"Save path is too long");
}

void VXErrorMsgBox::ShowWareInternalErrorMsg() {
  Show(L"软件内部错误,下载失败", L"Internal software error, download failed");
}

void VXErrorMsgBox::ShowInvalidUrlErrorMsg() { Show(L"无效下载链接", L"Invalid download link"); }

void VXErrorMsgBox::ShowFileCorruptionErrorMsg() {
  Show(L"文件损坏,请重新下载", L"File corruption,please again download it!");
}
