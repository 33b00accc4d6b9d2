/*
 * Reads account API bodies into records and writes records back out as JSON. The parse functions
 * turn text into a JSON value and pass it to a read function, which walks the members with
 * for_members and stores them through assign. The first fault ends the read and is returned in
 * place of the record, so no half-filled record gets out. Members missing from a reply leave the
 * field at its default, except for the three that read_session requires.
 */
#include "core/account/account_records.h"

#include "core/account/account_json.h"

#include <functional>
#include <limits>

namespace talvex {
namespace {

// Names a value for a fault message. Scalars are shown with their content, strings quoted and
// escaped by dump_json; arrays and objects are named by kind alone, which keeps the message short.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + dump_json(v) + "`";
    case Json::value_t::number_float: return "floating point `" + dump_json(v) + "`";
    case Json::value_t::string: return "string " + dump_json(v);
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

// The number 5 for email reads "invalid type for `email`: integer `5`, expected a string".
std::unexpected<Error> invalid_type(std::string_view member, const Json& v, std::string_view expected) {
  return fail("invalid type for `" + std::string(member) + "`: " + describe(v) + ", expected " +
              std::string(expected));
}

Result<std::string> read_text(std::string_view member, const Json& v) {
  if (!v.is_string()) return invalid_type(member, v, "a string");
  return v.get<std::string>();
}

// null means absent.
Result<std::optional<std::string>> read_optional_text(std::string_view member, const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto t = read_text(member, v);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<double> read_float(std::string_view member, const Json& v) {
  if (auto n = json_number(v)) return *n;
  return invalid_type(member, v, "a number");
}

Result<bool> read_truth(std::string_view member, const Json& v) {
  if (auto b = json_bool(v)) return *b;
  return invalid_type(member, v, "a boolean");
}

// Tells two faults apart: 4294967296 is an integer one past the range and gives "invalid value",
// while 3.0 is a floating point number and gives "invalid type".
Result<std::uint32_t> read_u32(std::string_view member, const Json& v) {
  if (v.is_number_integer()) {
    auto u = json_uint(v);
    if (u && *u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*u);
    return fail("invalid value for `" + std::string(member) + "`: " + describe(v) + ", expected u32");
  }
  return invalid_type(member, v, "u32");
}

// Follows read_u32: an integer that json_int does not accept is an invalid value, anything else an
// invalid type.
Result<std::int64_t> read_i64(std::string_view member, const Json& v) {
  if (v.is_number_integer()) {
    if (auto i = json_int(v)) return *i;
    return fail("invalid value for `" + std::string(member) + "`: " + describe(v) + ", expected i64");
  }
  return invalid_type(member, v, "i64");
}

// Walks the members of an object, handing each to on_member; unknown members are the callback's to
// skip. A repeat of a known member (marked by the body reader) spoils the record; a repeat of an
// unknown one is skipped like the first.
Result<void> for_members(std::string_view record, const Json& v, std::initializer_list<std::string_view> known,
                         const std::function<Result<void>(const std::string&, const Json&)>& on_member) {
  // null is refused here as well, so a record that may be null has to be checked by the caller
  // first.
  if (!v.is_object()) return fail("invalid type: " + describe(v) + ", expected struct " + std::string(record));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    // For a Me with email given twice, the second copy arrives as the mark followed by "email" and
    // fails with "duplicate field `email`". The test for an empty key comes first because front()
    // needs a character.
    if (!key.empty() && key.front() == kDuplicateMark) {
      const std::string_view name = std::string_view(key).substr(1);
      // The known list has to name each member the callback handles. A name left out would still
      // be read, but its repeats would pass unnoticed.
      for (auto k : known) {
        if (k == name) return fail("duplicate field `" + std::string(name) + "`");
      }
      continue;
    }
    auto r = on_member(key, it.value());
    if (!r) return r;
  }
  return {};
}

// Writes to out only after a successful read; on a fault the field keeps its value. The reader's
// result type is separate from T, so a plain Me can be stored in an optional account.
template <class T, class F>
Result<void> assign(T& out, F&& read) {
  auto r = read();
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

template <class T>
Result<T> parse_body(std::string_view body, Result<T> (*reader)(const Json&)) {
  auto j = parse_account_json(body);
  if (!j) return std::unexpected(j.error());
  auto r = reader(*j);
  // Record faults carry the position too, as the reader's own faults do: the end of the document.
  if (!r) return fail(r.error().full() + " " + json_position(body, body.find_last_not_of(" \t\r\n") + 1));
  return r;
}

}  // namespace

// A missing member is accepted, but a null one is not the same as missing: null for month is a
// type fault.
Result<Usage> read_usage(const Json& v) {
  Usage u;
  auto r = for_members("Usage", v, {"month", "used_s", "cap_s"}, [&](const std::string& k, const Json& m) -> Result<void> {
    if (k == "month") return assign(u.month, [&] { return read_text(k, m); });
    if (k == "used_s") return assign(u.used_s, [&] { return read_float(k, m); });
    if (k == "cap_s") return assign(u.cap_s, [&] { return read_float(k, m); });
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return u;
}

Result<Device> read_device(const Json& v) {
  Device d;
  auto r = for_members("Device", v, {"id", "name", "platform", "last_seen", "current"}, [&](const std::string& k, const Json& m) -> Result<void> {
    if (k == "id") return assign(d.id, [&] { return read_text(k, m); });
    // The three optional texts take null as absent; id goes through read_text and refuses it.
    if (k == "name") return assign(d.name, [&] { return read_optional_text(k, m); });
    if (k == "platform") return assign(d.platform, [&] { return read_optional_text(k, m); });
    if (k == "last_seen") return assign(d.last_seen, [&] { return read_optional_text(k, m); });
    if (k == "current") return assign(d.current, [&] { return read_truth(k, m); });
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return d;
}

// One bad device fails the whole list. read_me then fails with it, while api_error_from_reply goes
// on without the list.
Result<std::vector<Device>> read_devices(const Json& v) {
  if (!v.is_array()) return invalid_type("devices", v, "a sequence");
  std::vector<Device> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto d = read_device(item);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

Result<Me> read_me(const Json& v) {
  Me me;
  auto r = for_members("Me", v, {"email", "usage", "devices", "max_devices"}, [&](const std::string& k, const Json& m) -> Result<void> {
    if (k == "email") return assign(me.email, [&] { return read_text(k, m); });
    // The nested readers are not given the outer name, so a fault inside usage names the inner
    // member, such as month.
    if (k == "usage") return assign(me.usage, [&] { return read_usage(m); });
    if (k == "devices") return assign(me.devices, [&] { return read_devices(m); });
    if (k == "max_devices") return assign(me.max_devices, [&] { return read_u32(k, m); });
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return me;
}

Result<Session> read_session(const Json& v) {
  Session s;
  // Presence is tracked apart from the values, because an expires_in of 0 or an empty token in the
  // record could not be told from a member that never came.
  bool has_access = false, has_expiry = false, has_refresh = false;
  auto r = for_members("Session", v, {"access_token", "expires_in", "refresh_token", "device_id", "account"}, [&](const std::string& k, const Json& m) -> Result<void> {
    if (k == "access_token") {
      has_access = true;
      return assign(s.access_token, [&] { return read_text(k, m); });
    }
    if (k == "expires_in") {
      has_expiry = true;
      return assign(s.expires_in, [&] { return read_i64(k, m); });
    }
    if (k == "refresh_token") {
      has_refresh = true;
      return assign(s.refresh_token, [&] { return read_text(k, m); });
    }
    if (k == "device_id") return assign(s.device_id, [&] { return read_optional_text(k, m); });
    if (k == "account") {
      // Handled before read_me, which would refuse null as not being an object.
      if (m.is_null()) {
        s.account.reset();
        return {};
      }
      return assign(s.account, [&] { return read_me(m); });
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  // Checked after the walk, since members may come in any order. An empty object reports
  // access_token, the first of the three.
  if (!has_access) return fail("missing field `access_token`");
  if (!has_expiry) return fail("missing field `expires_in`");
  if (!has_refresh) return fail("missing field `refresh_token`");
  return s;
}

Result<Session> parse_session(std::string_view body) { return parse_body<Session>(body, &read_session); }
Result<Me> parse_me(std::string_view body) { return parse_body<Me>(body, &read_me); }

namespace {
// An absent text is written as null instead of being left out, so the key is there for whoever
// reads the output.
Json optional_text_json(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }
}  // namespace

Json usage_to_json(const Usage& u) {
  Json j = Json::object();
  j["month"] = u.month;
  j["used_s"] = u.used_s;
  j["cap_s"] = u.cap_s;
  return j;
}

Json device_to_json(const Device& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = optional_text_json(d.name);
  j["platform"] = optional_text_json(d.platform);
  j["last_seen"] = optional_text_json(d.last_seen);
  j["current"] = d.current;
  return j;
}

// Without devices the member is an empty array, not null.
Json me_to_json(const Me& me) {
  Json j = Json::object();
  j["email"] = me.email;
  j["usage"] = usage_to_json(me.usage);
  Json devices = Json::array();
  for (const auto& d : me.devices) devices.push_back(device_to_json(d));
  j["devices"] = std::move(devices);
  j["max_devices"] = me.max_devices;
  return j;
}

// Uses plain nlohmann::json, which sorts members by name, where Json keeps insertion order. That
// is a different type from what device_to_json returns, so the device members are built again
// here, and a change to Device has to be made in both places.
nlohmann::json command_error_to_json(const CommandError& e) {
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& d : e.devices) {
    nlohmann::json dj = nlohmann::json::object();
    dj["id"] = d.id;
    dj["name"] = d.name ? nlohmann::json(*d.name) : nlohmann::json(nullptr);
    dj["platform"] = d.platform ? nlohmann::json(*d.platform) : nlohmann::json(nullptr);
    dj["last_seen"] = d.last_seen ? nlohmann::json(*d.last_seen) : nlohmann::json(nullptr);
    dj["current"] = d.current;
    devices.push_back(std::move(dj));
  }
  nlohmann::json j = nlohmann::json::object();
  j["message"] = e.message;
  j["devices"] = std::move(devices);
  j["account_url"] = e.account_url ? nlohmann::json(*e.account_url) : nlohmann::json(nullptr);
  return j;
}

}  // namespace talvex
