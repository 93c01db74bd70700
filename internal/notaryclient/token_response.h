// The answer of a token service to an anonymous token request.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/Errors/errors.h"
#include "internal/notaryclient/secret_string.h"

namespace corvane::notaryclient {

// Reads a token service's answer: the token ("access_token" before "token")
// and its expiry ("issued_at", or `now`, plus "expires_in" held between 60 s
// and ten years). Only the first JSON value of `body` is read. A token that
// could not go into an Authorization header as it is fails; every copy of a
// token made while reading is wiped, whether it succeeds or not.
corvane::error DecodeTokenResponse(std::string_view body, std::chrono::system_clock::time_point now,
                                   SecretString* token,
                                   std::chrono::system_clock::time_point* expiry);

}  // namespace corvane::notaryclient
