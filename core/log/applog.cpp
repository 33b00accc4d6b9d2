/*
 * Sends log lines to standard error and keeps shortened, time-stamped copies in a bounded ring
 * that all threads share under one mutex. log_line writes first and then calls applog_push, which
 * drops the oldest entries to make room. The ring holds the text unmasked; applog_snapshot masks
 * the home folder and then e-mail addresses in the copies it returns.
 */
#include "core/log/applog.h"

#include <deque>
#include <mutex>
#include <unistd.h>

#include "core/diag/report_ids.h"
#include "core/runtime/clock.h"
#include "core/runtime/fs.h"
#include "core/runtime/utf8.h"

namespace talvex {
namespace {

// mu guards entries; hold it for every read or change.
struct Ring {
  std::mutex mu;
  std::deque<std::string> entries;
};

// Never freed: threads may still log while the process exits.
Ring& ring() {
  static Ring* r = new Ring;
  return *r;
}

bool is_delimiter(char32_t c) {
  switch (c) {
    case '<': case '>': case '(': case ')': case '[': case ']': case '"': case '\'': case ',': case ';':
      return true;
    default:
      return is_white_space(c);
  }
}

// A dot or colon may stand inside an address or path, so these two are trimmed at the end of a
// word but do not split it.
bool is_trailing(char32_t c) { return c == '.' || c == ':' || is_delimiter(c); }

bool looks_like_email(std::u32string_view core) {
  auto at = core.find(U'@');
  if (at == std::u32string_view::npos || at == 0) return false;
  if (at + 1 < core.size() && core[at + 1] == U'.') return false;
  return core.find(U'.', at + 1) != std::u32string_view::npos;
}

}  // namespace

void log_line(std::string_view text) {
  std::string out(text);
  // Joined first, so text and line feed go out in one write.
  out += '\n';
  (void)!::write(STDERR_FILENO, out.data(), out.size());
  applog_push(text);
}

void applog_push(std::string_view text) {
  std::string entry = format_utc_timestamp(static_cast<std::int64_t>(system_clock().unix_seconds()));
  entry += ' ';
  entry += utf8_cut_with_ellipsis(text, kLogEntryChars);
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  while (r.entries.size() >= kLogRingCapacity) r.entries.pop_front();
  r.entries.push_back(std::move(entry));
}

std::string mask_home(std::string_view line, std::string_view home) {
  // An empty home would match without moving forward and loop forever; "/" would turn every slash
  // into "~".
  if (home.size() < 2) return std::string(line);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto hit = line.find(home, pos);
    if (hit == std::string_view::npos) break;
    out.append(line.substr(pos, hit - pos));
    out += '~';
    pos = hit + home.size();
  }
  out.append(line.substr(pos));
  return out;
}

std::string mask_emails(std::string_view line) {
  const std::u32string text = utf8_decode(line);
  std::string out;
  std::size_t start = 0;
  auto flush_piece = [&](std::size_t end) {
    std::u32string_view piece(text.data() + start, end - start);
    std::size_t core_len = piece.size();
    while (core_len > 0 && is_trailing(piece[core_len - 1])) --core_len;
    if (looks_like_email(piece.substr(0, core_len))) {
      out += "<email>";
      out += utf8_encode(piece.substr(core_len));
    } else {
      out += utf8_encode(piece);
    }
    start = end;
  };
  for (std::size_t i = 0; i < text.size(); ++i)
    if (is_delimiter(text[i])) flush_piece(i + 1);
  // The last word has no delimiter after it to flush it.
  if (start < text.size()) flush_piece(text.size());
  // Lines are logged by this program as valid UTF-8; keep bytes exactly when nothing was masked.
  return out == utf8_lossy(line) ? std::string(line) : out;
}

std::vector<std::string> applog_snapshot() {
  std::string home;
  if (auto h = home_dir()) home = utf8_lossy(*h);
  Ring& r = ring();
  std::vector<std::string> out;
  std::lock_guard lock(r.mu);
  out.reserve(r.entries.size());
  for (const auto& e : r.entries) out.push_back(mask_emails(mask_home(e, home)));
  return out;
}

void log_sound_stream_error(std::string_view error) {
  log_line("talvex: sound stream error: " + std::string(error));
}

}  // namespace talvex
