#pragma once
// A minisign key pair made by the real minisign tool in a temporary folder, and signatures it makes.
#include <filesystem>
#include <string>

#include "tests/support/test_util.h"

namespace talvex::test {

class MinisignKeys {
 public:
  MinisignKeys();
  // The public key file's text and its base64 (the form the application context keeps).
  std::string public_key_file() const;
  std::string public_key_base64() const;
  // The .minisig text for the file; legacy selects the older, not prehashed form.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:package") const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

std::string base64_of(const std::string& bytes);

}  // namespace talvex::test
