/*
 * Pins down which commands a page may call, judged by command name, window label and origin. The
 * first two tests query the authority from build_page_permissions, one through check and one by
 * walking its manifests and resolved table. The third builds a CommandAuthority by hand, so deny
 * entries, remote URLs and label patterns are tested apart from the page's own table.
 */
#include <gtest/gtest.h>

#include "config/permissions.h"

namespace talvex {
namespace {

const CallOrigin kOwnPage{true, "talvex://localhost/index.html"};
const CallOrigin kRemote{false, "https://example.com/"};

// The origin is held by reference, so the rows name the two namespace constants, which outlive the
// table.
struct CheckCase {
  const char* command;
  const char* window;
  const CallOrigin& origin;
  AccessDecision::Kind kind;
};

TEST(Permissions, DecidesEachCallAsThePageSeesIt) {
  auto authority = build_page_permissions();
  using K = AccessDecision::Kind;
  // A name without the plugin: prefix is Application from the own page in whichever window, but
  // Refused from the remote origin. A plugin name needs a grant that fits command, label and
  // origin, with case significant.
  const CheckCase cases[] = {
      {"get_status", "main", kOwnPage, K::Application},
      {"set_autostart", "main", kOwnPage, K::Application},
      {"anything_at_all", "other", kOwnPage, K::Application},  // the dispatcher decides "not found"
      {"plugin:event|listen", "main", kOwnPage, K::Allowed},
      {"plugin:event|unlisten", "main", kOwnPage, K::Allowed},
      {"plugin:app|version", "main", kOwnPage, K::Allowed},
      {"plugin:window|title", "main", kOwnPage, K::Allowed},
      {"plugin:webview|internal_toggle_devtools", "main", kOwnPage, K::Allowed},
      {"plugin:app|exit", "main", kOwnPage, K::Refused},
      {"plugin:window|close", "main", kOwnPage, K::Refused},
      {"plugin:window|set_size", "main", kOwnPage, K::Refused},
      {"plugin:webview|create_webview_window", "main", kOwnPage, K::Refused},
      {"plugin:autostart|enable", "main", kOwnPage, K::Refused},
      {"plugin:autostart|disable", "main", kOwnPage, K::Refused},
      {"plugin:autostart|is_enabled", "main", kOwnPage, K::Refused},
      {"plugin:updater|check", "main", kOwnPage, K::Refused},
      {"plugin:updater|download", "main", kOwnPage, K::Refused},
      {"plugin:updater|install", "main", kOwnPage, K::Refused},
      {"plugin:updater|download_and_install", "main", kOwnPage, K::Refused},
      {"plugin:event|listen", "Main", kOwnPage, K::Refused},  // whole label, case-sensitive
      {"plugin:event|listen", "main2", kOwnPage, K::Refused},
      {"plugin:event|listen", "", kOwnPage, K::Refused},
      {"get_status", "main", kRemote, K::Refused},
      {"plugin:event|listen", "main", kRemote, K::Refused},
      {"plugin:event|Listen", "main", kOwnPage, K::Refused},
      {"plugin:nothing|listen", "main", kOwnPage, K::Refused},
  };
  for (const auto& c : cases) {
    // One label serves for both label arguments here; DenyTableAndRemoteGrants is where they
    // differ.
    auto d = authority.check(c.command, c.window, c.window, c.origin);
    EXPECT_EQ(d.kind, c.kind) << c.command << " in " << c.window;
    if (c.kind == K::Allowed) {
      EXPECT_EQ(d.grants.size(), 1u) << c.command;
    }
  }
  EXPECT_EQ(command_refused_text("plugin:app|exit"), "Command plugin:app|exit not allowed by ACL");
  EXPECT_EQ(command_not_found_text("history_delete_al"), "Command history_delete_al not found");
}

TEST(Permissions, CatalogueAndResolvedTable) {
  auto authority = build_page_permissions();
  struct Counts {
    const char* key;
    std::size_t permissions, defaults;
  } counts[] = {{"autostart", 6, 3},  {"core", 0, 9},       {"core:app", 32, 8},       {"core:event", 8, 4},
                {"core:image", 10, 5}, {"core:menu", 44, 22}, {"core:path", 16, 8},      {"core:resources", 2, 1},
                {"core:tray", 24, 12}, {"core:webview", 36, 4}, {"core:window", 158, 28}, {"updater", 8, 4}};
  const auto& manifests = authority.manifests();
  // Twelve entries, and each of the twelve keys found below, together leave no room for an
  // unlisted manifest.
  ASSERT_EQ(manifests.size(), 12u);
  std::size_t total = 0;
  for (const auto& c : counts) {
    ASSERT_TRUE(manifests.contains(c.key)) << c.key;
    const auto& m = manifests.at(c.key);
    EXPECT_EQ(m.permissions.size(), c.permissions) << c.key;
    EXPECT_EQ(m.default_set.permissions.size(), c.defaults) << c.key;
    EXPECT_EQ(m.default_set.identifier, "default");
    total += m.permissions.size();
    for (const auto& member : m.default_set.permissions) {
      // core holds 0 permissions but 9 default members, so looking those members up in its own map
      // would fail.
      if (std::string(c.key) == "core") continue;
      ASSERT_TRUE(m.permissions.contains(member)) << c.key << " " << member;
      EXPECT_EQ(m.permissions.at(member).allow.size(), 1u);
    }
    // A permission either allows one command or denies one, so the two sizes add up to 1.
    for (const auto& [id, p] : m.permissions) EXPECT_EQ(p.allow.size() + p.deny.size(), 1u) << id;
  }
  EXPECT_EQ(total, 344u);
  EXPECT_EQ(manifests.at("core:event").permissions.at("deny-emit-to").deny, std::vector<std::string>{"emit_to"});

  const auto& allowed = authority.allowed();
  // The sum of the default counts of the nine core: manifests: 8+4+5+22+8+1+12+4+28 = 92. The 3 of
  // autostart and 4 of updater stay out, which is why their commands are refused above.
  EXPECT_EQ(allowed.size(), 92u);
  EXPECT_TRUE(authority.denied().empty());
  EXPECT_FALSE(authority.app_declares_permissions());
  // The single grant shape of the whole resolved table: local content, no URL pattern, the label
  // main in the first list and nothing in the second.
  CommandGrant expected{CommandGrant::Content::Local, "", {"main"}, {}, std::nullopt};
  for (const auto& [key, grants] : allowed) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0], expected) << key;
  }
  EXPECT_TRUE(allowed.contains("plugin:event|emit_to"));
  EXPECT_FALSE(allowed.contains("plugin:autostart|enable"));
  // The key drops core: and allow-, and turns hyphens into underscores.
  EXPECT_EQ(command_key("core:event", "allow-emit-to"), "plugin:event|emit_to");
}

