/*
 * Turns Unix seconds into UTC text and 16 bytes into an identifier string. new_install_id obtains
 * those bytes from the kernel, or else from a hash, and passes them through format_install_id in
 * both cases, so the version and variant bits are set either way.
 */
#include "core/diag/report_ids.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/random.h>
#include <unistd.h>

#include <openssl/sha.h>

namespace talvex {

std::string format_utc_timestamp(std::int64_t s) {
  std::int64_t days = s / 86400;
  std::int64_t sod = s % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and second
  // -1, which become day -1 and second 86399, or 1969-12-31T23:59:59Z.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 over 400-year eras, years starting in March.
  std::int64_t z = days + 719468;
  // The shift by 146096 makes the division round down for negative z, so doe stays within 0 to
  // 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0, which puts the leap day last; January and February (10 and
  // 11) therefore belong to the next calendar year.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(sod / 3600),
                static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
  return buf;
}

std::string format_install_id(const unsigned char (&in)[16]) {
  unsigned char b[16];
  std::memcpy(b, in, 16);
  // Only the high bits change: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

std::string new_install_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked for, so each call continues at got.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
    std::string seed = std::to_string(secs.count()) + "." + std::to_string(nanos.count()) + std::to_string(::getpid());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
    // The first 16 of the digest's 32 bytes replace the whole buffer, including any part already
    // filled.
    std::memcpy(bytes, digest, sizeof bytes);
  }
  return format_install_id(bytes);
}

}  // namespace talvex
