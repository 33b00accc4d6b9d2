#include "core/diag/error_counts.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/memory_file.h"

namespace talvex::fuzz {

void error_counts_target(std::string_view data) {
  MemoryFile file(data);
  const ErrorCounts counts = load_error_counts(file.path());
  // errors.json is rewritten from what was loaded: the counts must survive it.
  const std::string text = serialize_error_counts(counts);
  MemoryFile saved(text);
  FUZZ_CHECK(load_error_counts(saved.path()) == counts);
  (void)count_summary(counts.counts);
}

}  // namespace talvex::fuzz
