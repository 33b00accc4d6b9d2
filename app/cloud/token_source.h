#pragma once
// Where a cloud stream gets its access token. The account subsystem supplies the token of the stored
// session; until it is part of the build, no session is ever found.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace talvex {

struct Shared;

// Why no token could be had: the account server's code and message, and its HTTP status (0 when no
// answer came).
struct TokenFailure {
  std::string code;
  std::string message;
  std::uint16_t status = 0;
};

using TokenSource = std::function<std::expected<std::string, TokenFailure>()>;

// A token valid for at least another minute, or why there is none. May block on the account server.
std::expected<std::string, TokenFailure> cloud_access_token(Shared& shared);

// The failure's message, or its code and status when it has none: "auth (401)".
std::string token_failure_text(const TokenFailure& f);

}  // namespace talvex
