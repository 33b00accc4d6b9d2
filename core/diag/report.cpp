/*
 * Fills, serialises, reads back and shrinks diagnostic reports. Writing and reading are recursive
 * because attachments are reports themselves. Reading is strict about the types of known members,
 * while shrinking measures the serialised form, since that is what the size limit applies to.
 */
#include "core/diag/report.h"

#include <limits>

#include "core/diag/report_ids.h"
#include "core/runtime/json.h"
#include "core/runtime/utf8.h"

namespace talvex {
namespace {

// The identifying members are written even when empty; the ones tested here are left out, which
// keeps ordinary reports short.
Json to_json(const Report& r) {
  Json j = Json::object();
  j["v"] = r.v;
  j["platform"] = r.platform;
  j["app_version"] = r.app_version;
  if (r.build) j["build"] = *r.build;
  j["os"] = r.os;
  j["arch"] = r.arch;
  j["install_id"] = r.install_id;
  j["kind"] = r.kind;
  j["occurred_at"] = r.occurred_at;
  j["signature"] = r.signature;
  if (!r.stack.empty()) j["stack"] = r.stack;
  if (!r.error_counts.empty()) {
    Json counts = Json::object();
    for (const auto& [k, n] : r.error_counts) counts[k] = n;
    j["error_counts"] = std::move(counts);
  }
  if (!r.attachments.empty()) {
    Json list = Json::array();
    for (const auto& a : r.attachments) list.push_back(to_json(a));
    j["attachments"] = std::move(list);
  }
  if (!r.description.empty()) j["description"] = r.description;
  if (!r.contact_email.empty()) j["contact_email"] = r.contact_email;
  if (!r.log_tail.empty()) j["log_tail"] = r.log_tail;
  return j;
}

bool read_text(const Json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}

// Reports we write nest one level (a manual report's attachments); the limit leaves room for more
// and keeps the recursion below from exhausting the stack on a damaged or planted queue file.
constexpr int kAttachmentNestingMax = 8;

// A wrong type in a known member rejects the whole report, even if it sits inside an attachment.
// Unknown members are skipped, because ok stays true for them.
std::optional<Report> from_json(const Json& j, int depth = 0) {
  if (!j.is_object() || depth > kAttachmentNestingMax) return std::nullopt;
  Report r;
  // Overrides the default of 1, so that a stored report without a version does not pass for
  // version 1.
  r.v = 0;
  for (const auto& [key, value] : j.items()) {
    bool ok = true;
    if (key == "v") {
      auto n = json_uint(value);
      // Checked before narrowing: 4294967296 is refused, where a plain cast would turn it into 0.
      ok = n && *n <= std::numeric_limits<std::uint32_t>::max();
      if (ok) r.v = static_cast<std::uint32_t>(*n);
    } else if (key == "platform") {
      ok = read_text(value, r.platform);
    } else if (key == "app_version") {
      ok = read_text(value, r.app_version);
    } else if (key == "build") {
      // A null build is treated like an absent one.
      if (!value.is_null()) {
        std::string b;
        ok = read_text(value, b);
        r.build = b;
      }
    } else if (key == "os") {
      ok = read_text(value, r.os);
    } else if (key == "arch") {
      ok = read_text(value, r.arch);
    } else if (key == "install_id") {
      ok = read_text(value, r.install_id);
    } else if (key == "kind") {
      ok = read_text(value, r.kind);
    } else if (key == "occurred_at") {
      ok = read_text(value, r.occurred_at);
    } else if (key == "signature") {
      ok = read_text(value, r.signature);
    } else if (key == "stack") {
      ok = read_text(value, r.stack);
    } else if (key == "description") {
      ok = read_text(value, r.description);
    } else if (key == "contact_email") {
      ok = read_text(value, r.contact_email);
    } else if (key == "error_counts") {
      ok = value.is_object();
      for (auto it = value.begin(); ok && it != value.end(); ++it) {
        auto n = json_uint(it.value());
        ok = n.has_value();
        if (ok) r.error_counts[it.key()] = *n;
      }
    } else if (key == "attachments") {
      ok = value.is_array();
      for (auto it = value.begin(); ok && it != value.end(); ++it) {
        auto a = from_json(*it, depth + 1);
        ok = a.has_value();
        if (ok) r.attachments.push_back(std::move(*a));
      }
    } else if (key == "log_tail") {
      ok = value.is_array();
      for (auto it = value.begin(); ok && it != value.end(); ++it) {
        ok = it->is_string();
        if (ok) r.log_tail.push_back(it->get<std::string>());
      }
    }
    if (!ok) return std::nullopt;
  }
  return r;
}

// Start of the UTF-8 character that holds byte i.
std::size_t char_start(std::string_view s, std::size_t i) {
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

Report new_report(const ReportContext& context, std::string_view kind, std::int64_t unix_seconds) {
  Report r;
  r.v = 1;
  r.platform = context.platform;
  r.app_version = context.app_version;
  r.build = context.build;
  r.os = context.os;
  r.arch = context.arch;
  r.install_id = context.install_id;
  r.kind = std::string(kind);
  r.occurred_at = format_utc_timestamp(unix_seconds);
  return r;
}

std::string report_json(const Report& report) { return dump_json(to_json(report)); }

std::optional<Report> parse_report(std::string_view text) {
  auto j = parse_json_strict(text);
  if (!j) return std::nullopt;
  return from_json(*j);
}

std::string cut_chars(std::string_view text, std::size_t n) {
  if (utf8_char_count(text) <= n) return std::string(text);
  // Keeps n - 1 below from wrapping round. In the normal case "abcdef" cut to 4 becomes "abc…".
  if (n == 0) return "";
  return utf8_prefix(text, n - 1) + "…";
}

// The marker takes 12 bytes, so with a limit of 30 the search for a line end covers the first 18.
// Three lines of ten characters (32 bytes) then keep only the first, giving 22 bytes with the
// marker. If there is no line end in that part, or the limit is below 12, the marker alone is
// returned.
std::string cut_stack(std::string_view stack, std::size_t limit) {
  static constexpr std::string_view kMarker = "\n[truncated]";
  if (stack.size() <= limit) return std::string(stack);
  std::size_t i = limit < kMarker.size() ? 0 : limit - kMarker.size();
  i = char_start(stack, i);
  const std::size_t nl = i == 0 ? std::string_view::npos : stack.rfind('\n', i - 1);
  std::string out = nl == std::string_view::npos ? std::string() : std::string(stack.substr(0, nl));
  out += kMarker;
  return out;
}

Report fit_report(Report report) {
  for (auto& a : report.attachments) a.stack = cut_stack(a.stack, kAttachmentStackLimit);
  // The size is measured anew in each round because escaping makes the JSON longer than the raw
  // strings. A round drops one attachment, changes the stack or returns, so the loop ends.
  for (;;) {
    const std::size_t size = report_json(report).size();
    if (size <= kReportSizeLimit) return report;
    if (!report.attachments.empty()) {
      report.attachments.pop_back();
      continue;
    }
    // The marker alone cannot be cut further; beyond that only the signature is left to shorten.
    if (!report.stack.empty() && report.stack != "\n[truncated]") {
      // Aims 64 bytes below the limit. At a size of 205,000 the excess is 264, so a stack of
      // 10,000 bytes may keep at most 9,736. Removing raw bytes shortens the JSON by at least as
      // much, as an escaped character takes more room there.
      const std::size_t excess = size - (kReportSizeLimit - 64);
      // An excess larger than the stack gives 0, because the unsigned subtraction would wrap to a
      // huge value.
      const std::size_t keep = excess > report.stack.size() ? 0 : report.stack.size() - excess;
      std::string cut = cut_stack(report.stack, keep);
      // An unchanged stack means no progress, so control falls through to the signature; repeating
      // the round would never end.
      if (cut != report.stack) {
        report.stack = std::move(cut);
        continue;
      }
    }
    report.signature = cut_chars(report.signature, 40);
    return report;
  }
}

}  // namespace talvex
