// The signed metadata files a Notary trust server serves, parsed and checked.
//
// Every file is an envelope {"signed":{...},"signatures":[...]}. Parsing never
// throws: malformed JSON, a member name given twice, wrong types, missing
// members and out-of-range numbers are errors. Signatures are checked over
// the canonical form of the "signed" value, every member kept; the role's
// fields are read from that same canonical text, so what is checked and what
// is used cannot differ.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/tuf/crypto.h"
#include "internal/tuf/shared_text.h"

namespace corvane::tuf {

// A point in time with the range of metadata dates (years 1 to 9999), which
// system_clock's nanosecond time_point cannot hold.
struct Instant {
  int64_t seconds = 0;  // since the Unix epoch
  int32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};
Instant ToInstant(std::chrono::system_clock::time_point t);
// RFC 3339 ("2026-12-28T06:03:18.919381673Z", or with a numeric offset).
bool ParseTime(std::string_view text, Instant* out);
// "Mon Jan 2 15:04:05 UTC 2006": weekday, month, unpadded day, time, zone, year.
std::string FormatTime(Instant t);
// t plus six calendar months (a day past the month's end rolls over).
Instant AddSixMonths(Instant t);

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
  std::optional<nlohmann::json> custom;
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

// Parses an envelope. role names the file in error texts. Bytes with room for
// simdjson's padding after them (see NewFileBuffer) are read in place, and
// when the "signed" value is served in canonical form, out->canonical is
// that slice of them (else it is written out, as always when in_place is
// false).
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

// Signatures checked at most under one key ID, in document order.
inline constexpr int kMaxSignaturesPerKeyId = 4;

// Checks that env carries valid signatures by at least role.threshold
// distinct keys of role. Only keys listed in role.key_ids and in keys count,
// each public key once (a bare key and a certificate carrying it are one key),
// and only when its ID matches its content; accept, when given, further limits
// which key IDs count. Under each such key ID the signatures are checked in
// document order until one verifies, at most kMaxSignaturesPerKeyId of them;
// those under other key IDs are skipped unchecked, so the work stays bounded
// by the keys listed.
corvane::error VerifySignatures(const Envelope& env, const KeyMap& keys, const RoleKeys& role,
                                std::string_view role_name,
                                const std::vector<std::string>* accept = nullptr);

// Checks data against the checksums listed in meta (sha256 and sha512; other
// algorithms are ignored).
corvane::error CheckHashes(std::string_view data, const FileMeta& meta, std::string_view role);
// Whether data matches every sha256/sha512 checksum in meta (at least one).
bool HashesMatch(std::string_view data, const FileMeta& meta);

// The error for metadata past its expiry (IsExpired); the updater logs it.
corvane::error ExpiredError(std::string_view role, Instant expires);
// Whether `name` is acceptable as a delegated role of `parent`: parent + "/"
// + one segment of letters, digits, "_", "-" and "." (not "." or "..").
bool IsChildRoleName(std::string_view parent, std::string_view name);

}  // namespace corvane::tuf
