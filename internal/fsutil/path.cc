// Lexical path rules of both platforms, so that either can be tested on the
// other; the program itself uses its own platform's (kNativeStyle).
#include <vector>

#include "internal/fsutil/fsutil.h"

namespace corvane::fsutil {
namespace {

bool IsSep(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

char Sep(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the volume name that starts a Windows path: "C:", or
// "\\host\share" (either separator) for a network share; 0 when none does.
size_t VolumeLength(std::string_view path, PathStyle style) {
  if (style != PathStyle::kWindows) return 0;
  if (path.size() >= 2 && path[1] == ':' && IsLetter(path[0])) return 2;
  if (path.size() < 5 || !IsSep(path[0], style) || !IsSep(path[1], style) ||
      IsSep(path[2], style)) {
    return 0;
  }
  size_t i = 3;
  while (i < path.size() && !IsSep(path[i], style)) ++i;  // the host
  if (i + 1 >= path.size() || IsSep(path[i + 1], style)) return 0;
  ++i;
  while (i < path.size() && !IsSep(path[i], style)) ++i;  // the share
  return i;
}

// The volume name as written out: a share's separators in the style's form.
std::string Volume(std::string_view path, size_t length, PathStyle style) {
  std::string volume(path.substr(0, length));
  for (char& c : volume) {
    if (IsSep(c, style)) c = Sep(style);
  }
  return volume;
}

}  // namespace

bool IsSeparator(char c) { return IsSep(c, kNativeStyle); }

size_t VolumeNameLength(std::string_view path, PathStyle style) {
  return VolumeLength(path, style);
}

std::string CleanPath(std::string_view path, PathStyle style) {
  const size_t volume_length = VolumeLength(path, style);
  const std::string volume = Volume(path, volume_length, style);
  path.remove_prefix(volume_length);
  // A bare share is its own root; a bare drive means its current folder.
  if (path.empty()) return volume_length > 2 ? volume : volume + ".";
  const bool rooted = IsSep(path.front(), style);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !IsSep(path[j], style)) ++j;
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out += Sep(style);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += Sep(style);
    out += parts[k];
  }
  if (out.empty()) out += '.';  // appended: g++ 12 at -O3 warns falsely on assigning
  // A relative path whose first element reads as a drive ("./c:x" cleaned)
  // keeps a "." in front, so that it stays relative.
  if (volume_length == 0 && !rooted && VolumeLength(out, style) > 0) {
    out.insert(0, 1, Sep(style));
    out.insert(0, 1, '.');
  }
  return volume + out;
}

std::string JoinPath(std::string_view folder, std::string_view name, PathStyle style) {
  if (folder.empty()) return CleanPath(name, style);
  if (name.empty()) return CleanPath(folder, style);
  std::string joined(folder);
  // A bare drive ("C:") means that drive's current folder: the name goes
  // below it, not below the drive's root.
  if (VolumeLength(folder, style) == 2 && folder.size() == 2) {
    while (!name.empty() && IsSep(name.front(), style)) name.remove_prefix(1);
  } else {
    joined += Sep(style);
  }
  joined += name;
  return CleanPath(joined, style);
}

std::string DirName(std::string_view path, PathStyle style) {
  const size_t volume_length = VolumeLength(path, style);
  const std::string volume = Volume(path, volume_length, style);
  std::string_view rest = path.substr(volume_length);
  size_t sep = rest.size();
  while (sep > 0 && !IsSep(rest[sep - 1], style)) --sep;
  if (sep == 0) {
    if (volume_length == 0) return ".";
    return volume_length > 2 ? volume : volume + ".";
  }
  if (sep == 1) return volume + Sep(style);
  return volume + CleanPath(rest.substr(0, sep - 1), style);
}

}  // namespace corvane::fsutil
