#include "core/history/entry.h"

#include <array>
#include <utility>

namespace talvex {
namespace {

constexpr std::array<std::pair<EntryStatus, std::string_view>, 5> kStatusNames{{
    {EntryStatus::Recording, "recording"},
    {EntryStatus::Ok, "ok"},
    {EntryStatus::Failed, "failed"},
    {EntryStatus::Interrupted, "interrupted"},
    {EntryStatus::Cancelled, "cancelled"},
}};

// A text member that may be missing or null; nullopt in the outer optional means a wrong type.
std::optional<std::optional<std::string>> optional_text(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  auto s = json_string(*v);
  if (!s) return std::nullopt;
  return std::optional<std::string>(std::move(*s));
}

}  // namespace

std::string_view entry_status_name(EntryStatus s) {
  for (const auto& [status, name] : kStatusNames)
    if (status == s) return name;
  return "recording";
}

std::optional<EntryStatus> parse_entry_status(std::string_view name) {
  for (const auto& [status, n] : kStatusNames)
    if (n == name) return status;
  return std::nullopt;
}

bool entry_id_is_valid(std::string_view id) {
  if (id.empty() || id.size() > kEntryIdMaxLen) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Json entry_to_json(const Entry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["started_at"] = e.started_at;
  j["duration_s"] = e.duration_s;
  j["status"] = std::string(entry_status_name(e.status));
  j["text"] = e.text ? Json(*e.text) : Json(nullptr);
  j["error"] = e.error ? Json(*e.error) : Json(nullptr);
  return j;
}

std::string serialize_entry(const Entry& e) { return dump_json(entry_to_json(e)); }

std::optional<Entry> parse_entry(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;

  const Json* id = json_member(j, "id");
  const Json* started = json_member(j, "started_at");
  const Json* duration = json_member(j, "duration_s");
  const Json* status = json_member(j, "status");
  if (!id || !started || !duration || !status) return std::nullopt;

  Entry e;
  auto id_s = json_string(*id);
  auto started_i = json_int(*started);
  auto duration_d = json_number(*duration);
  auto status_s = json_string(*status);
  if (!id_s || !started_i || !duration_d || !status_s) return std::nullopt;
  // Records are named and handled by their id: one that could point outside the folder is not ours.
  if (!entry_id_is_valid(*id_s)) return std::nullopt;
  auto st = parse_entry_status(*status_s);
  if (!st) return std::nullopt;
  auto text_v = optional_text(j, "text");
  auto error_v = optional_text(j, "error");
  if (!text_v || !error_v) return std::nullopt;

  e.id = std::move(*id_s);
  e.started_at = *started_i;
  e.duration_s = *duration_d;
  e.status = *st;
  e.text = std::move(*text_v);
  e.error = std::move(*error_v);
  return e;
}

}  // namespace talvex
