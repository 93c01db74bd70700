// Reading served JSON with simdjson's on-demand parser, for the metadata code.
//
// Documents are read front to back by their known shape, so a document that
// does not fit fails at the first element that does not, before anything is
// built from the rest. The signed part is turned into its canonical form as
// it is read (see canonical.h); member names must be unique in every object.
#pragma once

#include <simdjson.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/Errors/errors.h"
#include "internal/tuf/shared_text.h"

namespace corvane::tuf::jsonr {

namespace od = simdjson::ondemand;

// Text that simdjson may read past the end of: a copy with padding, or bytes
// that already have it.
class PaddedText {
 public:
  // Copies text into a padded buffer.
  explicit PaddedText(std::string_view text);
  // Uses s in place when its spare capacity holds the padding, else copies.
  explicit PaddedText(const std::string& s);
  // Uses s in place when its buffer holds the padding after it (strings made
  // by NewFileBuffer and ShareBytes do), else copies it.
  explicit PaddedText(const SharedText& s);

  simdjson::padded_string_view view() const;
  // Whether the text was copied (view() is then not the text given).
  bool copied() const { return in_place_ == nullptr && in_buffer_.data() == nullptr; }

 private:
  simdjson::padded_string_view in_buffer_;
  const std::string* in_place_ = nullptr;
  simdjson::padded_string copy_;
};

// The parser of every metadata document, kept for the process so that its
// buffers are allocated (and paged in) once, whatever the number of documents.
// A document read with it must be done with before the next is opened.
od::parser& Parser();

// A string value, or a member's name, read in place when it holds no escape
// (nearly always): the parser's string buffer is then spared.
simdjson::error_code GetString(od::value v, std::string_view* out);
simdjson::error_code GetKey(od::field& field, std::string_view* out);

// The error for a simdjson failure: "invalid JSON".
corvane::error JsonError(simdjson::error_code code);

// Appends the canonical form of v, found at nesting depth (the root being 1),
// to *out. Fails on malformed text, duplicate member names, numbers that are
// not integers and nesting deeper than kMaxJsonDepth.
corvane::error AppendCanonical(od::value v, int depth, std::string* out);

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
