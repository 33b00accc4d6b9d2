#pragma once
// The parsers' fuzz targets. Each takes one input of outside data, must never crash, hang or leak on
// it, and checks what must hold for any input (a round trip through the matching writer where one
// exists). The same functions run under libFuzzer (entry.cpp) and, in the normal build, over the
// committed corpus as unit tests, so a regression shows without fuzzing.
#include <string_view>

namespace talvex::fuzz {

using Target = void (*)(std::string_view data);

struct NamedTarget {
  std::string_view name;  // also the folder of its corpus
  Target run;
};

void json_target(std::string_view data);
void settings_target(std::string_view data);
void account_target(std::string_view data);
void history_target(std::string_view data);
void wav_target(std::string_view data);
void png_target(std::string_view data);
void uri_list_target(std::string_view data);
void hotkey_target(std::string_view data);
void postprocess_target(std::string_view data);
void utf8_target(std::string_view data);
void verified_target(std::string_view data);
void error_counts_target(std::string_view data);
void holder_target(std::string_view data);
void cloud_target(std::string_view data);
void release_target(std::string_view data);
void minisign_target(std::string_view data);
void report_target(std::string_view data);
void websocket_target(std::string_view data);
void loopback_target(std::string_view data);
void rpm_header_target(std::string_view data);

inline constexpr NamedTarget kTargets[] = {
    {"json", json_target},
    {"settings", settings_target},
    {"account", account_target},
    {"history", history_target},
    {"wav", wav_target},
    {"png", png_target},
    {"uri_list", uri_list_target},
    {"hotkey", hotkey_target},
    {"postprocess", postprocess_target},
    {"utf8", utf8_target},
    {"verified", verified_target},
    {"error_counts", error_counts_target},
    {"holder", holder_target},
    {"cloud", cloud_target},
    {"release", release_target},
    {"minisign", minisign_target},
    {"report", report_target},
    {"websocket", websocket_target},
    {"loopback", loopback_target},
    {"rpm_header", rpm_header_target},
};

// A property that failed: under libFuzzer it aborts with the message so the input is kept as a
// reproducer; in the unit build it throws so the replay names the file. Defined by each side.
[[noreturn]] void property_failed(const char* what, const char* file, int line);

}  // namespace talvex::fuzz

#define FUZZ_CHECK(cond) \
  do { \
    if (!(cond)) ::talvex::fuzz::property_failed(#cond, __FILE__, __LINE__); \
  } while (0)
