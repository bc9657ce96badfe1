// Owners of what the parsing library hands out: its parse records, which only
// its own free functions may release, and the heap texts that its calls (and
// the engine's formatters) return for the caller to free(). Shared by the
// engine, tarndown, the tests and the fuzz targets of this tree; not
// installed.
#ifndef TARNEL_PARSER_PARSE_OWNERS_H
#define TARNEL_PARSER_PARSE_OWNERS_H

#include <stdlib.h>

#include <memory>

#include "TarnelHttpParser.h"

namespace tarnel_parser {

struct TextFree {
  void operator()(char* text) const { free(text); }
};
using Text = std::unique_ptr<char, TextFree>;

struct UrlObjFree {
  void operator()(ParseUrlObj* obj) const { TarnelHttpParser::FreeParseUrlObj(obj); }
};
using UrlObjPtr = std::unique_ptr<ParseUrlObj, UrlObjFree>;

struct RespFree {
  void operator()(ParseServerResp* resp) const { TarnelHttpParser::FreeParseServerResp(resp); }
};
using RespPtr = std::unique_ptr<ParseServerResp, RespFree>;

struct ProtoFree {
  void operator()(ParseHttpProto* proto) const { TarnelHttpParser().FreeParseHttpProto(proto); }
};
using ProtoPtr = std::unique_ptr<ParseHttpProto, ProtoFree>;

}  // namespace tarnel_parser

#endif  // TARNEL_PARSER_PARSE_OWNERS_H
