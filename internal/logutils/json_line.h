// The JSON line form of a log entry.
//
// One object per line, no blanks, keys in ascending byte order at every level:
//   {"context":{...fields...},"level":"info","msg":"...","time":"2021-07-14T10:22:33+02:00"}
// Strings are escaped so that a line is safe to embed in HTML and stays one
// line: <, > and & as \u003c \u003e \u0026; \n \r \t; other controls below
// 0x20 as \u00XX; U+2028/U+2029 escaped; bytes that are not UTF-8 as \ufffd.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/log/log.h"

namespace corvane::logutils {

// Appends s as a quoted JSON string.
void AppendJsonString(std::string_view s, std::string* out);

// Appends the value in compact form with sorted keys. False, with *err set
// ("json: unsupported value: NaN"), for a value JSON cannot hold.
bool AppendJson(const nlohmann::json& value, std::string* out, std::string* err);

// RFC 3339 in the local zone, whole seconds, "Z" for a zero offset.
std::string FormatTime(std::chrono::system_clock::time_point t);

// Formats entries as JSON lines; every field goes under "context".
class JsonLineFormatter : public log::Formatter {
 public:
  bool Format(const log::Entry& entry, std::string* line, std::string* err) override;
};

}  // namespace corvane::logutils
