/*
 * Finds a JSON string in a fixed list of names and returns its position, or an error text that
 * says what was wrong. The functions here work on plain indexes; the templates in the header
 * supply the list and cast the index to the enum, so names and enumerators must stay in the same
 * order. For a command argument, read_arg_index wraps the explanation from read_value_index with
 * the argument and command names.
 */
#include "core/settings/setting_values.h"

namespace talvex {
namespace detail {
namespace {

std::string expected_names(const std::string_view* names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Describes a value of the wrong type for the error text. Booleans and numbers show their value,
// as in "number 3"; arrays and objects show only their kind, which keeps the message short.
std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + dump_json(v);
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    default:
      return "object";
  }
}

Result<std::size_t> index_of(const std::string& given, const std::string_view* names, std::size_t count) {
  // The comparison is exact, so "Bell" does not match "bell" and gets the error listing the
  // accepted names.
  for (std::size_t i = 0; i < count; ++i)
    if (names[i] == given) return i;
  return fail("unknown value `" + given + "`, expected one of " + expected_names(names, count));
}

}  // namespace

Result<std::size_t> read_value_index(const Json& v, const std::string_view* names, std::size_t count) {
  if (v.is_string()) return index_of(v.get<std::string>(), names, count);
  return fail("invalid type: " + json_kind(v) + ", expected a string");
}

Result<std::size_t> read_arg_index(std::string_view command, const Json& args, std::string_view arg,
                                   const std::string_view* names, std::size_t count) {
  const Json* member = json_member(args, arg);
  // An absent argument gets its own message, since there is no value to describe.
  if (!member) return fail("command " + std::string(command) + " missing required key " + std::string(arg));
  auto i = read_value_index(*member, names, count);
  if (!i)
    return fail("invalid args `" + std::string(arg) + "` for command `" + std::string(command) +
                "`: " + i.error().message);
  return i;
}

}  // namespace detail

// These readers fix the enum type and the argument's key in the JSON; the key is part of what the
// page sends, so changing one here means changing the sender too.
Result<UiLang> arg_ui_lang(std::string_view command, const Json& args) {
  return read_command_arg<UiLang>(command, args, "lang");
}
Result<Engine> arg_engine(std::string_view command, const Json& args) {
  return read_command_arg<Engine>(command, args, "engine");
}
Result<SoundSet> arg_sound_set(std::string_view command, const Json& args) {
  return read_command_arg<SoundSet>(command, args, "set");
}
Result<TextSize> arg_text_size(std::string_view command, const Json& args) {
  return read_command_arg<TextSize>(command, args, "size");
}

}  // namespace talvex
