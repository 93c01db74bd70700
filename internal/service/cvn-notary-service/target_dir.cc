#include "internal/service/cvn-notary-service/target_dir.h"

#include "internal/fsutil/fsutil.h"

namespace corvane::service {

std::vector<std::string> TargetDir::Split(const std::string& name, std::string* leaf) {
  leaf->clear();
  std::string_view rest(name);
  while (!rest.empty() && fsutil::IsSeparator(rest.front())) rest.remove_prefix(1);
  const std::string cleaned = fsutil::CleanPath(rest);
  std::vector<std::string> folders;
  if (cleaned == ".") return folders;
  size_t at = 0;
  for (size_t sep; (sep = cleaned.find(fsutil::kSeparator, at)) != std::string::npos;
       at = sep + 1) {
    // Cleaning leaves a "." only in front of a first element that would read
    // as a drive name; it is the download folder itself.
    if (cleaned.compare(at, sep - at, ".") != 0) folders.push_back(cleaned.substr(at, sep - at));
  }
  *leaf = cleaned.substr(at);
  return folders;
}

}  // namespace corvane::service
