#include "tests/support/minisign_keys.h"

#include <sodium.h>
#include <stdexcept>

#include "core/runtime/fs.h"

namespace talvex::test {

MinisignKeys::MinisignKeys() {
  // The tool writes the key id in the file's comment without its leading zeros. The tests want the
  // full form the release key has (152 characters in base64), so a key whose id starts with a zero
  // digit (one in sixteen) is made again.
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto r = run_process({"minisign", "-G", "-f", "-W", "-p", (dir_ / "key.pub").string(), "-s",
                          (dir_ / "key.sec").string()});
    if (r.exit_code != 0) throw std::runtime_error("minisign -G failed: " + r.err);
    const std::string text = public_key_file();
    const std::string comment = text.substr(0, text.find('\n'));
    if (comment.size() - comment.rfind(' ') - 1 == 16) return;
  }
  throw std::runtime_error("minisign -G made no key with a full key id in 64 tries");
}

std::string MinisignKeys::public_key_file() const { return read_file(dir_ / "key.pub").value_or(""); }

std::string MinisignKeys::public_key_base64() const { return base64_of(public_key_file()); }

std::string MinisignKeys::sign(const std::filesystem::path& file, bool legacy, const std::string& trusted_comment) const {
  const auto sig = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-x", sig, "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  argv.push_back("-m");
  argv.push_back(file.string());
  auto r = run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error("minisign -S failed: " + r.err);
  return read_file(sig).value_or("");
}

std::string base64_of(const std::string& bytes) {
  if (sodium_init() < 0) return "";
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace talvex::test
