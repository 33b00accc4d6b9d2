#pragma once
// The records the account API speaks in, read strictly from its replies: known members are matched
// exactly, unknown ones skipped, and null or a wrong type in a member that is not optional spoils the
// whole record (and any record holding it).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/error.h"
#include "core/runtime/json.h"

namespace talvex {

struct Usage {
  std::string month;
  double used_s = 0;
  double cap_s = 0;
  bool operator==(const Usage&) const = default;
};

struct Device {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> platform;
  std::optional<std::string> last_seen;
  bool current = false;
  bool operator==(const Device&) const = default;
};

struct Me {
  std::string email;
  Usage usage;
  std::vector<Device> devices;
  std::uint32_t max_devices = 0;
  bool operator==(const Me&) const = default;
};

// Tokens of one sign-in or refresh. Holds secrets: never log or show its members.
struct Session {
  std::string access_token;
  std::int64_t expires_in = 0;
  std::string refresh_token;
  std::optional<std::string> device_id;
  std::optional<Me> account;
  bool operator==(const Session&) const = default;
};

// What a refused sign-in command rejects with towards the page.
struct CommandError {
  std::string message;
  std::vector<Device> devices;  // the account's computers when it reached its limit, else empty
  std::optional<std::string> account_url;
  bool operator==(const CommandError&) const = default;
};

// Readers of already parsed values. The error describes the first fault and names its member.
Result<Session> read_session(const Json& v);
Result<Me> read_me(const Json& v);
Result<Usage> read_usage(const Json& v);
Result<Device> read_device(const Json& v);
Result<std::vector<Device>> read_devices(const Json& v);

// Readers of a reply body (one JSON document; a member given twice is a fault).
Result<Session> parse_session(std::string_view body);
Result<Me> parse_me(std::string_view body);

// Writers in declared member order; absent optional members are written as null, never left out.
Json usage_to_json(const Usage& u);
Json device_to_json(const Device& d);
Json me_to_json(const Me& me);
// The payload for the page: the keys message, devices and account_url always present, every object's
// keys sorted.
nlohmann::json command_error_to_json(const CommandError& e);

// A deep copy of a profile.
inline Me clone_me(const Me& me) { return me; }

}  // namespace talvex
