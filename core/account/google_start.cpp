/*
 * Draws the one-time values of a browser sign-in and puts two of them, the challenge and
 * app_state, into its start address, while the verifier stays in the PkcePair for the caller to
 * keep.
 */
#include "core/account/google_start.h"

#include "core/account/account_client.h"
#include "core/account/referral.h"

namespace talvex {

PkcePair pkce_pair() {
  PkcePair p;
  p.code_verifier = random_b64url(32);
  // The hash is taken over the verifier's base64url text, not over the raw random bytes, as S256
  // prescribes.
  p.code_challenge = sha256_b64url(p.code_verifier);
  p.app_state = random_b64url(16);
  return p;
}

std::string google_start_url(std::string_view base, const PkcePair& pkce, std::uint16_t port,
                             std::string_view platform, std::string_view device_name, std::string_view lang,
                             const std::optional<std::string>& referral) {
  std::string url(base);
  url += "/auth/google/start?";
  url += encode_query_pair("device", "1");
  url += "&" + encode_query_pair("port", std::to_string(port));
  url += "&" + encode_query_pair("app_state", pkce.app_state);
  url += "&" + encode_query_pair("code_challenge", pkce.code_challenge);
  url += "&" + encode_query_pair("platform", platform);
  url += "&" + encode_query_pair("device_name", device_name);
  url += "&" + encode_query_pair("lang", lang);
  // A text that referral_code refuses only drops the pair; the address is still built.
  if (referral)
    if (auto code = referral_code(*referral)) url += "&" + encode_query_pair("ref", *code);
  return url;
}

}  // namespace talvex
