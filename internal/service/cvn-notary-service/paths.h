// Lexical path helpers of the download flow.
#pragma once

#include <string>
#include <string_view>

#include "internal/fsutil/fsutil.h"

namespace corvane::service {

using fsutil::CleanPath;
using fsutil::DirName;
using fsutil::JoinPath;

// True when joining `name` under any folder climbs above that folder.
bool ClimbsOut(std::string_view name);

// True when an element of `name`, split at the platform's separators, is
// "..": such a name can mean another file than it reads as ("rel/../app.bin"
// is "app.bin").
bool HasDotDotElement(std::string_view name);

// True when the store location `gun` names user information: an "@" before
// its first "/".
bool HasUserInfo(std::string_view gun);

// The name of the trust repository of a store location: the standard base64
// (RFC 4648, "=" padded) of the bytes of `gun`.
std::string Base64(std::string_view gun);

}  // namespace corvane::service
