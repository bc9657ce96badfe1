// A host program built against an installed Tarnel: shows an error box (sent
// here to standard output), a caption, a size text and a parsed link.
#include <stdio.h>
#include <stdlib.h>

#include "MultiTaskDown.h"
#include "TarnelHttpParser.h"
#include "VXErrorMsgBox.h"
#include "VXLanguage.h"

int main() {
  setenv("LANG", "en_US.UTF-8", 1);
  int (*to_stdout)(HWND, LPCWSTR, LPCWSTR, UINT) = [](HWND, LPCWSTR text, LPCWSTR, UINT) {
    char out[256] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr);
    printf("%s\n", out);
    return IDOK;
  };
  WpSetMessageBoxHandler(to_stdout);
  VXErrorMsgBox::ShowDownUrlEmptyErrorMsg();

  VXLanguage lang;
  char caption[64] = {};
  WideCharToMultiByte(CP_UTF8, 0, lang.GetMainDialogButtonStringTable()[0], -1, caption,
                      sizeof caption, nullptr, nullptr);
  printf("%s\n", caption);

  char* size = FormatSizeText(1536);
  printf("%s", size);
  free(size);

  ParseUrlObj* url = TarnelHttpParser::AllocParseUrlObj();
  char link[] = "http://example.test:8080/a/file.zip";
  TarnelHttpParser::ParseUrl(link, url);
  printf("%s %d %s\n", url->host, url->port, url->file_name);
  TarnelHttpParser::FreeParseUrlObj(url);
  return 0;
}
