#pragma once
// Where the model's files are fetched from in this build.
#include "core/model/model_download.h"

namespace talvex {

// The public model host, then the maker's two mirrors. Constants of the build: nothing at run time
// changes them. The definition stands alone in its file, so a test build links its own in its place.
const DownloadHosts& model_download_hosts();

}  // namespace talvex
