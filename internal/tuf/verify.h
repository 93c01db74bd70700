// The checks a metadata file passes before it is trusted: signatures by a
// role's keys, the checksums its parent lists, and the error for one past its
// expiry.
//
// Thread safety: these parse nothing and read only their arguments, so any
// thread may run them (the trusted set checks cached delegated roles on helper
// threads) as long as no thread changes the arguments meanwhile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/tuf/dates.h"
#include "internal/tuf/metadata.h"

namespace corvane::tuf {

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

}  // namespace corvane::tuf
