// Local file verification: is the file just downloaded exactly the file the
// publisher signed?
//
// VerificationClient asks the trust repository registry for the signed target
// of a name; the Verifier it is compares a file with it, content hashes
// first, then size: either a file on disk, or a download by the digests
// computed as it was written, against an entry looked up before the download
// began. It never changes or deletes a file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "internal/Errors/errors.h"
#include "internal/notaryclient/notaryclient.h"
#include "internal/tuf/repository.h"

namespace corvane::verification {

// The digests of a download computed while it was written: "sha256" and
// "sha512" to their raw bytes (an algorithm that could not be computed is
// missing), and the number of bytes written.
struct StreamedDigests {
  int64_t length = 0;
  std::map<std::string, std::string> digests;
};

// The signed entry a verifier is asked for.
struct TargetQuery {
  std::string target_name;      // as in the trust data (and on disk)
  std::string repository_name;  // the base64 text of the GUN, handed on unchanged
};

// The seam through which the service verifies: the lookup of a target's
// signed entry is the one operation a verifier provides; the checks of a file
// or of a download against that entry are the same for every verifier.
class Verifier {
 public:
  virtual ~Verifier() = default;

  // The lookup on its own: logs "Retrieving metadata from notary server for
  // file <name>" and asks the registry for the signed target. A failure is
  // logged (errors::LogError) and returned unchanged, and *out is left as it
  // was. An answer without a target gives an entry with no hashes, which no
  // content matches.
  virtual corvane::error LookUpTarget(const TargetQuery& query, tuf::SignedTarget* out) = 0;

  // Verifies the file folder + "/" + target_name against the signed target
  // `target_name` of the repository `repository_name`: LookUpTarget, then the
  // file's hashes and size. Empty on success.
  corvane::error VerifyLocalFile(const std::string& target_name, const std::string& folder,
                                 const std::string& repository_name);

  // The check of a download against the entry LookUpTarget gave, on the
  // digests and byte count computed while it was written (the file is not
  // read again): logs "Verifying contents of file: <name> against notary
  // metadata", then the hash check and the size check, with VerifyLocalFile's
  // errors (their messages name folder + "/" + target_name).
  corvane::error VerifyDigests(const tuf::SignedTarget& target, const StreamedDigests& streamed,
                               const std::string& target_name, const std::string& folder) const;

 private:
  // Checks the file folder + "/" + target_name against `target`.
  corvane::error verifyTarget(const tuf::SignedTarget& target, const std::string& folder,
                              const std::string& target_name) const;
};

class VerificationClient final : public Verifier {
 public:
  explicit VerificationClient(std::shared_ptr<notaryclient::NotaryWrapper> notary_client);

  corvane::error LookUpTarget(const TargetQuery& query, tuf::SignedTarget* out) override;

  // The registry the signed targets come from.
  std::shared_ptr<notaryclient::NotaryWrapper> NotaryClient;
};

// Size of the pieces a file is hashed in; memory use does not grow with the
// file.
inline constexpr size_t kHashChunkSize = 64 * 1024;

// The hash rule on its own: every entry named exactly "sha256" or "sha512"
// must have the right length (32 or 64 bytes) and equal the digest of the
// file's content, and at least one such entry must exist. Other names are
// ignored. Streams the file at `path`; a read error ends the content where it
// occurred (the digests then almost surely differ). Comparisons take the same
// time wherever the digests differ.
bool FileMatchesHashes(const std::string& path, const std::map<std::string, std::string>& hashes);

// The same rule against digests already computed (`computed`: "sha256" and
// "sha512" to raw digests, as in StreamedDigests). A listed algorithm missing
// from `computed` fails.
bool DigestsMatch(const std::map<std::string, std::string>& computed,
                  const std::map<std::string, std::string>& hashes);

}  // namespace corvane::verification
