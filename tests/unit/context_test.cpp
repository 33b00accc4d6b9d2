/*
 * Checks the application context built by generated_context: its identity, content policy, icon,
 * permissions and updater settings. The updater's public key is decoded down to its bytes, and a
 * key file of the same form is then tried with the minisign program, which has to be installed.
 * The last tests go through assemble_app_context, which runs a given builder: one measures the
 * stack the builder gets, the other lets it panic and expects the process to exit.
 */
#include <pthread.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "config/app_context.h"
#include "config/page_scripts.h"
#include "core/runtime/fs.h"
#include "core/runtime/panic.h"
#include "tests/support/test_util.h"

namespace talvex {
namespace {

// EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is taken off for each "=":
// "QQ==" decodes to 3 bytes and is cut to 1. Output is three bytes for four characters, so a
// buffer of the input's size is enough. Malformed input gives an empty string.
std::string b64decode(const std::string& in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  std::size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

TEST(AppContext, IdentityVersionAndPolicy) {
  auto ctx = generated_context(embedded_page_assets());
  EXPECT_EQ(ctx.config.product_name, "Lumen Quokkas");
  EXPECT_EQ(ctx.config.program_name, "lumen-quokkas");
  EXPECT_EQ(ctx.config.identifier, "com.dravikquokka.lumenquokkas.desktop");
  EXPECT_EQ(ctx.config.identifier.size(), 37u);
  EXPECT_EQ(ctx.package.version, (SemVer{0, 1, 20, "", ""}));
  EXPECT_EQ(ctx.package.version.text(), "0.1.20");
  EXPECT_EQ(ctx.package.description.size(), 88u);
  EXPECT_EQ(ctx.package.package_name, "talvex-app");
  EXPECT_TRUE(ctx.config.global_page_api);
  EXPECT_FALSE(ctx.config.serve_local_files);
  EXPECT_TRUE(ctx.config.local_file_paths.empty());
  EXPECT_FALSE(ctx.tray_icon);
  EXPECT_FALSE(ctx.page_isolation);

  const auto& csp = ctx.config.content_security_policy;
  EXPECT_TRUE(csp.starts_with("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src "))
      << csp;
  // Three separators mean four directives, the ones listed above, so nothing follows connect-src.
  EXPECT_EQ(std::count(csp.begin(), csp.end(), ';'), 3);
  // Without script-src, browsers apply default-src to scripts, so 'self' governs them and inline
  // scripts are refused.
  EXPECT_EQ(csp.find("script-src"), std::string::npos);

  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  EXPECT_EQ(ctx.default_window_icon.height, 32u);
  // 32 x 32 pixels at four bytes each make 4096.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx.page_scripts.size(), 3u);
  EXPECT_EQ(ctx.permissions.allowed().size(), 92u);
  EXPECT_TRUE(ctx.assets.lookup("/index.html"));
}

// The refused forms include a leading zero in a number ("01.1.1") or in a numeric pre-release part
// ("1.2.3-01"), and a dash with nothing after it.
TEST(AppContext, SemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"0.1.20", true},  {"1.2.3-rc.1+b.5", true}, {"01.1.1", false}, {"1.2", false},
               {"1.2.3.4", false}, {"1.2.3-", false},        {"1.2.3-01", false}, {"a.b.c", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.ok) << c.text;
  // The pre-release part comes back without its dash and without the build part after the plus
  // sign.
  EXPECT_EQ(parse_semver("1.2.3-rc.1+b.5")->pre, "rc.1");
}

TEST(AppContext, UpdaterSettings) {
  auto ctx = generated_context({});
  const auto& ps = ctx.config.plugin_settings;
  ASSERT_EQ(ps.size(), 1u);
  const auto& up = ps.at("updater");
  std::vector<std::string> keys;
  for (auto it = up.begin(); it != up.end(); ++it) keys.push_back(it.key());
  // Comparing the whole list also catches a key that was added.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(up["endpoints"].size(), 2u);
  for (const auto& e : up["endpoints"]) {
    std::string url = e.get<std::string>();
    EXPECT_TRUE(url.starts_with("https://")) << url;
    // The placeholders must still be unfilled in the settings.
    EXPECT_TRUE(url.ends_with("/updates/desktop/{{target}}-{{arch}}.json")) << url;
  }
  EXPECT_EQ(up["endpoints"][0].get<std::string>(), update_endpoints()[0]);
  EXPECT_EQ(up["windows"], (Json{{"installMode", "passive"}}));

  std::string pub = up["pubkey"].get<std::string>();
  // The key is encoded twice. These 152 characters decode to 114 bytes: a 56-character comment, a
  // newline, a 56-character key line and a newline. The key line decodes to 42 bytes: 2 for the
  // algorithm, 8 for the key id and 32 for the key.
  ASSERT_EQ(pub.size(), 152u);
  std::string text = b64decode(pub);
  ASSERT_EQ(text.size(), 114u);
  ASSERT_TRUE(text.ends_with("\n"));
  auto nl = text.find('\n');
  // The 2 leaves out both newlines: 114 - 56 - 2 = 56.
  std::string comment = text.substr(0, nl), key_line = text.substr(nl + 1, text.size() - nl - 2);
  EXPECT_EQ(comment.size(), 56u);
  EXPECT_EQ(key_line.size(), 56u);
  std::string key = b64decode(key_line);
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  char id[17];
  std::uint64_t kid = 0;
  // The id is stored with its lowest byte first, so the loop goes from byte 9 down to byte 2 and
  // shifts the highest in first. Printed as 16 hex digits, it must equal the id in the comment.
  for (int i = 7; i >= 0; --i) kid = (kid << 8) | static_cast<unsigned char>(key[2 + static_cast<std::size_t>(i)]);
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(kid));
  EXPECT_EQ(comment, std::string("untrusted comment: minisign public key: ") + id);
}

// The stored two-line form (with the comment written as our key carries it) is a key file that
// minisign itself verifies signatures with.
TEST(AppContext, PublicKeyFormVerifiesWithMinisign) {
  test::TempDir dir;
  auto pub = dir / "k.pub", sec = dir / "k.key", msg = dir / "release.tar.gz";
  // -W makes a key without a password, so neither this call nor the signing stops to prompt.
  auto gen = test::run_process({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  ASSERT_TRUE(atomic_replace(msg, "release bytes"));
  auto sign = test::run_process({"minisign", "-S", "-s", sec.string(), "-m", msg.string()});
  ASSERT_EQ(sign.exit_code, 0) << sign.err;

  std::string key_line = read_file(pub)->substr(read_file(pub)->find('\n') + 1);
  std::string key = b64decode(key_line.substr(0, key_line.find('\n')));
  std::uint64_t kid = 0;
  for (int i = 7; i >= 0; --i) kid = (kid << 8) | static_cast<unsigned char>(key[2 + static_cast<std::size_t>(i)]);
  char id[17];
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(kid));
  // Only the comment line is replaced. The key line keeps its own newline, giving 40 + 16 + 1 + 56
  // + 1 = 114 bytes.
  std::string ours = std::string("untrusted comment: minisign public key: ") + id + "\n" + key_line;
  ASSERT_EQ(ours.size(), 114u);
  ASSERT_TRUE(atomic_replace(pub, ours));
  auto verify = test::run_process({"minisign", "-V", "-p", pub.string(), "-m", msg.string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
  // The signature made for the first content stays beside the file, so verification now has to
  // fail.
  ASSERT_TRUE(atomic_replace(msg, "tampered bytes"));
  EXPECT_NE(test::run_process({"minisign", "-V", "-p", pub.string(), "-m", msg.string()}).exit_code, 0);
}

TEST(AppContext, AssembledOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  // The stack size is read inside the builder because it has to be that of the thread the builder
  // runs on, not the test's own.
  auto ctx = assemble_app_context(embedded_page_assets(), [&](PageAssets a) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return generated_context(std::move(a));
  });
  EXPECT_GE(stack, kContextStackSize);
  EXPECT_EQ(ctx.config.version, "0.1.20");
  EXPECT_TRUE(ctx.assets.lookup("/app.js"));
}

TEST(AppContextDeathTest, PanicDuringAssemblyExits101) {
  // The threadsafe style starts the test binary afresh for the child instead of carrying on from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_process_guards();
        assemble_app_context({}, [](PageAssets) -> AppContext { panic("bad version"); });
      },
      testing::ExitedWithCode(101), "generated context panicked during creation");
}

}  // namespace
}  // namespace talvex
