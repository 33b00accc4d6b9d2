#include "shell/autostart.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/runtime/fs.h"

namespace talvex {

Autostart::Autostart(std::string app_name, std::string file_name, std::string exec)
    : app_name_(std::move(app_name)), file_name_(std::move(file_name)), exec_(std::move(exec)) {}

std::string Autostart::current_executable() { return own_program_file().string(); }

Autostart Autostart::for_app(const std::string& product_name, const std::string& program_name) {
  return Autostart(product_name, program_name, current_executable());
}

std::string desktop_exec_arg(const std::string& arg) {
  bool plain = !arg.empty();
  for (char c : arg)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,:@=", c))) plain = false;
  std::string quoted;
  if (plain) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  // Field codes start with %; a literal one is doubled.
  std::string out;
  for (char c : quoted) {
    if (c == '%') out += '%';
    out += c;
  }
  // The key's value is a string: backslashes are escaped once more, line breaks cannot appear.
  return desktop_string_value(out);
}

std::string desktop_string_value(const std::string& text) {
  std::string value;
  for (char c : text) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else if (c == '\r') {
      value += "\\r";
    } else {
      value += c;
    }
  }
  return value;
}

std::filesystem::path Autostart::entry_path() const {
  return user_config_dir() / "autostart" / (file_name_ + ".desktop");
}

std::string Autostart::entry_text() const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + app_name_ + "\n"
         "Comment=" + app_name_ + " startup script\n"
         "Exec=" + desktop_exec_arg(exec_) + " " + kAutostartArg + "\n"
         // A desktop skips the entry once the program is gone (a removed package leaves the user's
         // entry behind).
         "TryExec=" + desktop_string_value(exec_) + "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

Result<void> Autostart::enable() const {
  if (exec_.empty()) return fail("cannot find the program file");
  auto dir = entry_path().parent_path();
  if (auto r = create_dirs(dir, 0755); !r) return std::unexpected(r.error().wrap("autostart folder"));
  // Every start enables the entry; one already as written is left alone rather than synced to disk
  // again on the way to the tray.
  const std::string text = entry_text();
  struct stat st {};
  if (::lstat(entry_path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0644 &&
      st.st_uid == ::getuid())
    if (auto current = read_file(entry_path(), text.size() + 1, false); current && *current == text) return {};
  if (auto r = atomic_replace(entry_path(), text, 0644); !r)
    return std::unexpected(r.error().wrap("autostart entry"));
  return {};
}

Result<void> Autostart::disable() const {
  if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT)
    return std::unexpected(Error("autostart entry", {std::strerror(errno)}));
  return {};
}

bool Autostart::is_enabled() const {
  std::error_code ec;
  return std::filesystem::is_regular_file(entry_path(), ec);
}

}  // namespace talvex
