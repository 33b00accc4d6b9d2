#pragma once
// The one-time values of a browser sign-in and the address it starts at.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvex {

struct PkcePair {
  std::string code_verifier;   // 32 random bytes, base64url
  std::string code_challenge;  // SHA-256 of the verifier, base64url (S256)
  std::string app_state;       // 16 random bytes, base64url
};

PkcePair pkce_pair();

// base + "/auth/google/start?" and the query pairs in their fixed order; `ref` only for an accepted code.
std::string google_start_url(std::string_view base, const PkcePair& pkce, std::uint16_t port,
                             std::string_view platform, std::string_view device_name, std::string_view lang,
                             const std::optional<std::string>& referral);

}  // namespace talvex
