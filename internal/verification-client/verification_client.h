// Local file verification: is the file just downloaded exactly the file the
// publisher signed?
//
// VerificationClient asks the trust repository registry for the signed target
// of a name and compares the file on disk with it, content hashes first, then
// size. It never changes or deletes the file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/Errors/errors.h"
#include "internal/notaryclient/notaryclient.h"
#include "internal/tuf/repository.h"

namespace corvane::verification {

// The digests of a file's content computed while it was written: "sha256"
// and "sha512" to their raw bytes (an algorithm that could not be computed
// is missing), and the number of bytes hashed.
struct StreamedDigests {
  int64_t length = -1;
  std::map<std::string, std::string> digests;
};
// Hands them over; called at most once, only when they are needed.
using DigestSource = std::function<StreamedDigests()>;

class Verifier {
 public:
  virtual ~Verifier() = default;

  // Verifies the file folder + "/" + target_name against the signed target
  // `target_name` of the repository `repository_name`. Empty on success.
  virtual corvane::error VerifyLocalFile(const std::string& target_name, const std::string& folder,
                                         const std::string& repository_name) = 0;

  // Like VerifyLocalFile, but reads the file at `file_path` (a download not
  // yet moved into place). Messages still name folder + "/" + target_name.
  virtual corvane::error VerifyFileAs(const std::string& file_path, const std::string& target_name,
                                      const std::string& folder,
                                      const std::string& repository_name) = 0;

  // Like VerifyFileAs, but compares the signed hashes with the digests from
  // `digests` instead of reading the file again, when they cover the whole
  // file (as many bytes hashed as the file holds). This default reads the
  // file.
  virtual corvane::error VerifyDownloadAs(const std::string& file_path,
                                          const DigestSource& /*digests*/,
                                          const std::string& target_name, const std::string& folder,
                                          const std::string& repository_name) {
    return VerifyFileAs(file_path, target_name, folder, repository_name);
  }
};

class VerificationClient final : public Verifier {
 public:
  explicit VerificationClient(std::shared_ptr<notaryclient::NotaryWrapper> notary_client);

  corvane::error VerifyLocalFile(const std::string& target_name, const std::string& folder,
                                 const std::string& repository_name) override;
  corvane::error VerifyFileAs(const std::string& file_path, const std::string& target_name,
                              const std::string& folder,
                              const std::string& repository_name) override;
  corvane::error VerifyDownloadAs(const std::string& file_path, const DigestSource& digests,
                                  const std::string& target_name, const std::string& folder,
                                  const std::string& repository_name) override;

  // The registry the signed targets come from.
  std::shared_ptr<notaryclient::NotaryWrapper> NotaryClient;

 private:
  // Checks the file at `file_path` against `target`; messages name
  // folder + "/" + target_name. The content's digests come from `streamed`
  // when it is given and covers the file.
  corvane::error verifyTarget(const tuf::SignedTarget& target, const std::string& folder,
                              const std::string& target_name, const std::string& file_path,
                              const DigestSource* streamed = nullptr);
  corvane::error lookupAndVerify(const std::string& file_path, const DigestSource* streamed,
                                 const std::string& target_name, const std::string& folder,
                                 const std::string& repository_name);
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
bool HashesMatch(const std::string& path, const std::map<std::string, std::string>& hashes);

// The same rule against digests already computed (`computed`: "sha256" and
// "sha512" to raw digests, as in StreamedDigests). A listed algorithm missing
// from `computed` fails.
bool DigestsMatch(const std::map<std::string, std::string>& computed,
                  const std::map<std::string, std::string>& hashes);

}  // namespace corvane::verification
