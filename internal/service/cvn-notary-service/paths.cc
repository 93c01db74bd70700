/*
 * Judges names and store locations by their text alone, before DownloadResource touches disk or
 * network.
 */
#include "internal/service/cvn-notary-service/paths.h"

#include "internal/strutil/strutil.h"

namespace corvane::service {

bool ClimbsOut(std::string_view name) {
  // Below a folder the name counts as relative, whatever its leading slashes.
  while (!name.empty() && fsutil::IsSeparator(name.front())) name.remove_prefix(1);
  const std::string cleaned = CleanPath(name);
  // A name such as "..data" stays inside: its third character is no separator.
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

bool HasUserInfo(std::string_view gun) {
  // Without a "/" the whole text is searched; "host/a@b" passes.
  return gun.substr(0, gun.find('/')).find('@') != std::string_view::npos;
}

std::string Base64(std::string_view gun) { return strutil::Base64Encode(gun); }

}  // namespace corvane::service
