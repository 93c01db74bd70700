// Reading served JSON with simdjson's on-demand parser, for the metadata code.
//
// Documents are read front to back by their known shape, so a document that
// does not fit fails at the first element that does not, before anything is
// built from the rest. The signed part is turned into its canonical form as
// it is read (see canonical.h); member names must be unique in every object.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string_view>

#include "internal/Errors/errors.h"
#include "internal/tuf/shared_text.h"

namespace corvane::tuf::jsonr {

namespace od = simdjson::ondemand;

// The text as the parser reads it: in place, its buffer's padding after it.
simdjson::padded_string_view Padded(const SharedText& text);

// The parser of every metadata document, kept for the process so that its
// buffers are allocated (and paged in) once, whatever the number of documents.
// It is not thread-safe: only the main thread parses metadata (see
// internal/threads/threads.h), and a document read with it must be done with
// before the next is opened.
od::parser& Parser();

// A string value, or a member's name, read in place when it holds no escape
// (nearly always): the parser's string buffer is then spared.
simdjson::error_code GetString(od::value v, std::string_view* out);
simdjson::error_code GetKey(od::field& field, std::string_view* out);

// The text of a raw JSON string (raw points past its opening quote) when it
// holds no escape: then it is its own unescaped value. The text must have
// been validated and be padded, so that the scan ends at the closing quote.
std::optional<std::string_view> WithoutEscapes(const char* raw);

// The error for a simdjson failure: "invalid JSON".
corvane::error JsonError(simdjson::error_code code);

// Appends the canonical form of v, found at nesting depth (the root being 1),
// to *out (canonical.cc writes the form). Fails on malformed text, duplicate
// member names, numbers that are not integers and nesting deeper than
// kMaxJsonDepth.
corvane::error AppendCanonical(od::value v, int depth, PaddedBuffer* out);

// Like AppendCanonical, but matches the canonical form of v against the very
// text v is read from (which ends at end) instead of writing it. *matches
// tells whether it is that text, and then *out is it. An error is returned
// only while the text still matches, and is the one AppendCanonical gives.
corvane::error MatchCanonical(od::value v, int depth, const char* end, std::string_view* out,
                              bool* matches);

// Whether the whole text was read: nothing follows the root value.
bool AtEnd(od::document& doc);

// Reads an integer that fits int64_t.
bool GetInt(od::value v, int64_t* out);

}  // namespace corvane::tuf::jsonr
