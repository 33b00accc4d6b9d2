#include "core/runtime/json.h"
#include "core/settings/pretty_json.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {
namespace {

// Exact comparison that also keeps integers apart from floats (== treats 1 and 1.0 as equal).
bool same(const Json& a, const Json& b) {
  if (a.is_number_float() != b.is_number_float()) return false;
  if (a.type() != b.type() && !(a.is_number_integer() && b.is_number_integer())) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same(ia.value(), ib.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

void visit_typed_reads(const Json& v) {
  (void)json_int(v);
  (void)json_uint(v);
  (void)json_bool(v);
  (void)json_string(v);
  if (auto n = json_number(v)) FUZZ_CHECK(v.is_number());
  if (auto i = json_int(v); i && v.is_number_unsigned()) FUZZ_CHECK(*i >= 0);
  if (v.is_structured())
    for (const auto& item : v) visit_typed_reads(item);
}

}  // namespace

void json_target(std::string_view data) {
  auto parsed = parse_json_strict(data);
  if (!parsed) return;
  visit_typed_reads(*parsed);
  // Every writer's text reads back strictly as the same document, member order and number kinds kept.
  for (int indent : {-1, 2}) {
    auto again = parse_json_strict(dump_json(*parsed, indent));
    FUZZ_CHECK(again && same(*again, *parsed));
  }
  auto pretty = parse_json_strict(write_pretty_json(*parsed));
  FUZZ_CHECK(pretty && same(*pretty, *parsed));
}

}  // namespace talvex::fuzz
