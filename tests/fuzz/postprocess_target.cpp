#include <vector>

#include "core/runtime/utf8.h"
#include "core/text/postprocess.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/split.h"

namespace talvex::fuzz {
namespace {

bool has_mark(std::string_view s) { return s.find("\uF8F0") != std::string_view::npos; }

}  // namespace

// The input is the recognised text, then NUL-separated pairs of a user term's variant and its
// canonical spelling; an odd first byte turns the built-in rules off.
void postprocess_target(std::string_view data) {
  const bool builtin = data.empty() || (static_cast<unsigned char>(data[0]) & 1) == 0;
  if (!data.empty()) data.remove_prefix(1);
  const auto parts = split_at_nul(data);
  const std::string_view text = parts[0];
  std::vector<TermRule> terms;
  bool marks = has_mark(text);
  for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
    terms.push_back({std::string(parts[i]), std::string(parts[i + 1])});
    marks = marks || has_mark(parts[i + 1]);
  }

  const std::string out = postprocess_text(text, terms, builtin);
  bool valid = utf8_valid(text);
  for (const auto& t : terms) valid = valid && utf8_valid(t.canonical);
  if (valid) FUZZ_CHECK(utf8_valid(out));
  // The placeholders of the replacements never reach the paste. (Broken sequences of invalid input
  // may join into a mark's bytes; the recognisers' text is valid.)
  if (valid && !marks) FUZZ_CHECK(!has_mark(out));
  // Tidy spacing: no run of spaces or tabs, none at either end, no space before a mark.
  FUZZ_CHECK(out.find("  ") == std::string::npos && out.find(" \t") == std::string::npos &&
             out.find("\t ") == std::string::npos && out.find("\t\t") == std::string::npos);
  if (!out.empty()) FUZZ_CHECK(out.front() != ' ' && out.front() != '\t' && out.back() != ' ' && out.back() != '\t');
  for (char mark : std::string_view(",.!?;:")) FUZZ_CHECK(out.find(std::string(" ") + mark) == std::string::npos);
}

}  // namespace talvex::fuzz