TEST(Permissions, DenyTableAndRemoteGrants) {
  CommandTable allowed{{"plugin:event|emit",
                        {{CommandGrant::Content::Local, "", {"*"}, {}, std::nullopt},
                         {CommandGrant::Content::Remote, "https://example.com/*", {"main"}, {}, std::nullopt}}},
                       {"plugin:window|title", {{CommandGrant::Content::Local, "", {}, {"view-?"}, std::nullopt}}}};
  // The label here does not fit main, yet the local call below is refused: a deny entry counts by
  // command and origin, whatever the window.
  CommandTable denied{{"plugin:event|emit", {{CommandGrant::Content::Local, "", {"nothing"}, {}, std::nullopt}}}};
  CommandAuthority authority({}, allowed, denied, false);
  using K = AccessDecision::Kind;
  EXPECT_EQ(authority.check("plugin:event|emit", "main", "main", kOwnPage).kind, K::Refused);  // deny wins
  // The deny entry is Local, so it does not touch the remote call, which the URL pattern and label
  // then allow.
  EXPECT_EQ(authority.check("plugin:event|emit", "main", "main", kRemote).kind, K::Allowed);
  EXPECT_EQ(authority.check("plugin:event|emit", "main", "main", {false, "https://evil.example/"}).kind, K::Refused);
  // The pattern sits in the second label list, which is matched against the third argument; the
  // label x plays no part.
  EXPECT_EQ(authority.check("plugin:window|title", "x", "view-1", kOwnPage).kind, K::Allowed);
  // The ? stands for exactly one character, so view-12 does not fit, and a fitting label in the
  // other argument does not help.
  EXPECT_EQ(authority.check("plugin:window|title", "view-1", "view-12", kOwnPage).kind, K::Refused);
}

}  // namespace
}  // namespace talvex
