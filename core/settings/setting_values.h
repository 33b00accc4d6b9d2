#pragma once
// The four settings that take one value out of a fixed list. Each value has exactly one name: the
// settings file stores it, the status record sends it to the page and the page's setting commands
// send it back. Names are case-sensitive.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/error.h"
#include "core/runtime/json.h"

namespace talvex {

enum class UiLang { System, En, Ru };
enum class Engine { Cloud, Local };
enum class SoundSet { Off, SoftClick, Pup, Bell, WarmBeep, Quokka, UltraMinimal };
enum class TextSize { Small, Medium, Large, XLarge };

// The names of a value type in declaration order (which is also the order an error lists them in).
template <class T>
struct SettingValueNames;

template <>
struct SettingValueNames<UiLang> {
  static constexpr std::array<std::string_view, 3> names{"system", "en", "ru"};
};
template <>
struct SettingValueNames<Engine> {
  static constexpr std::array<std::string_view, 2> names{"cloud", "local"};
};
template <>
struct SettingValueNames<SoundSet> {
  static constexpr std::array<std::string_view, 7> names{"off",       "soft-click", "pup",          "bell",
                                                         "warm-beep", "quokka",     "ultra-minimal"};
};
template <>
struct SettingValueNames<TextSize> {
  static constexpr std::array<std::string_view, 4> names{"small", "medium", "large", "xlarge"};
};

template <class T>
constexpr std::string_view value_name(T v) {
  return SettingValueNames<T>::names[static_cast<std::size_t>(v)];
}

// The value with exactly this name; none for any other text.
template <class T>
constexpr std::optional<T> value_from_name(std::string_view name) {
  const auto& names = SettingValueNames<T>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<T>(i);
  return std::nullopt;
}

// Written as its name.
template <class T>
Json value_to_json(T v) {
  return Json(std::string(value_name(v)));
}

namespace detail {
// Reads a value from JSON: a string holding one of the names, exactly as written. The error is an
// explanation fit for the command rejection.
Result<std::size_t> read_value_index(const Json& v, const std::string_view* names, std::size_t count);
// Reads the argument `arg` of a command's JSON arguments; the error is the whole rejection text.
Result<std::size_t> read_arg_index(std::string_view command, const Json& args, std::string_view arg,
                                   const std::string_view* names, std::size_t count);
}  // namespace detail

template <class T>
Result<T> read_setting_value(const Json& v) {
  const auto& names = SettingValueNames<T>::names;
  auto i = detail::read_value_index(v, names.data(), names.size());
  if (!i) return std::unexpected(i.error());
  return static_cast<T>(*i);
}

// Command-argument readers for the page's setting commands. A rejection's message is the text the
// command fails with: "command {} missing required key {}" when the argument is absent, otherwise
// "invalid args `{}` for command `{}`: {}" with the reader's explanation.
template <class T>
Result<T> read_command_arg(std::string_view command, const Json& args, std::string_view arg) {
  const auto& names = SettingValueNames<T>::names;
  auto i = detail::read_arg_index(command, args, arg, names.data(), names.size());
  if (!i) return std::unexpected(i.error());
  return static_cast<T>(*i);
}

Result<UiLang> arg_ui_lang(std::string_view command, const Json& args);      // argument "lang"
Result<Engine> arg_engine(std::string_view command, const Json& args);       // argument "engine"
Result<SoundSet> arg_sound_set(std::string_view command, const Json& args);  // argument "set"
Result<TextSize> arg_text_size(std::string_view command, const Json& args);  // argument "size"

}  // namespace talvex
