// Lexical path helpers of the download flow.
#pragma once

#include <string>
#include <string_view>

namespace corvane::service {

// The shortest path lexically equal to `path`: repeated separators, "."
// elements and ".." elements with their parent removed; ".." at the start of
// a rooted path dropped; "." for an empty result.
std::string CleanPath(std::string_view path);

// `folder` and `name` joined with one separator and cleaned. An absolute
// name lands below the folder.
std::string JoinPath(std::string_view folder, std::string_view name);

// The directory part of a cleaned path ("." when there is none).
std::string DirName(std::string_view path);

// True when joining `name` under any folder climbs above that folder.
bool ClimbsOut(std::string_view name);

// Standard base64 (RFC 4648, "=" padded) of the bytes of `text`.
std::string Base64(std::string_view text);

}  // namespace corvane::service
