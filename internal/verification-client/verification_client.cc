/*
 * Checks content against the digests and length that notary metadata lists for a target.
 * VerifyLocalFile looks the target up and then stats and hashes the file on disk, while
 * VerifyDigests takes a target already looked up and digests already computed, and opens no file.
 * Both paths compare digests before length, so content wrong in both ways is reported as a hash
 * mismatch. Only sha256 and sha512 count: at least one must be listed, and each one listed must
 * match.
 */
#include "internal/verification-client/verification_client.h"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/digest/digest.h"
#include "internal/fsutil/fsutil.h"
#include "internal/log/log.h"

namespace corvane::verification {
namespace {

// Lengths in raw bytes, not hex: a SHA-256 digest written out as 64 hex characters fails the
// length checks below.
constexpr size_t kSha256Size = 32;
constexpr size_t kSha512Size = 64;

// Feeds the content of `path` to every digest, in fixed-size pieces. Stops
// quietly at the first read error.
void HashFile(const std::string& path, const std::vector<digest::Running*>& digests) {
  std::error_code err;
  const fsutil::File file = fsutil::Open(path, O_RDONLY, 0, &err);
  if (!file.is_open()) return;
  std::vector<char> buf(kHashChunkSize);
  // One pass over the file serves all the digests. Only the n bytes just read are fed, as a read
  // may fill less than the buffer and the rest would be stale.
  for (int64_t n; (n = file.ReadSome(buf.data(), buf.size(), &err)) > 0;) {
    for (digest::Running* d : digests)
      d->Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

// A failed digest is empty and so never equal.
bool EqualConstantTime(const std::string& want, const std::string& got, size_t size) {
  // The lengths must be settled first, because CRYPTO_memcmp reads size bytes from both sides
  // whatever they hold.
  if (want.size() != size || got.size() != size) return false;
  return CRYPTO_memcmp(want.data(), got.data(), size) == 0;
}

}  // namespace

// Returns false without opening the file when neither algorithm is listed or a listed digest has
// the wrong length.
bool FileMatchesHashes(const std::string& path, const std::map<std::string, std::string>& hashes) {
  const auto sha256 = hashes.find("sha256");
  const auto sha512 = hashes.find("sha512");
  if (sha256 == hashes.end() && sha512 == hashes.end()) return false;
  // A listed digest of the wrong length fails whatever the content.
  if (sha256 != hashes.end() && sha256->second.size() != kSha256Size) return false;
  if (sha512 != hashes.end() && sha512->second.size() != kSha512Size) return false;

  // Only the algorithms the target lists are computed.
  std::optional<digest::Running> d256, d512;
  std::vector<digest::Running*> digests;
  // emplace returns a reference to the value inside the optional, so these pointers hold only
  // while d256 and d512 stay in scope and are not emplaced again.
  if (sha256 != hashes.end()) digests.push_back(&d256.emplace(digest::Algorithm::kSha256));
  if (sha512 != hashes.end()) digests.push_back(&d512.emplace(digest::Algorithm::kSha512));
  HashFile(path, digests);

  bool match = true;
  if (d256 && !EqualConstantTime(sha256->second, d256->Finish(), kSha256Size)) match = false;
  if (d512 && !EqualConstantTime(sha512->second, d512->Finish(), kSha512Size)) match = false;
  return match;
}

// Applies the rule of FileMatchesHashes to digests computed elsewhere. What the target lists
// decides: with both algorithms listed and only sha256 computed the result is false, while a
// computed digest that is not listed is ignored.
bool DigestsMatch(const std::map<std::string, std::string>& computed,
                  const std::map<std::string, std::string>& hashes) {
  const auto sha256 = hashes.find("sha256");
  const auto sha512 = hashes.find("sha512");
  if (sha256 == hashes.end() && sha512 == hashes.end()) return false;
  bool match = true;
  for (const auto& [want, size] :
       {std::pair{sha256, kSha256Size}, std::pair{sha512, kSha512Size}}) {
    if (want == hashes.end()) continue;
    const auto got = computed.find(want->first);
    // The order matters: got is dereferenced only once it is known to exist, and both lengths are
    // checked before size bytes are compared.
    if (want->second.size() != size || got == computed.end() || got->second.size() != size ||
        CRYPTO_memcmp(want->second.data(), got->second.data(), size) != 0) {
      match = false;
    }
  }
  return match;
}

VerificationClient::VerificationClient(std::shared_ptr<notaryclient::NotaryWrapper> notary_client)
    : NotaryClient(std::move(notary_client)) {}

// A failed lookup is returned before the file is touched.
corvane::error Verifier::VerifyLocalFile(const std::string& target_name, const std::string& folder,
                                         const std::string& repository_name) {
  tuf::SignedTarget target;
  if (corvane::error err = LookUpTarget({target_name, repository_name}, &target)) return err;
  log::Printf("Verifying contents of file: %s against notary metadata", target_name);
  return verifyTarget(target, folder, target_name);
}

// On error *out is left as it was. Success does not mean that a target was found: that case
// surfaces later, as a hash mismatch.
corvane::error VerificationClient::LookUpTarget(const TargetQuery& query, tuf::SignedTarget* out) {
  log::Printf("Retrieving metadata from notary server for file %s", query.target_name);
  std::optional<tuf::SignedTarget> target;
  if (corvane::error err =
          NotaryClient->GetTargetByName(query.target_name, query.repository_name, &target)) {
    errors::LogError(err);
    return err;
  }
  // An answer without a target fails closed: no hashes, no match.
  *out = target.value_or(tuf::SignedTarget{});
  return {};
}

namespace {

corvane::error HashMismatch() {
  return errors::E(
      errors::Message{"Verification error: file content did not match expected hashes"});
}

corvane::error SizeMismatch(const std::string& path) {
  return errors::E(errors::Message{"Verification error: File size check failed for file: " + path});
}

}  // namespace

// The folder serves only to name the path in the size error.
corvane::error Verifier::VerifyDigests(const tuf::SignedTarget& target,
                                       const StreamedDigests& streamed,
                                       const std::string& target_name,
                                       const std::string& folder) const {
  log::Printf("Verifying contents of file: %s against notary metadata", target_name);
  if (!DigestsMatch(streamed.digests, target.hashes)) return HashMismatch();
  if (streamed.length != target.length) return SizeMismatch(folder + "/" + target_name);
  return {};
}

corvane::error Verifier::verifyTarget(const tuf::SignedTarget& target, const std::string& folder,
                                      const std::string& target_name) const {
  // Joined as given, never cleaned.
  const std::string path = folder + "/" + target_name;

  fsutil::FileInfo info;
  // HashFile reports no errors, so this is where a missing file gets an error of its own instead
  // of a hash mismatch. Every stat failure is given KindNotExist; the cause keeps the actual one.
  if (std::error_code err = fsutil::Stat(path, &info)) {
    const corvane::error cause = fsutil::PathError("stat", path, err);
    return errors::E(errors::Message{"Failed to read file at: " + path}, errors::KindNotExist,
                     cause);
  }
  if (!FileMatchesHashes(path, target.hashes)) return HashMismatch();
  if (info.size != target.length) return SizeMismatch(path);
  return {};
}

}  // namespace corvane::verification
