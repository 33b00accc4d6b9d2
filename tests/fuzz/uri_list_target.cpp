#include "core/paste/uri_list.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {

void uri_list_target(std::string_view data) {
  // Files copied in a file manager are put back through our own encoders: the same paths come back.
  if (auto paths = decode_uri_list(data)) {
    FUZZ_CHECK(!paths->empty());
    for (const auto& p : *paths) FUZZ_CHECK(p.starts_with('/'));
    FUZZ_CHECK(decode_uri_list(encode_uri_list(*paths)) == paths);
    FUZZ_CHECK(decode_gnome_copied_files(encode_gnome_copied_files(*paths)) == paths);
  }
  if (auto paths = decode_gnome_copied_files(data)) {
    FUZZ_CHECK(decode_gnome_copied_files(encode_gnome_copied_files(*paths)) == paths);
    FUZZ_CHECK(decode_uri_list(encode_uri_list(*paths)) == paths);
  }
  if (auto path = path_of_file_uri(data)) FUZZ_CHECK(path_of_file_uri(file_uri(*path)) == path);
}

}  // namespace talvex::fuzz
