// A host's request options: its fields checked and sorted into those every
// hop gets and those that stay on the link's origin.
#include "download/request_options.h"

#include <string>

#include "base/task_failure.h"
#include "http/request_text.h"

namespace tarnel_reader {
namespace {

std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool Named(const std::string& name, const char* what) { return _stricmp(name.c_str(), what) == 0; }

// Credentials of the link's origin, never sent past it.
bool OriginBound(const std::string& name) {
  return Named(name, "Cookie") || Named(name, "Authorization");
}

}  // namespace

bool ReadRequestOptions(const TarnelRequestOptions* options, WalkOptions* walk,
                        TarnelFailure* why) {
  if (options == nullptr) return true;
  std::vector<HeaderField> given;
  for (int32_t i = 0; i < options->field_count && options->fields != nullptr; ++i) {
    const std::string line = options->fields[i] != nullptr ? options->fields[i] : "";
    const size_t colon = line.find(':');
    HeaderField field;
    field.name = colon == std::string::npos ? line : line.substr(0, colon);
    field.value = colon == std::string::npos ? std::string() : Trimmed(line.substr(colon + 1));
    if (colon == std::string::npos || !ValidField(field.name, field.value) ||
        line.find_first_of("\r\n") != std::string::npos) {
      *why = MakeFailure(TARNEL_CAUSE_BAD_OPTION, 0,
                         "not a header field of one line: " + field.name.substr(0, 64));
      return false;
    }
    if (ReservedFieldName(field.name)) {
      *why = MakeFailure(TARNEL_CAUSE_BAD_OPTION, 0,
                         "the engine sets this header field itself: " + field.name);
      return false;
    }
    given.push_back(field);
  }
  auto has = [&given](const char* name) {
    for (const HeaderField& field : given)
      if (Named(field.name, name)) return true;
    return false;
  };
  auto add = [&given, why](const char* name, const char* value, bool drop_when_empty) {
    HeaderField field{name, value, drop_when_empty && value[0] == '\0'};
    if (!ValidField(field.name, field.value)) {
      *why = MakeFailure(TARNEL_CAUSE_BAD_OPTION, 0,
                         std::string("a line break in the header field ") + name);
      return false;
    }
    given.push_back(field);
    return true;
  };
  if (options->user_agent != nullptr && options->user_agent[0] != '\0' && !has("User-Agent") &&
      !add("User-Agent", options->user_agent, false)) {
    return false;
  }
  if (options->referer != nullptr && !has("Referer") && !add("Referer", options->referer, true)) {
    return false;
  }
  if (options->cookie != nullptr && options->cookie[0] != '\0' &&
      !add("Cookie", options->cookie, false)) {
    return false;
  }
  for (const HeaderField& field : given) {
    (OriginBound(field.name) ? walk->origin_fields : walk->fields).push_back(field);
  }
  if (options->receive_timeout_ms > 0) walk->head_timeout_ms = options->receive_timeout_ms;
  walk->rate_limit = options->rate_limit;
  if (options->on_head != nullptr) {
    auto* on_head = options->on_head;
    void* context = options->head_context;
    walk->on_head = [on_head, context](bool outgoing, const std::string& head) {
      on_head(context, outgoing ? 1 : 0, head.data(), static_cast<int>(head.size()));
    };
  }
  return true;
}

}  // namespace tarnel_reader
