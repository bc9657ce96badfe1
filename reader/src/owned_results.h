// Owners of what the parsing library and the formatters hand back: the parse
// records (released through the parser) and malloc'ed texts (free()).
#ifndef TARNEL_READER_OWNED_RESULTS_H
#define TARNEL_READER_OWNED_RESULTS_H

#include <stdlib.h>

#include <memory>

#include "TarnelHttpParser.h"

namespace tarnel_reader {

struct TextFree {
  void operator()(char* text) const { free(text); }
};
using Text = std::unique_ptr<char, TextFree>;

struct UrlObjFree {
  void operator()(ParseUrlObj* obj) const { TarnelHttpParser::FreeParseUrlObj(obj); }
};
struct RespFree {
  void operator()(ParseServerResp* resp) const { TarnelHttpParser::FreeParseServerResp(resp); }
};

}  // namespace tarnel_reader

#endif  // TARNEL_READER_OWNED_RESULTS_H
