/*
 * Turns served bytes into checked structures in two stages. ParseEnvelope splits a document into
 * its signatures and the canonical text of its "signed" part; ParseRoot, ParseTimestamp,
 * ParseSnapshot and ParseTargets then read that text by shape, through ForEachMember and the Step
 * its visitors return. Both stages, and Targets::Find, use the one parser from jsonr::Parser, so
 * one document has to be done with before the next is opened. Only the form is judged here:
 * signatures, thresholds and expiry dates are collected, not checked against keys or the clock.
 */
#include "internal/tuf/metadata.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/strutil/strutil.h"
#include "internal/tuf/canonical.h"
#include "internal/tuf/json_reader.h"

namespace corvane::tuf {
namespace {

namespace od = jsonr::od;

corvane::error Invalid(std::string_view role, std::string_view what) {
  return corvane::error::Plain(strutil::Sprintf("tuf: invalid %s metadata: %s", role, what));
}

// What a visitor of ForEachMember answers: go on to the next member (an empty
// error converts to this), stop here with the walk done, or fail.
class Step {
 public:
  Step() = default;
  // Lets a visitor return the result of a nested parse directly: an empty error means go on, any
  // other ends the outer walk too.
  Step(corvane::error failure) : failure_(std::move(failure)) {}  // NOLINT: implicit by design
  static Step Stop() {
    Step step;
    step.stop_ = true;
    return step;
  }

  bool EndsWalk() const { return stop_ || failure_; }
  // What the walk returns when this step ends it: empty for Stop.
  corvane::error failure() && { return std::move(failure_); }

 private:
  corvane::error failure_;
  bool stop_ = false;
};

// Calls visit(name, value) for every member of v, an object, until a Step
// ends the walk. not_object is the complaint when v is no object.
template <typename Visit>
corvane::error ForEachMember(od::value v, std::string_view role, std::string_view not_object,
                             Visit&& visit) {
  od::object obj;
  if (v.get_object().get(obj)) return Invalid(role, not_object);
  for (auto member : obj) {
    od::field field;
    std::string_view name;
    if (auto e = std::move(member).get(field)) return Invalid(role, jsonr::JsonError(e).Text());
    if (auto e = jsonr::GetKey(field, &name)) return Invalid(role, jsonr::JsonError(e).Text());
    // A Stop returns an empty error, just as a walk that reached the last member does. A visitor
    // that needs to tell the two apart records it in a captured variable, as ReadVersion does with
    // found.
    if (Step step = visit(name, field.value()); step.EndsWalk()) return std::move(step).failure();
  }
  return {};
}

// A value that cannot be read counts as not null, so the caller's own type check goes on to report
// it.
bool IsNull(od::value v) {
  bool null = false;
  return !v.is_null().get(null) && null;
}

bool GetString(od::value v, std::string_view* out) { return !jsonr::GetString(v, out); }

// The signed part of an envelope, opened for reading by shape. The canonical
// text holds no duplicate names and no malformed JSON: that was checked when
// it was written.
class SignedDoc {
 public:
  // Only a view of the text is kept, so the SharedText passed in has to outlive this object.
  explicit SignedDoc(const SharedText& canonical) : text_(jsonr::Padded(canonical)) {}

  corvane::error Open(std::string_view role, od::value* root) {
    if (parser_.iterate(text_).get(doc_)) return Invalid(role, "invalid JSON");
    if (doc_.get_value().get(*root)) return Invalid(role, "invalid JSON");
    return {};
  }

 private:
  simdjson::padded_string_view text_;
  // This is a reference to the shared parser, so two SignedDoc objects must not be in use at the
  // same time.
  od::parser& parser_ = jsonr::Parser();
  od::document doc_;
};

// The common head of every role: _type, version and expires, collected while
// the members go by and checked at the end.
struct Common {
  std::optional<std::string> type;
  bool version_ok = false;
  int64_t version = 0;
  std::optional<std::string> expires;

  // Takes name's value when it is one of the head; whether it was.
  bool Take(std::string_view name, od::value v) {
    // A head member of the wrong type is still taken. It only leaves its field unset, and Check
    // reports it after the walk, so the complaint does not depend on the order of the members.
    std::string_view text;
    if (name == "_type") {
      if (GetString(v, &text)) type = std::string(text);
    } else if (name == "version") {
      // Versions start at 1 here, so 0 is as bad as a missing number; ReadVersion does accept 0.
      version_ok = jsonr::GetInt(v, &version) && version >= 1;
    } else if (name == "expires") {
      if (GetString(v, &text)) expires = std::string(text);
    } else {
      return false;
    }
    return true;
  }

