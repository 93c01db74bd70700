// The transport through which the TUF client talks to a Notary trust server.
#pragma once

#include <memory>
#include <string>

#include "internal/Errors/errors.h"
#include "internal/tuf/remote.h"

namespace corvane::notaryclient {

// Pings <server_url>/v2/, records the server's authentication challenge and
// returns a transport that adds User-Agent "corvane" and anonymous bearer
// tokens for pull access to `repository_name`.
corvane::error makeHubTransport(const std::string& server_url, const std::string& repository_name,
                                std::shared_ptr<tuf::Remote>* out);

}  // namespace corvane::notaryclient
