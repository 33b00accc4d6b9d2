/*
 * Cuts incoming audio into segments and transcribes them while more is still arriving.
 * frontend_feed queues each chunk, asks the detector for cuts and passes the speech segments to
 * decode_segment, which collects their texts in order. frontend_finish decodes the tail and joins
 * the texts. A transcribe error is stored in the front end and reaches the caller only at the
 * finish. transcribe_local sends a whole recording down the same path.
 */
#include "core/recognition/local_frontend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <unicode/uchar.h>

#include "core/log/applog.h"
#include "core/runtime/utf8.h"

namespace talvex {

namespace {

bool is_lower(char32_t c) {
  return (c >= U'a' && c <= U'z') || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

// The last character of s and the one before it (0 when absent).
char32_t char_before_last(std::string_view s) {
  std::u32string u = utf8_decode(s);
  return u.size() >= 2 ? u[u.size() - 2] : 0;
}

char32_t first_char(std::string_view s) {
  std::u32string u = utf8_decode(utf8_prefix(s, 1));
  return u.empty() ? 0 : u[0];
}

}  // namespace

LocalFrontEnd local_frontend_new(std::shared_ptr<Recognizer> recognizer, Clock& clock) {
  LocalFrontEnd fe;
  fe.recognizer = std::move(recognizer);
  fe.clock = &clock;
  return fe;
}

void frontend_feed(LocalFrontEnd& fe, std::span<const float> chunk) {
  fe.pending.insert(fe.pending.end(), chunk.begin(), chunk.end());
  for (const SegmentCut& cut : segment_detector_push(fe.detector, chunk)) {
    // Cuts are stream positions, while pending is indexed from pending_start: with a start of
    // 16000 and a cut at 40000, the first 24000 samples form the segment. Both ends are clamped to
    // what pending holds.
    const std::uint64_t rel = cut.end > fe.pending_start ? cut.end - fe.pending_start : 0;
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(rel, fe.pending.size()));
    std::vector<float> segment(fe.pending.begin(), fe.pending.begin() + static_cast<std::ptrdiff_t>(k));
    fe.pending.erase(fe.pending.begin(), fe.pending.begin() + static_cast<std::ptrdiff_t>(k));
    // Must advance by exactly the number of samples erased, or later cuts would slice at the wrong
    // place.
    fe.pending_start += k;
    ++fe.segments_cut;
    if (cut.had_speech) decode_segment(fe, segment);
  }
}

void decode_segment(LocalFrontEnd& fe, std::span<const float> segment) {
  // After an error or a stop, feeding still cuts segments and drops their samples, but nothing
  // more is decoded.
  if (segment.empty() || fe.error || fe.stop->load()) return;
  float peak = 0.0f;
  // NaN samples are left out of the peak, so a segment of nothing but NaN counts as silent.
  for (float s : segment)
    if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
  if (peak < kSilentPeak) return;

  const auto started = fe.clock->now();
  auto text = fe.recognizer->transcribe(segment);
  if (!text) {
    fe.error = text.error();
    return;
  }
  const double took = std::chrono::duration<double>(fe.clock->now() - started).count();
  char line[128];
  std::snprintf(line, sizeof line, "talvex: local segment %.1f s decoded in %.2f s",
                static_cast<double>(segment.size()) / kSegmentSampleRate, took);
  log_line(line);
  fe.texts.push_back(std::move(*text));
}

Result<std::string> frontend_finish(LocalFrontEnd fe) {
  if (!fe.pending.empty()) {
    // After a cut, a tail with no loud frame is the pause after the last words, not speech.
    const bool tail_quiet = fe.segments_cut > 0 && fe.detector.loud_count == 0;
    if (!tail_quiet) {
      std::vector<float> rest = std::move(fe.pending);
      decode_segment(fe, rest);
    }
  }
  // An error discards the texts already collected, so a partial transcript is not returned as a
  // success.
  if (fe.error) return std::unexpected(*fe.error);
  return join_segment_texts(trimmed_texts(fe.texts));
}

Result<std::string> transcribe_local(std::shared_ptr<Recognizer> recognizer, std::span<const float> samples) {
  LocalFrontEnd fe = local_frontend_new(std::move(recognizer));
  for (std::size_t i = 0; i < samples.size(); i += kLocalChunkSamples)
    frontend_feed(fe, samples.subspan(i, std::min(kLocalChunkSamples, samples.size() - i)));
  return frontend_finish(std::move(fe));
}

std::vector<std::string> trimmed_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    std::u32string u = utf8_decode(t);
    auto b = std::find_if(u.begin(), u.end(), [](char32_t c) { return !is_white_space(c); });
    auto e = std::find_if(u.rbegin(), u.rend(), [](char32_t c) { return !is_white_space(c); }).base();
    // For a text of only white space b is the end and e the beginning; for an empty one they are
    // equal. Both are dropped before b is dereferenced.
    if (b >= e) continue;
    out.push_back(utf8_encode(std::u32string_view(&*b, static_cast<std::size_t>(e - b))));
  }
  return out;
}

std::string join_segment_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string_view t = texts[i];
    // "we went." and "home now" join as "we went home now". The dot stays after the last text, in
    // "..", after a digit or capital, and before a text that does not start in lower case.
    if (i + 1 < texts.size() && t.size() > 1 && t.ends_with('.') && !t.ends_with("..") &&
        is_lower(char_before_last(t)) && is_lower(first_char(texts[i + 1])))
      t.remove_suffix(1);
    if (i > 0) out.push_back(' ');
    out.append(t);
  }
  return out;
}

}  // namespace talvex
