/*
 * Tries one input on the cloud streaming code in three independent ways: as a text frame, as
 * NUL-separated fields of a start message, and as raw float samples. Both message checks are round
 * trips through JSON, while the audio check recomputes each expected sample. Input unfit for a
 * message check skips it and still reaches the audio check.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/cloud/stream_messages.h"
#include "core/runtime/json.h"
#include "core/runtime/utf8.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/split.h"

namespace talvex::fuzz {
namespace {

// The server message written back as the service writes it.
std::string message_text(const ServerMsg& msg) {
  Json j = Json::object();
  if (auto* r = std::get_if<ServerReady>(&msg)) {
    j["type"] = "ready";
    j["remaining_s"] = r->remaining_s;
  } else if (auto* p = std::get_if<ServerPartial>(&msg)) {
    j["type"] = "partial";
    j["text"] = p->text;
  } else if (auto* f = std::get_if<ServerFinal>(&msg)) {
    j["type"] = "final";
    j["text"] = f->text;
    j["audio_s"] = f->audio_s;
  } else {
    // std::get throws on any other alternative, so a new message kind needs its own branch above.
    const auto& e = std::get<ServerErrorMsg>(msg);
    j["type"] = "error";
    j["code"] = e.code;
    j["message"] = e.message;
  }
  return dump_json(j);
}

void check_pcm(std::string_view data) {
  // One to three trailing bytes are dropped: 10 bytes give 2 samples. Copying avoids reading
  // floats from an address that may be unaligned.
  std::vector<float> samples(data.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), data.data(), samples.size() * 4);
  const std::string pcm = pcm16_from_f32(samples);
  FUZZ_CHECK(pcm.size() == samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Low byte first: -1.0 becomes -32767, stored as 01 80.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[2 * i]) |
                                             static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8);
    const float x = samples[i];
    // NaN needs its own case: fmin and fmax ignore it, so the clamp below would give 1.0 and
    // expect 32767.
    if (std::isnan(x)) {
      FUZZ_CHECK(v == 0);
    } else {
      const float clamped = std::fmax(-1.0f, std::fmin(1.0f, x));
      FUZZ_CHECK(v == static_cast<std::int16_t>(std::round(clamped * 32767.0f)));
    }
  }
}

}  // namespace

void cloud_target(std::string_view data) {
  // A text frame from the recognition service: what is understood survives being written again.
  if (auto msg = parse_server_msg(data)) {
    auto again = parse_server_msg(message_text(*msg));
    FUZZ_CHECK(again && *again == *msg);
    if (auto* p = std::get_if<ServerPartial>(&*msg)) FUZZ_CHECK(utf8_valid(p->text));
    if (auto* f = std::get_if<ServerFinal>(&*msg)) FUZZ_CHECK(utf8_valid(f->text));
  }

  // The start message carries the token and language as given: the service reads them back intact.
  const auto parts = split_at_nul(data);
  if (parts.size() >= 2 && utf8_valid(parts[0]) && utf8_valid(parts[1])) {
    const std::optional<std::string_view> client =
        parts.size() >= 3 && utf8_valid(parts[2]) ? std::optional(parts[2]) : std::nullopt;
    auto start = parse_json_strict(start_message_json(parts[0], parts[1], client));
    FUZZ_CHECK(start && start->is_object());
    FUZZ_CHECK(json_string((*start)["type"]) == "start" && json_string((*start)["token"]) == parts[0] &&
               json_string((*start)["lang"]) == parts[1]);
    // A third field that is absent or not UTF-8 must leave the member out entirely, not empty or
    // null.
    FUZZ_CHECK(client ? json_string((*start)["client"]) == *client : !start->contains("client"));
  }

  // The same bytes as audio samples.
  check_pcm(data);
}

}  // namespace talvex::fuzz
