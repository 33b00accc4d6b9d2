#pragma once
// What the page may call: every application command from our own page, and of the shell's plug-in
// commands only the default sets of the core plug-ins, in the window "main". Built once with the
// application context and read-only afterwards.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvex {

struct Permission {
  std::string identifier;          // "allow-listen"
  std::vector<std::string> allow;  // commands it allows
  std::vector<std::string> deny;   // commands it denies
};

struct PermissionSet {
  std::string identifier;  // "default"
  std::string description;
  std::vector<std::string> permissions;  // member identifiers, in stored order
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
};

// Where the calling page came from: our embedded page, or anything else (with its address).
struct CallOrigin {
  bool local = false;
  std::string url;
};

struct CommandGrant {
  enum class Content { Local, Remote };
  Content content = Content::Local;
  std::string url_pattern;                    // remote grants only
  std::vector<std::string> window_patterns;   // shell-style wildcards over the whole label
  std::vector<std::string> webview_patterns;
  std::optional<std::size_t> scope;
  bool operator==(const CommandGrant&) const = default;
};

using CommandTable = std::map<std::string, std::vector<CommandGrant>>;

struct AccessDecision {
  enum class Kind { Application, Allowed, Refused };
  Kind kind = Kind::Refused;
  std::vector<CommandGrant> grants;  // the matching grants when Allowed
  bool allowed() const { return kind != Kind::Refused; }
};

class CommandAuthority {
 public:
  CommandAuthority() = default;
  CommandAuthority(std::map<std::string, PermissionManifest> manifests, CommandTable allowed, CommandTable denied,
                   bool app_declares_permissions);

  AccessDecision check(std::string_view command, std::string_view window, std::string_view webview,
                       const CallOrigin& origin) const;

  const std::map<std::string, PermissionManifest>& manifests() const { return manifests_; }
  const CommandTable& allowed() const { return allowed_; }
  const CommandTable& denied() const { return denied_; }
  bool app_declares_permissions() const { return app_declares_permissions_; }

 private:
  std::map<std::string, PermissionManifest> manifests_;
  CommandTable allowed_;
  CommandTable denied_;
  bool app_declares_permissions_ = false;
};

// The refusal text the page sees: "Command " + name + " not allowed by ACL".
std::string command_refused_text(std::string_view command);
// "Command " + name + " not found".
std::string command_not_found_text(std::string_view command);

// The shell's plug-ins as the page sees them, and the page's grants resolved from their default sets.
CommandAuthority build_page_permissions();

// "allow-emit-to" of "core:event" -> "plugin:event|emit_to".
std::string command_key(std::string_view manifest_key, std::string_view permission);

}  // namespace talvex
