/*
 * Translates between the stream's wire format and the program's types: the start message as JSON,
 * server messages back from JSON, and float samples as 16-bit PCM. Parsing is all or nothing: a
 * message with an unknown type or lacking a needed field yields no value, and the I/O loop then
 * ignores it.
 */
#include "core/cloud/stream_messages.h"

#include <cmath>

#include "core/runtime/json.h"

namespace talvex {

std::string start_message_json(std::string_view token, std::optional<std::string_view> lang,
                               std::optional<std::string_view> client) {
  Json j = Json::object();
  j["type"] = "start";
  j["token"] = std::string(token);
  if (lang) j["lang"] = std::string(*lang);
  if (client) j["client"] = std::string(*client);
  return dump_json(j);
}

namespace {

std::optional<std::string> string_field(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  return v ? json_string(*v) : std::nullopt;
}

std::optional<double> number_field(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  return v ? json_number(*v) : std::nullopt;
}

}  // namespace

std::optional<ServerMsg> parse_server_msg(std::string_view text) {
  // The strict reader refuses trailing text and a member given twice, "type" included.
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& obj = *parsed;
  auto type = string_field(obj, "type");
  if (!type) return std::nullopt;
  if (*type == "ready") {
    auto r = number_field(obj, "remaining_s");
    if (!r) return std::nullopt;
    return ServerReady{*r};
  }
  if (*type == "partial") {
    auto t = string_field(obj, "text");
    if (!t) return std::nullopt;
    return ServerPartial{*t};
  }
  if (*type == "final") {
    auto t = string_field(obj, "text");
    auto a = number_field(obj, "audio_s");
    // Both fields are needed; a final text without audio_s is not treated as final.
    if (!t || !a) return std::nullopt;
    return ServerFinal{*t, *a};
  }
  if (*type == "error") {
    auto c = string_field(obj, "code");
    auto m = string_field(obj, "message");
    if (!c || !m) return std::nullopt;
    return ServerErrorMsg{*c, *m};
  }
  return std::nullopt;
}

std::string pcm16_from_f32(std::span<const float> samples) {
  std::string out;
  out.resize(samples.size() * 2);
  std::size_t i = 0;
  for (float x : samples) {
    std::int16_t v = 0;
    // NaN stays 0, which is silence; converting it to an integer would be undefined behaviour.
    if (!std::isnan(x)) {
      float c = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
      // 0.5 gives 16383.5 and becomes 16384; -1 gives -32767, so the clamped input does not reach
      // -32768.
      float r = std::round(c * 32767.0f);  // halves away from zero
      if (r > 32767.0f) r = 32767.0f;
      if (r < -32768.0f) r = -32768.0f;
      v = static_cast<std::int16_t>(r);
    }
    // Low byte first whatever the host's byte order: 16384 is 0x4000 and goes out as 0x00, 0x40.
    const auto u = static_cast<std::uint16_t>(v);
    out[i++] = static_cast<char>(u & 0xFF);
    out[i++] = static_cast<char>(u >> 8);
  }
  return out;
}

}  // namespace talvex
