#include "internal/service/cvn-notary-service/paths.h"

#include <algorithm>

#include "internal/strutil/strutil.h"

namespace corvane::service {
namespace {

// Whether Windows takes `element` for a device rather than a file: its part
// before the first ".", trailing blanks dropped, is a device's name, in any
// case. The superscript digits (UTF-8) count too, as Windows reads them.
bool IsDeviceName(std::string_view element) {
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string upper = strutil::ToUpper(base);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3";
}

bool IsWindowsPlainElement(std::string_view element) {
  if (element.back() == '.' || element.back() == ' ') return false;
  for (const char c : element) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (std::string_view(":<>\"|?*\\").find(c) != std::string_view::npos) return false;
  }
  return !IsDeviceName(element);
}

}  // namespace

bool ClimbsOut(std::string_view name) {
  // Below a folder the name counts as relative, whatever its leading slashes.
  while (!name.empty() && fsutil::IsSeparator(name.front())) name.remove_prefix(1);
  const std::string cleaned = fsutil::CleanPath(name);
  return cleaned == ".." || (cleaned.starts_with("..") && fsutil::IsSeparator(cleaned[2]));
}

bool HasDotDotElement(std::string_view name) {
  for (size_t at = 0;;) {
    size_t sep = at;
    while (sep < name.size() && !fsutil::IsSeparator(name[sep])) ++sep;
    if (name.substr(at, sep - at) == "..") return true;
    if (sep == name.size()) return false;
    // After a trailing separator `at` equals the size, and the last element is empty.
    at = sep + 1;
  }
}

bool IsPlainRelativePath(std::string_view name, fsutil::PathStyle style) {
  for (size_t at = 0;;) {
    const size_t end = std::min(name.find('/', at), name.size());
    const std::string_view element = name.substr(at, end - at);
    if (element.empty() || element == "." || element == "..") return false;
    if (style == fsutil::PathStyle::kWindows && !IsWindowsPlainElement(element)) return false;
    if (end == name.size()) return true;
    at = end + 1;
  }
}

corvane::error NotPlainError(const std::string& name) {
  return errors::E(
      errors::KindInvalid,
      errors::Message{"Refusing target name that is not a plain relative path: " + name});
}

bool HasUserInfo(std::string_view gun) {
  // Without a "/" the whole text is searched; "host/a@b" passes.
  return gun.substr(0, gun.find('/')).find('@') != std::string_view::npos;
}

std::string Base64(std::string_view gun) { return strutil::Base64Encode(gun); }

}  // namespace corvane::service
