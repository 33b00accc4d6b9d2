#pragma once
// Start at login: an XDG autostart entry that starts the program with --autostart.
#include <filesystem>
#include <string>

#include "core/runtime/error.h"

namespace talvex {

class Autostart {
 public:
  // The entry starts exec (the program file) with "--autostart"; app_name names the entry and its
  // file ("<file_name>.desktop" in the user's autostart folder).
  Autostart(std::string app_name, std::string file_name, std::string exec);
  // The program as the desktop should start it: the AppImage file when we run from one (its mount
  // point changes with every start), else this process's executable.
  static std::string current_executable();

  // The entry of this application, starting this program file.
  static Autostart for_app(const std::string& product_name, const std::string& program_name);

  // Makes the entry match the setting: written when on, removed when off.
  Result<void> apply(bool on) const { return on ? enable() : disable(); }
  Result<void> enable() const;
  Result<void> disable() const;
  bool is_enabled() const;
  std::filesystem::path entry_path() const;
  std::string entry_text() const;

 private:
  std::string app_name_;
  std::string file_name_;
  std::string exec_;
};

inline constexpr const char* kAutostartArg = "--autostart";

// Quotes one argument for a desktop entry's Exec key (the quoting rules of the desktop-entry format,
// then the escaping of a string value).
std::string desktop_exec_arg(const std::string& arg);
// Escapes text for a desktop entry's string value (a backslash, a line break).
std::string desktop_string_value(const std::string& text);

}  // namespace talvex