  corvane::error Check(std::string_view want_type, std::string_view role, int64_t* version_out,
                       Instant* expires_out) const {
    if (!type) return Invalid(role, "missing _type");
    // Case is ignored, so "root" passes where "Root" is wanted.
    if (strutil::ToLower(*type) != strutil::ToLower(want_type)) {
      return Invalid(role, strutil::Sprintf("wrong type %q", *type));
    }
    if (!version_ok) return Invalid(role, "bad version");
    // The date goes straight into the caller's field, while the version is stored only once every
    // check has passed.
    if (!expires || !ParseTime(*expires, expires_out)) return Invalid(role, "bad expiry date");
    *version_out = version;
    return {};
  }
};

// The map holds the decoded digest bytes, not the base64 text: a SHA-256 digest of 44 characters
// is stored as 32 bytes. One digest that does not decode fails the whole entry.
corvane::error ParseHashes(od::value v, std::string_view role,
                           std::map<std::string, std::string>* out) {
  return ForEachMember(v, role, "hashes is not an object",
                       [&](std::string_view alg, od::value digest) -> Step {
                         std::string_view text;
                         std::string decoded;
                         if (!GetString(digest, &text) || !Base64Decode(text, &decoded)) {
                           return Invalid(role, "bad digest for " + std::string(alg));
                         }
                         (*out)[std::string(alg)] = std::move(decoded);
                         return {};
                       });
}

corvane::error ParseFileMeta(od::value v, std::string_view role, FileMeta* out) {
  // Members may come in any order, so the walk only records what it saw and the missing ones are
  // reported after it. Members with other names are skipped.
  bool length_ok = false;
  bool has_hashes = false;
  auto err = ForEachMember(v, role, "meta entry is not an object",
                           [&](std::string_view name, od::value m) -> Step {
                             if (name == "length") {
                               length_ok = jsonr::GetInt(m, &out->length) && out->length >= 0;
                             } else if (name == "hashes") {
                               has_hashes = true;
                               return ParseHashes(m, role, &out->hashes);
                             }
                             return {};
                           });
  if (err) return err;
  if (!length_ok) return Invalid(role, "bad length in meta");
  if (!has_hashes) return Invalid(role, "missing hashes in meta");
  return {};
}

// A role's keys; for a delegation (name given) also its name and paths.
corvane::error ParseRoleKeys(od::value v, std::string_view role, RoleKeys* out,
                             std::string* name = nullptr,
                             std::vector<std::string>* paths = nullptr) {
  // These flags are judged after the walk. For a delegation a missing name is reported before bad
  // key IDs or a bad threshold, whatever their order in the text.
  bool ids_ok = false;
  bool threshold_ok = false;
  bool has_name = false;
  // A delegation that is no object names no role either.
  const char* not_object = name != nullptr ? "delegation without a name" : "role is not an object";
  auto err = ForEachMember(v, role, not_object, [&](std::string_view member, od::value m) -> Step {
    if (member == "keyids") {
      // The trust server writes the key IDs of a role left without keys
      // as null (one that can never meet a threshold).
      if (IsNull(m)) {
        ids_ok = true;
        return {};
      }
      od::array ids;
      // A value that is no list leaves ids_ok false, so the walk goes on and the role ends as "bad
      // keyids", unless another complaint comes first.
      if (m.get_array().get(ids)) return {};
      for (auto item : ids) {
        od::value iv;
        std::string_view id;
        if (std::move(item).get(iv) || jsonr::GetString(iv, &id))
          return Invalid(role, "bad keyids");
        out->key_ids.emplace_back(id);
      }
      ids_ok = true;
    } else if (member == "threshold") {
      threshold_ok = jsonr::GetInt(m, &out->threshold);
    } else if (member == "name" && name != nullptr) {
      std::string_view text;
      if (GetString(m, &text)) {
        *name = std::string(text);
        has_name = true;
      }
    } else if (member == "paths" && paths != nullptr && !IsNull(m)) {
      // Paths that are null or absent leave the list empty without an error; any other value has
      // to be a list of strings.
      od::array list;
      if (m.get_array().get(list)) return Invalid(role, "delegation paths is not a list");
      for (auto item : list) {
        od::value iv;
        std::string_view path;
        if (std::move(item).get(iv) || jsonr::GetString(iv, &path)) {
          return Invalid(role, "delegation path is not a string");
        }
        paths->emplace_back(path);
      }
    }
    return {};
  });
  if (err) return err;
  if (name != nullptr && !has_name) return Invalid(role, "delegation without a name");
  if (!ids_ok) return Invalid(role, "bad keyids");
  if (!threshold_ok) return Invalid(role, "bad threshold");
  return {};
}

// A root's keys are read whole, certificates and all (their facts decide
// trust in the root); a delegation's certificates only as far as their keys.
corvane::error ParseKeys(od::value v, std::string_view role, KeyMap* out, bool certificate_facts) {
  if (IsNull(v)) return {};  // how the trust server writes an empty key map
  return ForEachMember(
      v, role, "keys is not an object", [&](std::string_view id, od::value key) -> Step {
        KeyEntry entry;
        od::object obj;
        std::string_view text;
        // The document is canonical, so the key's own text is
        // its canonical form.
        if (!key.get_object().get(obj) && !obj.raw_json().get(text)) {
          // The key ID is compared with the hex SHA-256 of the key's own text. A mismatch is
          // recorded in the entry and does not fail the document.
          entry.id_matches = strutil::HexEncode(digest::Sha256(text)) == id;
          // With exceptions off, text that does not parse gives a discarded value instead of a
          // throw. The entry is stored either way, so a key that cannot be used stays in the map
          // with no key behind its ID and the other keys are still read.
          nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
          if (!parsed.is_discarded()) {
            entry.key = PublicKey::FromJson(parsed, certificate_facts);
          }
        }
        (*out)[std::string(id)] = std::move(entry);
        return {};
      });
}

// Whether name lies below parent: parent + "/" and then "/"-separated parts,
// none of them empty, "." or "..". Deeper names are of valid shape; which of
// them are loaded is IsChildRoleName's call.
bool IsBelow(std::string_view parent, std::string_view name) {
  // The length test comes first, so that reading the character after the parent is within bounds
  // and at least one character follows the slash. "targets/a" lies below "targets"; "targetsx/a"
  // does not, because "x" stands where the slash should be.
  if (name.size() <= parent.size() + 1 || name.substr(0, parent.size()) != parent ||
      name[parent.size()] != '/') {
    return false;
  }
  std::string_view rest = name.substr(parent.size() + 1);
  while (true) {
    // For "a//b" the parts are "a" and then an empty one, which fails. A trailing slash fails the
    // same way, as "a/" leaves an empty rest. Without a further slash, substr takes all that
    // remains and the loop ends.
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Accepts one name part made of ASCII letters, digits, "_", "-" and ".". "v1.2" passes; "a b",
// "a/b" and ".." do not.
bool ValidSegment(std::string_view seg) {
  if (seg.empty() || seg == "." || seg == "..") return false;
  for (char c : seg) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Checks a target entry's shape; fills *out when given (else nothing is
// copied).
corvane::error ReadTargetEntry(od::value v, TargetEntry* out) {
  // With out null this only validates, which lets ParseTargets check a long list without storing
  // it. With out given, a failure can leave the entry half filled, so the caller has to discard it
  // then.
  bool length_ok = false;
  bool has_hashes = false;
  od::object obj;
  if (v.get_object().get(obj)) return corvane::error::Plain("target is not an object");
  for (auto member : obj) {
    od::field field;
    std::string_view name;
    if (std::move(member).get(field) || jsonr::GetKey(field, &name)) {
      return corvane::error::Plain("invalid JSON");
    }
    od::value m = field.value();
    if (name == "length") {
      int64_t length = 0;
      length_ok = jsonr::GetInt(m, &length) && length >= 0;
      if (out != nullptr) out->length = length;
    } else if (name == "hashes") {
      has_hashes = true;
      od::object hashes;
      if (m.get_object().get(hashes)) return corvane::error::Plain("missing target hashes");
      for (auto member_hash : hashes) {
        od::field h;
        std::string_view alg;
        std::string_view text;
        if (std::move(member_hash).get(h) || jsonr::GetKey(h, &alg)) {
          return corvane::error::Plain("invalid JSON");
        }
        if (jsonr::GetString(h.value(), &text) || !IsBase64(text)) {
          return corvane::error::Plain("bad digest for " + std::string(alg));
        }
        // IsBase64 has just accepted the same text, so the decoder's result needs no check.
        if (out != nullptr) Base64Decode(text, &out->hashes[std::string(alg)]);
      }
    } else if (name == "custom" && out != nullptr && !IsNull(m)) {
      std::string_view raw;
      od::json_type type;
      if (m.type().get(type)) return corvane::error::Plain("invalid JSON");
      // The custom value is kept as its raw text, not interpreted. An object or a list has to be
      // opened to find where it ends, while a string, number or boolean is a single token.
      if (type == od::json_type::object) {
        od::object o;
        if (m.get_object().get(o) || o.raw_json().get(raw))
          return corvane::error::Plain("invalid JSON");
      } else if (type == od::json_type::array) {
        od::array a;
        if (m.get_array().get(a) || a.raw_json().get(raw))
          return corvane::error::Plain("invalid JSON");
      } else {
        raw = m.raw_json_token();
      }
      out->custom = std::string(raw);
    }
  }
  if (!length_ok) return corvane::error::Plain("bad target length");
  if (!has_hashes) return corvane::error::Plain("missing target hashes");
  return {};
}

}  // namespace

// Each lookup reads the canonical text again from the start, as ParseTargets keeps no table of
// targets. The cost grows with the position of the name in the list. No other document may be in
// use on the shared parser during the call, and a text that cannot be read gives the same empty
// answer as a missing name.
std::optional<TargetEntry> Targets::Find(const std::string& name) const {
  if (!canonical) return std::nullopt;
  SignedDoc doc(canonical);
  od::value root;
  if (doc.Open("targets", &root)) return std::nullopt;
  std::optional<TargetEntry> found;
  (void)ForEachMember(root, "targets", "", [&](std::string_view member, od::value v) {
    if (member != "targets") return Step();
    (void)ForEachMember(v, "targets", "", [&](std::string_view target, od::value entry) {
      if (target != name) return Step();
      TargetEntry e;
      // The entry is filled in a local first, so one that fails its check is reported as not
      // found, never as half read.
      if (!ReadTargetEntry(entry, &e)) found = std::move(e);
      // Names are unique in the canonical text, so nothing after the first match needs reading.
      return Step::Stop();
    });
    // This ends the outer walk as well; members after "targets" are left unread.
    return Step::Stop();
  });
  return found;
}

namespace {

// One reading of an envelope. With in_place, the "signed" value is matched
// against its canonical form instead of written out; *diverged then tells
// that it did not match, and nothing read is to be used.
corvane::error ReadEnvelope(const SharedText& bytes, std::string_view role, bool in_place,
                            Envelope* out, bool* diverged) {
  od::parser& parser = jsonr::Parser();
  od::document doc;
  if (auto e = parser.iterate(jsonr::Padded(bytes)).get(doc)) {
    return Invalid(role, jsonr::JsonError(e).Text());
  }
  od::object obj;
  if (auto e = doc.get_object().get(obj)) {
    // A wrong type means that the root is something other than an object; other errors mean broken
    // text. For the wrong type, "[1" is called "not a JSON object" from its first byte, while
    // "<html>" is called "invalid JSON".
    if (e != simdjson::INCORRECT_TYPE) return Invalid(role, jsonr::JsonError(e).Text());
    // Told apart by the first byte only: reading a huge array to the end
    // just to name the complaint would cost what the shape check saves.
    const size_t at = bytes.view().find_first_not_of(" \t\r\n");
    const bool json_like =
        at != std::string_view::npos &&
        std::string_view("[\"-0123456789tfn").find(bytes.view()[at]) != std::string_view::npos;
    return Invalid(role, json_like ? "not a JSON object" : "invalid JSON");
  }
  std::optional<SharedText> canonical;
  std::vector<std::string> seen;
  for (auto member : obj) {
    od::field field;
    std::string_view name;
    if (auto e = std::move(member).get(field)) return Invalid(role, jsonr::JsonError(e).Text());
    if (auto e = jsonr::GetKey(field, &name)) return Invalid(role, jsonr::JsonError(e).Text());
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return Invalid(role, strutil::Sprintf("duplicate key %s", name));
    }
    seen.emplace_back(name);
    od::value v = field.value();
    if (name == "signed") {
      od::json_type type;
      if (auto e = v.type().get(type)) return Invalid(role, jsonr::JsonError(e).Text());
      if (type != od::json_type::object) return Invalid(role, "missing signed");
      if (in_place) {
        std::string_view slice;
        bool matches = false;
        // Depth 2 because the envelope's own object is depth 1. The end of the whole buffer is
        // passed as the limit for the comparison.
        if (auto err = jsonr::MatchCanonical(v, 2, bytes.data() + bytes.size(), &slice, &matches)) {
          return Invalid(role, err.Text());
        }
        if (!matches) {
          *diverged = true;
          return {};
        }
        // The canonical text is a slice of the served bytes, passed along with the buffer it lies
        // in, so the signed part is not copied.
        canonical = SharedText(bytes.buffer(), slice);
      } else {
        PaddedBuffer written;
        written.Reserve(bytes.size());
        if (auto err = jsonr::AppendCanonical(v, 2, &written)) return Invalid(role, err.Text());
        canonical = Share(std::move(written));
      }
    } else if (name == "signatures") {
      // Null stands for an empty list of signatures and is no error at this stage.
      if (IsNull(v)) continue;
      od::array sigs;
      if (v.get_array().get(sigs)) return Invalid(role, "signatures is not a list");
      for (auto item : sigs) {
        // The shape is checked at the first entry that does not fit; a
        // signature that is not base64 counts for nothing, like a wrong one.
        Signature sig;
        // These are views into the document or the parser's buffer; what is kept of them is copied
        // into sig before the function returns.
        std::string_view key_id, method, sig_text;
        bool has_id = false, has_method = false, has_sig = false;
        od::value entry;
        if (auto e = std::move(item).get(entry)) return Invalid(role, jsonr::JsonError(e).Text());
        auto err = ForEachMember(
            entry, role, "bad signature entry", [&](std::string_view m, od::value mv) -> Step {
              std::string_view* target = m == "keyid"    ? &key_id
                                         : m == "method" ? &method
                                         : m == "sig"    ? &sig_text
                                                         : nullptr;
              if (target == nullptr) {
                PaddedBuffer ignored;
                // On-demand parsing checks only what is read, so an unknown member is walked in
                // full to find malformed or duplicate content. Its depth is 4: envelope 1,
                // signature list 2, entry 3, value 4.
                if (auto err = jsonr::AppendCanonical(mv, 4, &ignored)) {
                  return Invalid(role, err.Text());
                }
                return {};
              }
              bool& has = m == "keyid" ? has_id : m == "method" ? has_method : has_sig;
              // A repeated "keyid", "method" or "sig" fails the envelope instead of letting the
              // last one win.
              if (has || !GetString(mv, target)) {
                return Invalid(role, "bad signature entry");
              }
              has = true;
              return {};
            });
        if (err) return err;
        if (!has_id || !has_method || !has_sig) return Invalid(role, "bad signature entry");
        // An entry whose text is not base64 stays in the list without key ID, method or signature
        // bytes, so the list still has one element for each entry served.
        if (Base64Decode(sig_text, &sig.sig)) {
          sig.key_id = std::string(key_id);
          sig.method = std::string(method);
        } else {
          sig.sig.clear();
        }
        out->signatures.push_back(std::move(sig));
      }
    } else {
      // Not used, but held to the same rules as the rest.
      PaddedBuffer ignored;
      if (auto err = jsonr::AppendCanonical(v, 2, &ignored)) return Invalid(role, err.Text());
    }
  }
  // The walk ends at the object's closing brace, so anything after it is noticed only here.
  if (!jsonr::AtEnd(doc)) return Invalid(role, "invalid JSON");
  if (!canonical) return Invalid(role, "missing signed");
  out->canonical = std::move(*canonical);
  return {};
}

}  // namespace

corvane::error ParseEnvelope(const SharedText& bytes, std::string_view role, Envelope* out,
                             bool in_place) {
  // The result is built in a local, and *out changes only on success. In the first pass an error
  // is final and not retried, because MatchCanonical reports one only where AppendCanonical would
  // give the same.
  bool diverged = false;
  Envelope env;
  if (in_place) {
    if (auto err = ReadEnvelope(bytes, role, true, &env, &diverged)) return err;
    if (!diverged) {
      *out = std::move(env);
      return {};
    }
    // Signatures that stood before "signed" were already added when the texts diverged. Without
    // this reset the second reading would add them again.
    env = Envelope();
  }
  // Not canonical as served: the form is written out.
  if (auto err = ReadEnvelope(bytes, role, false, &env, &diverged)) return err;
  *out = std::move(env);
  return {};
}

corvane::error ParseEnvelope(const std::string& bytes, std::string_view role, Envelope* out) {
  // The string is first copied into a SharedText, which provides the padding the parser reads past
  // the end.
  return ParseEnvelope(ShareCopy(bytes), role, out);
}

corvane::error ReadVersion(const Envelope& env, int64_t* out) {
  // The canonical text is opened without knowing the role, and the walk stops at "version", so
  // this costs less than a full parse and says nothing about the other members.
  SignedDoc doc(env.canonical);
  od::value root;
  if (auto err = doc.Open("signed", &root)) return err;
  bool found = false;
  auto err = ForEachMember(root, "signed", "not a JSON object",
                           [&](std::string_view name, od::value v) -> Step {
                             if (name != "version") return {};
                             // Zero is accepted here, unlike in Common::Take. On failure *out may
                             // already hold a number, so it is to be used only when no error is
                             // returned.
                             found = jsonr::GetInt(v, out) && *out >= 0;
                             return Step::Stop();
                           });
  if (err || !found) return corvane::error::Plain("bad version");
  return {};
}

// Errors come in a fixed order: first what the walk meets, then the head (type, version, expiry),
// then missing keys or roles. *out is filled during the walk, so after an error its content is not
// to be used. Whether the key IDs of a role exist among the keys is not checked here.
corvane::error ParseRoot(const Envelope& env, Root* out) {
  SignedDoc doc(env.canonical);
  od::value root;
  if (auto err = doc.Open("root", &root)) return err;
  Common common;
  bool has_keys = false;
  bool has_roles = false;
  auto err = ForEachMember(
      root, "root", "not a JSON object", [&](std::string_view name, od::value v) -> Step {
        if (common.Take(name, v)) return {};
        if (name == "keys") {
          has_keys = true;
          return ParseKeys(v, "root", &out->keys, /*certificate_facts=*/true);
        }
        if (name == "roles") {
          has_roles = true;
          return ForEachMember(v, "root", "missing roles",
                               [&](std::string_view role, od::value r) -> Step {
                                 // Roles with other names are skipped unread, so a malformed one
                                 // does not fail the root.
                                 if (role != "root" && role != "snapshot" && role != "targets" &&
                                     role != "timestamp") {
                                   return {};
                                 }
                                 RoleKeys rk;
                                 if (auto err = ParseRoleKeys(r, "root", &rk)) return err;
                                 out->roles[std::string(role)] = std::move(rk);
                                 return {};
                               });
        }
        return {};
      });
  if (err) return err;
  if (auto err = common.Check("Root", "root", &out->version, &out->expires)) return err;
  if (!has_keys) return Invalid("root", "missing keys");
  if (!has_roles) return Invalid("root", "missing roles");
  // A root has to define all four roles, so code that runs after a successful parse can look each
  // of them up without a check.
  for (const char* name : {"root", "snapshot", "targets", "timestamp"}) {
    if (!out->roles.contains(name)) return Invalid("root", std::string("missing role ") + name);
  }
  return {};
}

// A timestamp or snapshot: the common head and "meta", whose entries go to
// visit(file name, entry).
template <typename Visit>
corvane::error ParseMetaRole(const Envelope& env, std::string_view type, std::string_view role,
                             int64_t* version, Instant* expires, Visit&& visit) {
  SignedDoc doc(env.canonical);
  od::value root;
  if (auto err = doc.Open(role, &root)) return err;
  Common common;
  bool has_meta = false;
  auto err = ForEachMember(root, role, "not a JSON object",
                           [&](std::string_view name, od::value v) -> Step {
                             if (common.Take(name, v)) return {};
                             if (name != "meta") return {};
                             has_meta = true;
                             return ForEachMember(v, role, "missing meta", visit);
                           });
  if (err) return err;
  // Version and expiry are stored only after the visitor has seen the "meta" entries, so a visitor
  // cannot rely on them.
  if (auto err = common.Check(type, role, version, expires)) return err;
  if (!has_meta) return Invalid(role, "missing meta");
  return {};
}

corvane::error ParseTimestamp(const Envelope& env, Timestamp* out) {
  auto err = ParseMetaRole(env, "Timestamp", "timestamp", &out->version, &out->expires,
                           [&](std::string_view file, od::value m) -> Step {
                             // Only the snapshot's entry is used; others are skipped without a
                             // check of their form.
                             if (file != "snapshot") return {};
                             FileMeta fm;
                             if (auto err = ParseFileMeta(m, "timestamp", &fm)) return err;
                             out->snapshot = std::move(fm);
                             return {};
                           });
  if (err) return err;
  if (!out->snapshot) return Invalid("timestamp", "missing snapshot");
  return {};
}

corvane::error ParseSnapshot(const Envelope& env, Snapshot* out) {
  auto err = ParseMetaRole(env, "Snapshot", "snapshot", &out->version, &out->expires,
                           [&](std::string_view file, od::value m) -> Step {
                             // Unlike in the timestamp, one malformed entry fails the whole
                             // snapshot, whichever file it names. Entries are stored under the
                             // name as written, so a delegation such as "targets/a" is found by
                             // its full role name.
                             FileMeta fm;
                             if (auto err = ParseFileMeta(m, "snapshot", &fm)) return err;
                             out->meta[std::string(file)] = std::move(fm);
                             return {};
                           });
  if (err) return err;
  // The trust server always lists both: a snapshot without them names no
  // root to compare with and no targets to load.
  if (!out->meta.contains("root")) return Invalid("snapshot", "missing root");
  if (!out->meta.contains("targets")) return Invalid("snapshot", "missing targets");
  return {};
}

// Null means no delegations. Delegations are added to out in document order, and those before a
// bad one stay there when an error is returned, so the caller has to drop out on failure.
corvane::error ParseDelegations(od::value v, std::string_view role, Targets* out) {
  if (IsNull(v)) return {};
  return ForEachMember(
      v, role, "delegations is not an object", [&](std::string_view name, od::value m) -> Step {
        if (name == "keys") {
          return ParseKeys(m, role, &out->delegation_keys, /*certificate_facts=*/false);
        }
        if (name != "roles" || IsNull(m)) return {};
        od::array roles;
        if (m.get_array().get(roles)) return Invalid(role, "delegation roles is not a list");
        for (auto item : roles) {
          od::value r;
          if (auto e = std::move(item).get(r)) return Invalid(role, jsonr::JsonError(e).Text());
          Delegation d;
          if (auto err = ParseRoleKeys(r, role, &d.keys, &d.name, &d.paths)) return err;
          // A role hands out only names below its own: one that points at
          // "root", a sibling or "../" is no delegation the server writes.
          if (!IsBelow(role, d.name)) {
            // Role "targets/a" may hand out "targets/a/b" but not "targets/b" or "targets/a"
            // itself. A name two levels down passes here; IsChildRoleName is the stricter test.
            return Invalid(role, strutil::Sprintf("bad delegated role name %q", d.name));
          }
          out->delegations.push_back(std::move(d));
        }
        return {};
      });
}

corvane::error ParseTargets(const Envelope& env, std::string_view role, Targets* out) {
  SignedDoc doc(env.canonical);
  od::value root;
  if (auto err = doc.Open(role, &root)) return err;
  Common common;
  bool has_targets = false;
  auto err = ForEachMember(
      root, role, "not a JSON object", [&](std::string_view name, od::value v) -> Step {
        if (common.Take(name, v)) return {};
        if (name == "targets") {
          has_targets = true;
          return ForEachMember(
              v, role, "missing targets", [&](std::string_view target, od::value entry) -> Step {
                // Every entry is checked now, so a malformed one fails the role at once, but none
                // is stored; Targets::Find reads the wanted one from the canonical text later.
                if (auto err = ReadTargetEntry(entry, nullptr)) {
                  return Invalid(role, strutil::Sprintf("target %q: %s", target, err.Text()));
                }
                return {};
              });
        }
        if (name == "delegations") return ParseDelegations(v, role, out);
        return {};
      });
  if (err) return err;
  if (auto err = common.Check("Targets", role, &out->version, &out->expires)) return err;
  if (!has_targets) return Invalid(role, "missing targets");
  // Find works from this text, and it is set last, so a Targets that was empty before a failed
  // parse still finds nothing.
  out->canonical = env.canonical;
  return {};
}

// IsBelow has to come first: it proves that name is longer than parent plus the slash, which keeps
// the substr in range. With parent "targets", "targets/a" passes, while "targets/a/b" lies below
// but is no direct child.
bool IsChildRoleName(std::string_view parent, std::string_view name) {
  // ValidSegment refuses "/": only a direct child passes.
  return IsBelow(parent, name) && ValidSegment(name.substr(parent.size() + 1));
}

}  // namespace corvane::tuf
