#pragma once
// Recognition while the user speaks: the front end keeps the samples not yet given to a segment,
// lets the segment detector decide where segments end, and recognises every finished segment that
// held speech. At the end it decodes what is left and joins the segment texts into one text.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/recognition/recognizer.h"
#include "core/recognition/segmenter.h"
#include "core/runtime/clock.h"
#include "core/runtime/error.h"

namespace talvex {

// Segments whose peak stays below this are silence and never reach the engine.
inline constexpr float kSilentPeak = 0.0001f;
// transcribe_local feeds a whole buffer in chunks of this many samples, as the recorder would.
inline constexpr std::size_t kLocalChunkSamples = 1600;

// Owned by one thread at a time; finishing consumes it.
struct LocalFrontEnd {
  SegmentDetector detector;
  std::vector<float> pending;       // received, not yet part of a segment
  std::uint64_t pending_start = 0;  // stream position of pending[0]
  std::uint64_t segments_cut = 0;
  std::shared_ptr<Recognizer> recognizer;
  std::vector<std::string> texts;
  std::optional<Error> error;       // the first transcribe error; later segments are skipped
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  Clock* clock = &system_clock();
};

LocalFrontEnd local_frontend_new(std::shared_ptr<Recognizer> recognizer, Clock& clock = system_clock());
// Decodes every segment the chunk completes.
void frontend_feed(LocalFrontEnd& fe, std::span<const float> chunk);
void decode_segment(LocalFrontEnd& fe, std::span<const float> segment);
Result<std::string> frontend_finish(LocalFrontEnd fe);
// Recognises a whole recording on the calling thread.
Result<std::string> transcribe_local(std::shared_ptr<Recognizer> recognizer, std::span<const float> samples);

// Texts trimmed of white space at both ends, empty ones dropped.
std::vector<std::string> trimmed_texts(const std::vector<std::string>& texts);
// Joined with one space; a sentence-ending "." between two lower-case words is dropped, since the
// pause that cut the segments was not the end of a sentence.
std::string join_segment_texts(const std::vector<std::string>& texts);

}  // namespace talvex
