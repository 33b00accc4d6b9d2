#include <fcntl.h>
#include <unistd.h>

#include "core/update/minisign.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/scratch_file.h"
#include "tests/fuzz/split.h"

namespace talvex::fuzz {

// The public key's text, the signature's text and the signed file, separated by NUL bytes.
void minisign_target(std::string_view data) {
  const auto parts = split_at_nul(data);
  auto key = parse_minisign_public_key(parts[0]);
  if (!key && parts.size() == 1) {
    (void)parse_minisign_signature(parts[0]);
    return;
  }
  if (parts.size() < 2) return;
  auto sig = parse_minisign_signature(parts[1]);
  if (!key || !sig) return;
  const std::string_view message = parts.size() >= 3 ? data.substr(parts[0].size() + parts[1].size() + 2) : "";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  auto in_memory = verify_minisign(bytes, *sig, *key);
  if (!in_memory) FUZZ_CHECK(in_memory.error().full().find("signature") != std::string::npos);

  // The installer checks the package through its descriptor: the verdict must be the same.
  ScratchFile file("package", message);
  const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  auto from_file = verify_minisign_fd(fd, *sig, *key);
  ::close(fd);
  FUZZ_CHECK(from_file.has_value() == in_memory.has_value());
}

}  // namespace talvex::fuzz
