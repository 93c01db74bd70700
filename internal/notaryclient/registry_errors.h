// The error texts of a failed token request, by the Docker Registry v2
// conventions.
#pragma once

#include <string_view>

#include "internal/Errors/errors.h"
#include "internal/httpclient/http_client.h"

namespace corvane::notaryclient {

// The error a failed token request answers with: "received unexpected HTTP
// status: ..." outside 4xx; for a 401, the OAuth errors of its bearer
// challenge; otherwise the JSON error forms of the body ("details", or the
// "errors" list), one per line under "errors:" when there are several.
corvane::error HandleErrorResponse(const http::Response& response, std::string_view body);

}  // namespace corvane::notaryclient
