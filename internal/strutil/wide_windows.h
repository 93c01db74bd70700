// UTF-8 text to and from the UTF-16 of the Windows API. Every string of the
// program is UTF-8; these convert at the calls into the system. Windows
// files only (wide_windows.cc).
#pragma once

#include <string>
#include <string_view>

namespace corvane::strutil {

// Invalid UTF-8 becomes U+FFFD.
std::wstring Widen(std::string_view utf8);

// An unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);

}  // namespace corvane::strutil
