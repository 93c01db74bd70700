// Lexical path helpers of the download flow.
#pragma once

#include <string>
#include <string_view>

#include "internal/Errors/errors.h"
#include "internal/fsutil/fsutil.h"

namespace corvane::service {

// True when joining `name` under any folder climbs above that folder.
bool ClimbsOut(std::string_view name);

// True when an element of `name`, split at the platform's separators, is
// "..": such a name can mean another file than it reads as ("rel/../app.bin"
// is "app.bin").
bool HasDotDotElement(std::string_view name);

// True when `name` is a plain relative path: split at "/", no element is
// empty (no leading, trailing or doubled "/") and none is "." or "..". Any
// other spelling of a name can land on the file of another: the trust data
// is looked up by the name as typed, while the file system resolves it.
// In Windows' style, also none of the spellings that Windows resolves to
// another name or to a device: no "\" anywhere, no element ending in "." or
// " ", none holding ':', '<', '>', '"', '|', '?', '*' or a control
// character, and none that is a reserved device name (CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9, in any case, with or without an extension).
bool IsPlainRelativePath(std::string_view name, fsutil::PathStyle style = fsutil::kNativeStyle);

// The refusal of a name that is not a plain relative path.
corvane::error NotPlainError(const std::string& name);

// True when the store location `gun` names user information: an "@" before
// its first "/".
bool HasUserInfo(std::string_view gun);

// The name of the trust repository of a store location: the standard base64
// (RFC 4648, "=" padded) of the bytes of `gun`.
std::string Base64(std::string_view gun);

}  // namespace corvane::service
