/*
 * Reads one argument by its key from a call's JSON object and returns either the typed value or
 * the text that rejects the call. The readers follow one order: look the key up, settle absence,
 * check the JSON type, then convert. Required readers turn absence into an error, while the
 * optional ones take absent and null alike as no value. Failures end in arg_error, so their
 * wording has one form whichever reader met them.
 */
#include "app/commands/command_args.h"

#include <limits>

#include "shell/command_bridge.h"

namespace talvex {
namespace {

constexpr std::string_view kWholeNumber = "a whole number from 0 to 4294967295";

// What was found instead, for the reason of an argument error.
std::string found(const Json& v) {
  // Values are quoted as JSON, so the text 5 shows as string "5" and the number 5 as integer `5`,
  // which tells the two apart.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + dump_json(v) + "`";
    case Json::value_t::number_float: return "floating point `" + dump_json(v) + "`";
    case Json::value_t::string: return "string " + dump_json(v);
    case Json::value_t::array: return "an array";
    default: return "an object";
  }
}

Json wrong_type(std::string_view command, std::string_view key, const Json& v, std::string_view expected) {
  return arg_error(command, key, "invalid type: " + found(v) + ", expected " + std::string(expected));
}

}  // namespace

Json arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return Json(invalid_args_text(key, command, reason));
}

Json detail::missing_arg(std::string_view command, std::string_view key) {
  return arg_error(command, key, missing_key_reason(command, key));
}

ArgResult<std::string> arg_text(std::string_view command, const Json& args, std::string_view key) {
  const Json* v = json_member(args, key);
  if (!v) return std::unexpected(detail::missing_arg(command, key));
  // A null under a required key is a type error, not a missing key: "invalid type: null, expected
  // a string".
  if (!v->is_string()) return std::unexpected(wrong_type(command, key, *v, "a string"));
  return v->get<std::string>();
}

ArgResult<std::optional<std::string>> arg_optional_text(std::string_view command, const Json& args,
                                                        std::string_view key) {
  const Json* v = json_member(args, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(wrong_type(command, key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

ArgResult<bool> arg_bool(std::string_view command, const Json& args, std::string_view key) {
  const Json* v = json_member(args, key);
  if (!v) return std::unexpected(detail::missing_arg(command, key));
  if (!v->is_boolean()) return std::unexpected(wrong_type(command, key, *v, "a boolean"));
  return v->get<bool>();
}

ArgResult<std::optional<std::uint32_t>> arg_optional_whole(std::string_view command, const Json& args,
                                                           std::string_view key) {
  const Json* v = json_member(args, key);
  if (!v || v->is_null()) return std::optional<std::uint32_t>();
  // Type comes before range: 1.0 is a float and stops here as an invalid type, while -1 and
  // 4294967296 are integers and fail below as an invalid value.
  if (!v->is_number_integer()) return std::unexpected(wrong_type(command, key, *v, kWholeNumber));
  auto n = json_uint(*v);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(
        arg_error(command, key, "invalid value: " + found(*v) + ", expected " + std::string(kWholeNumber)));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
}

}  // namespace talvex
