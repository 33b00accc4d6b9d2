/*
 * Checks what crosses the cloud stream as plain values, without opening a connection: samples
 * turned into PCM bytes, client messages compared as exact text, and server messages parsed or
 * refused. The last test ties the built-in endpoint to its stream address and certificate roots.
 * The tests share no state and can run in any order.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/cloud/stream_messages.h"

namespace talvex {
namespace {

// Reads the bytes back as signed 16-bit samples, low byte first: FF 7F gives 32767 and 01 80 gives
// -32767. The casts to uint8_t matter because a signed char would spread its sign bit over the
// high byte. An odd last byte is ignored, so the size is checked separately.
std::vector<int> as_ints(const std::string& bytes) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
  return out;
}

TEST(CloudMessages, Pcm16ClampsScalesAndRoundsHalfAwayFromZero) {
  const std::vector<float> in{1.0f, 2.0f, -1.0f, -3.5f, 0.5f, -0.5f, 0.1f, 1e-5f, 1.6e-5f,
                              std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
  const std::string out = pcm16_from_f32(in);
  ASSERT_EQ(out.size(), in.size() * 2);
  // Samples are clamped to ±1 and multiplied by 32767, so -32768 does not occur. 0.5 gives 16383.5
  // and rounds to 16384, 0.1 gives 3276.7 and 3277, 1e-5 gives 0.33 and 0, 1.6e-5 gives 0.52 and
  // 1. NaN becomes silence and the infinities clamp like other large values.
  EXPECT_EQ(as_ints(out), (std::vector<int>{32767, 32767, -32767, -32767, 16384, -16384, 3277, 0, 1, 0, 32767, -32767}));
  EXPECT_EQ(out.substr(0, 2), std::string("\xFF\x7F"));
  EXPECT_EQ(out.substr(4, 2), std::string("\x01\x80"));
  EXPECT_TRUE(pcm16_from_f32({}).empty());
}

TEST(CloudMessages, ClientMessagesByteForByte) {
  EXPECT_EQ(start_message_json("tok\"en\\", "ru", kCloudClientId),
            R"({"type":"start","token":"tok\"en\\","lang":"ru","client":"talvex-desktop/0.1.20"})");
  // A missing language or client leaves its key out altogether instead of sending null or an empty
  // string.
  EXPECT_EQ(start_message_json("t", std::nullopt, std::nullopt), R"({"type":"start","token":"t"})");
  // Control characters escaped, other characters as they are.
  EXPECT_EQ(start_message_json("a\nb\x01ё", "en", kCloudClientId),
            "{\"type\":\"start\",\"token\":\"a\\nb\\u0001ё\",\"lang\":\"en\",\"client\":\"talvex-desktop/0.1.20\"}");
  EXPECT_EQ(kEndMessage.size(), 14u);
  EXPECT_EQ(kCancelMessage.size(), 17u);
}

TEST(CloudMessages, ServerMessagesReadStrictly) {
  struct Case {
    const char* text;
    std::optional<ServerMsg> want;
  };
  // Key order is free, and unknown keys and trailing spaces are accepted. A missing or repeated
  // known key, a value of the wrong type, a type in other letter case, anything after the object
  // or a byte order mark makes the whole message unreadable.
  const Case cases[] = {
      {R"({"type":"ready","remaining_s":3600})", ServerReady{3600.0}},
      {R"({"type":"ready","remaining_s":1.5e2}  )", ServerReady{150.0}},
      {R"({"type":"partial","text":"при"})", ServerPartial{"при"}},
      {R"({"type":"final","text":"","audio_s":0})", ServerFinal{"", 0.0}},
      {R"({"audio_s":1.5,"text":"ok","type":"final","seq":7})", ServerFinal{"ok", 1.5}},
      {R"({"type":"error","code":"busy","message":"try later","extra":{"a":[1,null]}})", ServerErrorMsg{"busy", "try later"}},
      {R"({"type":"ready"})", std::nullopt},
      {R"({"type":"Final","text":"x","audio_s":1})", std::nullopt},
      {R"({"type":"done"})", std::nullopt},
      {R"({"type":"error","code":"busy"})", std::nullopt},
      {R"({"type":"partial","text":null})", std::nullopt},
      {R"({"type":"final","text":"x","audio_s":"1.0"})", std::nullopt},
      {R"({"type":"final","text":"x","text":"y","audio_s":1})", std::nullopt},
      {R"({"type":"ready","type":"ready","remaining_s":1})", std::nullopt},
      {R"({"type":7,"remaining_s":1})", std::nullopt},
      {R"({"remaining_s":1})", std::nullopt},
      {R"({"type":"ready","remaining_s":1} x)", std::nullopt},
      {R"({"type":"ready","remaining_s":1}{})", std::nullopt},
      {R"(["ready"])", std::nullopt},
      {"not json", std::nullopt},
      {"\xEF\xBB\xBF{\"type\":\"ready\",\"remaining_s\":1}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_server_msg(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace talvex

#include "config/cloud_endpoint.h"
#include "core/net/trust_roots.h"

namespace talvex {
namespace {

TEST(CloudEndpoint, TheShippedStreamGoesToTheBuildsHostAndTrustsTheCompiledRoots) {
  const CloudEndpoint& e = cloud_endpoint();
  // Checked first because the address comparison below would also hold for an empty host.
  EXPECT_FALSE(e.host.empty());
  EXPECT_EQ(cloud_stream_url(e), "wss://" + e.host + "/v1/stream");
  EXPECT_EQ(e.roots_pem, compiled_trust_roots_pem());
  // Equality alone would pass if both sides were empty, so the text must also contain a
  // certificate.
  EXPECT_NE(e.roots_pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

}  // namespace
}  // namespace talvex
