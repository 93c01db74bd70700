// The signed metadata files a Notary trust server serves, parsed.
//
// Every file is an envelope {"signed":{...},"signatures":[...]}. Parsing never
// throws: malformed JSON, a member name given twice, wrong types, missing
// members and out-of-range numbers are errors. Signatures are checked over
// the canonical form of the "signed" value, every member kept (see verify.h);
// the role's fields are read from that same canonical text, so what is checked
// and what is used cannot differ.
//
// Thread safety: every parse (ParseEnvelope, ReadVersion, the Parse functions
// of the roles and Targets::Find) reads with the process's one JSON parser
// (jsonr::Parser()), which is not thread-safe: only the main thread may parse.
// What a parse fills in is plain data that any thread may read once it is
// done.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/tuf/crypto.h"
#include "internal/tuf/dates.h"
#include "internal/tuf/shared_text.h"

namespace corvane::tuf {

// One entry of a key map: the key object as served, whether its ID is the
// SHA-256 of its canonical form, and the parsed key (null when malformed).
struct KeyEntry {
  bool id_matches = false;
  std::shared_ptr<const PublicKey> key;
};
using KeyMap = std::map<std::string, KeyEntry>;

struct RoleKeys {
  std::vector<std::string> key_ids;
  int64_t threshold = 0;
};

// The checksums and length a parent lists for a metadata file; digests decoded.
struct FileMeta {
  int64_t length = 0;
  std::map<std::string, std::string> hashes;
};

struct Signature {
  std::string key_id;
  std::string method;
  std::string sig;  // decoded; empty when the served text was not base64
};

struct Envelope {
  // The canonical bytes of the "signed" value: what is signed. The served
  // text itself when it already was canonical, else a copy written out.
  SharedText canonical;
  std::vector<Signature> signatures;
};

struct Root {
  int64_t version = 0;
  Instant expires;
  KeyMap keys;
  std::map<std::string, RoleKeys> roles;  // root, snapshot, targets, timestamp
};

struct Timestamp {
  int64_t version = 0;
  Instant expires;
  std::optional<FileMeta> snapshot;  // set whenever ParseTimestamp succeeded
};

struct Snapshot {
  int64_t version = 0;
  Instant expires;
  std::map<std::string, FileMeta> meta;  // lists root and targets once parsed
};

struct Delegation {
  std::string name;
  RoleKeys keys;
  std::vector<std::string> paths;  // none: the role matches no name
};

struct TargetEntry {
  int64_t length = 0;
  std::map<std::string, std::string> hashes;  // digests decoded
  // The "custom" value as signed, in canonical JSON text; none when absent or
  // null. Kept as text, not parsed: the download never reads it.
  std::optional<std::string> custom;
};

struct Targets {
  int64_t version = 0;
  Instant expires;
  KeyMap delegation_keys;
  std::vector<Delegation> delegations;
  // The canonical "signed" text, kept for the lookup of one entry (entries
  // were checked for shape when parsed; none is copied out before).
  SharedText canonical;

  // The entry listed under exactly name, if any.
  std::optional<TargetEntry> Find(const std::string& name) const;
};

// Parses an envelope. role names the file in error texts. The bytes are read
// in place, and when the "signed" value is served in canonical form,
// out->canonical is that slice of them (else it is written out, as always
// when in_place is false).
corvane::error ParseEnvelope(const SharedText& bytes, std::string_view role, Envelope* out,
                             bool in_place = true);
// The same on a copy of bytes.
corvane::error ParseEnvelope(const std::string& bytes, std::string_view role, Envelope* out);

// The "version" of the signed value, whatever the role.
corvane::error ReadVersion(const Envelope& env, int64_t* out);

corvane::error ParseRoot(const Envelope& env, Root* out);
// A timestamp that lists no snapshot, or a snapshot that lists no root or no
// targets, is invalid.
corvane::error ParseTimestamp(const Envelope& env, Timestamp* out);
corvane::error ParseSnapshot(const Envelope& env, Snapshot* out);
// role is the file's role: every delegation it makes must name a role below
// it (role + "/" and parts none of which is empty, "." or "..").
corvane::error ParseTargets(const Envelope& env, std::string_view role, Targets* out);

// Whether `name` is acceptable as a delegated role of `parent`: parent + "/"
// + one segment of letters, digits, "_", "-" and "." (not "." or "..").
bool IsChildRoleName(std::string_view parent, std::string_view name);

}  // namespace corvane::tuf
