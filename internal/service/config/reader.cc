/*
 * Keeps one mutex-guarded state behind all copies of a Reader and answers lookups from it: the
 * environment if switched on, then the parsed file, then the defaults. A read finds the file,
 * loads its bytes, converts UTF-16, splits the JSON into a normalised layer and the members kept
 * as written, and swaps both in. File access and parsing run outside the lock. A published layer
 * is never modified, so a lookup can walk one while a re-read replaces it. Name, type and folders
 * have to be set before the first read.
 */
#include "internal/service/config/reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "internal/log/local_time.h"
#include "internal/service/config/files.h"
#include "internal/service/config/watch.h"
#include "internal/strutil/strutil.h"

namespace corvane::config {

// Held through a shared_ptr, so that copies of a Reader and a running watch use the same fields.
// Every field below is read and written under mu; code that needs a layer copies its pointer under
// mu and then works without the lock.
struct Reader::State {
  mutable std::mutex mu;
  std::map<std::string, nlohmann::json> defaults;  // by lower-case key
  // The parsed file, an object with lower-case keys; null until a read
  // succeeded. Replaced whole, never modified in place.
  std::shared_ptr<const nlohmann::json> file_layer;
  // The file's top-level members that are kept as written (kKeptAsWritten),
  // their members' names and numbers untouched, by lower-case key.
  std::shared_ptr<const nlohmann::json> file_as_written;
  bool env_on = false;
  std::string config_name;
  std::string config_type;
  std::string config_file;  // the file found; empty until a search succeeded
  std::vector<std::string> config_paths;
};

namespace {

using json = nlohmann::json;

// The JSON reader's description of a fault, without its "[json.exception...] "
// identifier.
std::string Describe(const json::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Lower-cases the keys of every object in the tree and turns every number
// into a floating-point number. Iterative, so that a deeply nested file
// cannot exhaust the stack.
void Normalize(json* root) {
  // The pointers refer to values inside the tree, so a node must be final in place before its
  // children are queued.
  std::vector<json*> pending{root};
  while (!pending.empty()) {
    json* node = pending.back();
    pending.pop_back();
    if (node->is_object()) {
      json lowered = json::object();
      // Members that differ only in case collapse into one. Iteration is in byte order, where
      // capitals come first, so of "Port" and "port" the value of "port" is kept.
      for (auto& [key, value] : node->items()) lowered[strutil::ToLower(key)] = std::move(value);
      *node = std::move(lowered);
      // Queued from the new object, since the values of the old one were moved out above.
      for (auto& [key, value] : node->items()) pending.push_back(&value);
    } else if (node->is_array()) {
      for (auto& value : *node) pending.push_back(&value);
    } else if (node->is_number_integer()) {
      *node = node->get<double>();
    }
  }
}

// Top-level members whose names inside are data, not keys (store locations,
// say): taken out of the file layer as they are written.
constexpr std::string_view kKeptAsWritten[] = {"trust_pinning"};

// Splits the parsed file in two: as_written receives the members listed in kKeptAsWritten, out the
// rest after Normalize. A parse error or a top level that is not an object returns before either
// output is touched.
error ParseJsonObject(const std::string& content, json* out, json* as_written) {
  json parsed;
  try {
    parsed = json::parse(content);
  } catch (const json::exception& e) {
    return error::Plain("While parsing config: " + Describe(e));
  }
  if (!parsed.is_object()) {
    return error::Plain(
        std::string("While parsing config: expected a JSON object at the top level, found ") +
        parsed.type_name());
  }
  // Moved, not copied: a copy of a deeply nested value would recurse.
  *as_written = json::object();
  // No increment in the loop header: erase returns the next iterator, and advancing again would
  // skip a member.
  for (auto it = parsed.begin(); it != parsed.end();) {
    const std::string lowered = strutil::ToLower(it.key());
    if (std::find(std::begin(kKeptAsWritten), std::end(kKeptAsWritten), lowered) ==
        std::end(kKeptAsWritten)) {
      ++it;
      continue;
    }
    (*as_written)[lowered] = std::move(it.value());
    it = parsed.erase(it);
  }
  // Runs after the split, so the members kept as written escape the lower-casing and the change of
  // numbers to double.
  Normalize(&parsed);
  *out = std::move(parsed);
  return {};
}

// "a.b" gives "a" and "b"; a key without a dot gives itself as the single part, and "a..b" has an
// empty part in the middle.
std::vector<std::string> SplitKey(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    // For the last part dot is npos; the count is then huge and substr cuts it off at the end of
    // the key.
    parts.push_back(key.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Finds the strongest layer that has the key and returns its value unconverted; a Found of type
// kNone means that no layer has it.
Found Lookup(const Reader::State& s, std::string_view key_in) {
  const std::string key = strutil::ToLower(key_in);
  bool env_on;
  std::shared_ptr<const json> file_layer;
  std::optional<json> default_value;
  {
    // Held only to take a consistent set of the flag, the layer pointer and the default. The
    // pointer copied here keeps the layer alive if a re-read swaps it out during the walk below.
    std::lock_guard lock(s.mu);
    env_on = s.env_on;
    file_layer = s.file_layer;
    auto it = s.defaults.find(key);
    if (it != s.defaults.end()) default_value = it->second;
  }
  if (env_on) {
    // The whole key names the variable, so notary_local_dir is looked up as NOTARY_LOCAL_DIR. The
    // value is found as text, and GetInt64 later parses it.
    const char* env = std::getenv(strutil::ToUpper(key).c_str());
    if (env != nullptr && *env != '\0') {
      Found f;
      f.type = Found::Type::kText;
      f.text = env;
      return f;
    }
  }
  if (file_layer != nullptr) {
    const json* node = file_layer.get();
    // Descends one object per key part; a missing member, or a value that is not an object with
    // parts still left, ends the walk with nothing found.
    for (const std::string& part : SplitKey(key)) {
      if (node == nullptr || !node->is_object()) {
        node = nullptr;
        break;
      }
      auto it = node->find(part);
      node = it == node->end() ? nullptr : &*it;
    }
    // A null in the file counts as absent: {"port": null} falls through to the default.
    if (node != nullptr && !node->is_null()) return Found::FromJson(*node);
  }
  if (default_value.has_value()) return Found::FromJson(*default_value);
  return {};
}

}  // namespace

// Shared by Reader::ReadInConfig and any caller that holds only the State. The settings are copied
// first, so that slow file access does not block lookups.
error ReadInConfig(Reader::State& s) {
  std::string file;
  std::string name;
  std::string type;
  std::vector<std::string> paths;
  {
    std::lock_guard lock(s.mu);
    file = s.config_file;
    name = s.config_name;
    type = s.config_type;
    paths = s.config_paths;
  }
  if (!type.empty() && type != "json") {
    return error::Plain(strutil::Sprintf("Unsupported Config Type %q", type));
  }
  if (file.empty()) {
    for (const std::string& folder : paths) {
      // The folder is the outer loop, so any matching name in an earlier folder beats every name
      // in a later one: cvn-config.yaml in the first folder wins over cvn-config.json in the
      // second.
      for (const std::string& ext : kSupportedExts) {
        std::string candidate = fsutil::JoinPath(folder, name + "." + ext);
        if (IsFileCandidate(candidate)) {
          file = candidate;
          break;
        }
      }
      if (file.empty() && !type.empty()) {
        std::string candidate = fsutil::JoinPath(folder, name);
        if (IsFileCandidate(candidate)) file = candidate;
      }
      if (!file.empty()) break;
    }
    if (file.empty()) {
      std::string list = "[";
      for (size_t i = 0; i < paths.size(); ++i) list += (i ? " " : "") + paths[i];
      list += "]";
      return error::Plain(strutil::Sprintf("Config File %q Not Found in %q", name, list));
    }
    // Recorded before the file is read, so a failing read or parse still leaves the path for
    // ConfigFileUsed, and the next call goes straight to this file.
    std::lock_guard lock(s.mu);
    s.config_file = file;
  }
  std::string content;
  if (error err = ReadWholeFile(file, &content)) return err;
  // PowerShell 5 writes UTF-16 with a byte-order mark (its ">" and Out-File).
  const std::string_view head(content.data(), std::min<size_t>(content.size(), 2));
  if (head == "\xFF\xFE" || head == "\xFE\xFF") {
    std::string utf8;
    if (!strutil::Utf16ToUtf8(std::string_view(content).substr(2), head == "\xFE\xFF", &utf8)) {
      return error::Plain("While parsing config: the file is not valid UTF-16 text");
    }
    content = std::move(utf8);
  }
  json parsed, as_written;
  // Returning here leaves both published layers as they were, so a broken edit keeps the last good
  // values in force.
  if (error err = ParseJsonObject(content, &parsed, &as_written)) return err;
  auto layer = std::make_shared<const json>(std::move(parsed));
  auto written = std::make_shared<const json>(std::move(as_written));
  // Both layers are replaced under one lock, so they come from the same read of the file.
  std::lock_guard lock(s.mu);
  s.file_layer = std::move(layer);
  s.file_as_written = std::move(written);
  return {};
}

void WriteStderrLine(std::string_view message) {
  const log::LocalTime now = log::ToLocalTime(std::time(nullptr));
  char prefix[64];
  // strftime returns 0 when the text does not fit, which would leave the prefix empty; the 20
  // characters of this format fit easily.
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &now.tm);
  std::string line(prefix, n);
  line += strutil::EscapeControls(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteToStderr(line);
}

Reader::Reader() : state_(std::make_shared<State>()) {}

void Reader::SetDefault(std::string_view key, nlohmann::json value) {
  std::lock_guard lock(state_->mu);
  state_->defaults[strutil::ToLower(key)] = std::move(value);
}

void Reader::SetConfigName(std::string name) {
  std::lock_guard lock(state_->mu);
  state_->config_name = std::move(name);
  state_->config_file.clear();
}

void Reader::SetConfigType(std::string type) {
  std::lock_guard lock(state_->mu);
  state_->config_type = std::move(type);
}

void Reader::AddConfigPath(std::string_view folder) {
  // AbsClean would turn an empty name into the working directory, which would then be searched
  // unasked.
  if (folder.empty()) return;
  std::string abs = AbsClean(folder);
  std::lock_guard lock(state_->mu);
  // Compared after cleaning, so "conf" and "./conf" count as the same folder. The order of the
  // list is the search order.
  for (const std::string& p : state_->config_paths)
    if (p == abs) return;
  state_->config_paths.push_back(std::move(abs));
}

// The namespace qualifier picks the free function; the bare name would find this member instead.
error Reader::ReadInConfig() { return config::ReadInConfig(*state_); }

// Hands over the shared state, not this Reader, so the watch does not depend on the handle's
// lifetime.
error Reader::WatchConfig() { return StartWatch(state_, ConfigFileUsed()); }

void Reader::StopWatches() { config::StopWatches(); }

void Reader::AutomaticEnv() {
  std::lock_guard lock(state_->mu);
  state_->env_on = true;
}

std::shared_ptr<const nlohmann::json> Reader::GetFileValue(std::string_view key) const {
  std::shared_ptr<const json> file;
  {
    std::lock_guard lock(state_->mu);
    file = state_->file_as_written;
  }
  if (file == nullptr) return nullptr;
  // Holds only the names in kKeptAsWritten, in lower case, so an ordinary key such as "port" gives
  // null here even when the file sets it.
  auto it = file->find(strutil::ToLower(key));
  if (it == file->end() || it->is_null()) return nullptr;
  // Shares the file's copy: a deeply nested value is never copied.
  return std::shared_ptr<const json>(file, &*it);
}

std::string Reader::GetString(std::string_view key) const { return Lookup(*state_, key).AsText(); }

int64_t Reader::GetInt64(std::string_view key) const { return Lookup(*state_, key).AsInt64(); }

std::string Reader::ConfigFileUsed() const {
  std::lock_guard lock(state_->mu);
  return state_->config_file;
}

std::vector<std::string> Reader::ConfigPaths() const {
  std::lock_guard lock(state_->mu);
  return state_->config_paths;
}

}  // namespace corvane::config
