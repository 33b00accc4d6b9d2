#include "core/diag/error_counts.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/scratch_file.h"

namespace talvex::fuzz {

void error_counts_target(std::string_view data) {
  ScratchFile file("errors.json", data);
  const ErrorCounts counts = load_error_counts(file.path());
  // errors.json is rewritten from what was loaded: the counts must survive it.
  const std::string text = serialize_error_counts(counts);
  ScratchFile saved("saved.json", text);
  FUZZ_CHECK(load_error_counts(saved.path()) == counts);
  (void)count_summary(counts.counts);
}

}  // namespace talvex::fuzz
