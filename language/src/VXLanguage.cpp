/*
 * Supplies the label texts of a download program's dialogs in Chinese or English. The constructor
 * stores one language id, and each table getter tests it on every call to pick one of two static
 * tables. The caller gets a bare pointer with no length and no null at the end, so it must know
 * the entry count. The tables belong to the program, not to the object: they outlive it and must
 * not be freed.
 */
#include "VXLanguage.h"

#include "language_rule.h"

namespace {

// Texts shared between tables are one constant each, as the English
// "FileName" is in four tables.
wchar_t kFileNameEn[] = L"FileName";
wchar_t kFileSizeEn[] = L"FileSize";
wchar_t kSpeedEn[] = L"Speed";
wchar_t kProgressEn[] = L"Progress";
wchar_t kPathEn[] = L"Path";
wchar_t kUrl[] = L"URL";
wchar_t kFileNameZh[] = L"文件名";
wchar_t kFileSizeZh[] = L"大小";
wchar_t kSpeedZh[] = L"速度";
wchar_t kProgressZh[] = L"进度";
wchar_t kPathZh[] = L"路径";

wchar_t kNewTaskZh[] = L"新建任务";
wchar_t kAllTaskZh[] = L"全部任务";
wchar_t kDownloadingZh[] = L"正在下载";
wchar_t kDownloadOkZh[] = L"完成下载";
wchar_t kNewTaskEn[] = L"New Task";
wchar_t kAllTaskEn[] = L"All Task";
wchar_t kDownloadingEn[] = L"Downloading";
wchar_t kDownloadOkEn[] = L"Download OK";

wchar_t kLinkZh[] = L"下载链接";
wchar_t kTaskFileNameZh[] = L"文件名称";
wchar_t kSavePathZh[] = L"保存路径";
wchar_t kDownloadZh[] = L"下载";
wchar_t kLinkEn[] = L"Link";
wchar_t kSavePathEn[] = L"SavePath";
wchar_t kDownloadEn[] = L"Download";

wchar_t kCreateTimeZh[] = L"创建时间";
wchar_t kCreateTimeEn[] = L"CreateTime";
wchar_t kFileTypeZh[] = L"文件类型";
wchar_t kFileTypeEn[] = L"FileType";
wchar_t kFinishTimeZh[] = L"完成时间";
wchar_t kFinishTimeEn[] = L"FinishTime";

// Callers pick a label by index, so both tables of a pair need the same length and order: index 2
// is kDownloadingZh here and kDownloadingEn below.
wchar_t* kMainButtonsZh[] = {kNewTaskZh, kAllTaskZh, kDownloadingZh, kDownloadOkZh};
wchar_t* kMainButtonsEn[] = {kNewTaskEn, kAllTaskEn, kDownloadingEn, kDownloadOkEn};
wchar_t* kNewTaskZhTable[] = {kLinkZh, kTaskFileNameZh, kSavePathZh, kDownloadZh};
wchar_t* kNewTaskEnTable[] = {kLinkEn, kFileNameEn, kSavePathEn, kDownloadEn};
wchar_t* kAllTaskZhTable[] = {kFileNameZh, kFileSizeZh, kSpeedZh,
                              kProgressZh, kPathZh,     kCreateTimeZh};
wchar_t* kAllTaskEnTable[] = {kFileNameEn, kFileSizeEn, kSpeedEn,
                              kProgressEn, kPathEn,     kCreateTimeEn};
// The last entry, kUrl, is the same array in both languages, so writing to it would change both
// tables.
wchar_t* kDownloadingZhTable[] = {kFileNameZh, kFileSizeZh, kSpeedZh, kProgressZh, kUrl};
wchar_t* kDownloadingEnTable[] = {kFileNameEn, kFileSizeEn, kSpeedEn, kProgressEn, kUrl};
wchar_t* kDownloadOkZhTable[] = {kFileNameZh, kFileSizeZh, kFileTypeZh, kPathZh, kFinishTimeZh};
wchar_t* kDownloadOkEnTable[] = {kFileNameEn, kFileSizeEn, kFileTypeEn, kPathEn, kFinishTimeEn};

}  // namespace

// The id is read once here, so a later change of the system setting does not reach an existing
// object.
VXLanguage::VXLanguage() : lang_id(GetSystemDefaultLangID()) {}

VXLanguage::~VXLanguage() { lang_id = 0; }

VXLanguage& VXLanguage::operator=(const VXLanguage& other) {
  lang_id = other.lang_id;
  return *this;
}

// Only an exact match counts as Chinese: 0x0404 differs from 0x0804 and so gives the English
// tables.
bool VXLanguage::IsEnglishLanguage() const { return !tarnel_language::IsChinese(lang_id); }

wchar_t** VXLanguage::GetMainDialogButtonStringTable() {
  return IsEnglishLanguage() ? kMainButtonsEn : kMainButtonsZh;
}

wchar_t** VXLanguage::GetNewTaskDilogStringTable() {
  return IsEnglishLanguage() ? kNewTaskEnTable : kNewTaskZhTable;
}

// Six entries, valid indexes 0 to 5; the two getters below return five.
wchar_t** VXLanguage::GetAllTaskDilogStringTable() {
  return IsEnglishLanguage() ? kAllTaskEnTable : kAllTaskZhTable;
}

wchar_t** VXLanguage::GetDownloadingDilogStringTable() {
  return IsEnglishLanguage() ? kDownloadingEnTable : kDownloadingZhTable;
}

wchar_t** VXLanguage::GetDownloadOKDilogStringTable() {
  return IsEnglishLanguage() ? kDownloadOkEnTable : kDownloadOkZhTable;
}
