#pragma once
// What travels on one cloud recognition stream: the client's JSON messages, the server's JSON
// messages and the binary audio frames of 16-bit little-endian PCM at 16 kHz mono.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace talvex {

inline constexpr std::string_view kCloudStreamPath = "/v1/stream";
inline constexpr std::string_view kCloudClientId = "talvex-desktop/0.1.20";

// The start message; "lang" and "client" are left out when absent.
std::string start_message_json(std::string_view token, std::optional<std::string_view> lang,
                               std::optional<std::string_view> client);
inline constexpr std::string_view kEndMessage = R"({"type":"end"})";
inline constexpr std::string_view kCancelMessage = R"({"type":"cancel"})";

struct ServerReady {
  double remaining_s = 0.0;
  bool operator==(const ServerReady&) const = default;
};
struct ServerPartial {
  std::string text;
  bool operator==(const ServerPartial&) const = default;
};
struct ServerFinal {
  std::string text;
  double audio_s = 0.0;
  bool operator==(const ServerFinal&) const = default;
};
struct ServerErrorMsg {
  std::string code;
  std::string message;
  bool operator==(const ServerErrorMsg&) const = default;
};
using ServerMsg = std::variant<ServerReady, ServerPartial, ServerFinal, ServerErrorMsg>;

// A text frame read as a server message; none when it is not one (such frames are ignored).
std::optional<ServerMsg> parse_server_msg(std::string_view text);

// Samples clamped to [-1, 1], scaled by 32767 and rounded half away from zero; NaN gives 0.
std::string pcm16_from_f32(std::span<const float> samples);

}  // namespace talvex
