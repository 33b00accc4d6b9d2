#pragma once
// The page's command arguments: each is read by its key from the call's argument object and decoded
// into its type. A missing or undecodable argument becomes the shell's argument error, which is the
// call's rejection; keys no command reads are never looked at.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/json.h"
#include "core/settings/setting_values.h"

namespace talvex {

// A decoded argument, or the rejection of the call (a JSON string).
template <class T>
using ArgResult = std::expected<T, Json>;

// A JSON string.
ArgResult<std::string> arg_text(std::string_view command, const Json& args, std::string_view key);
// Absent or null: none; otherwise a JSON string.
ArgResult<std::optional<std::string>> arg_optional_text(std::string_view command, const Json& args,
                                                        std::string_view key);
// JSON true or false.
ArgResult<bool> arg_bool(std::string_view command, const Json& args, std::string_view key);
// Absent or null: none; otherwise an integer literal from 0 to 4,294,967,295 (1.0 is not one).
ArgResult<std::optional<std::uint32_t>> arg_optional_whole(std::string_view command, const Json& args,
                                                           std::string_view key);

// One value of a setting by its stored name, exactly as written in the settings file.
template <class T>
ArgResult<T> arg_setting(std::string_view command, const Json& args, std::string_view key);

// The argument error for key: "invalid args `{key}` for command `{command}`: {reason}".
Json arg_error(std::string_view command, std::string_view key, std::string_view reason);

namespace detail {
Json missing_arg(std::string_view command, std::string_view key);
}

template <class T>
ArgResult<T> arg_setting(std::string_view command, const Json& args, std::string_view key) {
  const Json* v = json_member(args, key);
  if (!v) return std::unexpected(detail::missing_arg(command, key));
  auto value = read_setting_value<T>(*v);
  if (!value) return std::unexpected(arg_error(command, key, value.error().message));
  return *value;
}

}  // namespace talvex
