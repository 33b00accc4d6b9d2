/*
 * Keeps one host list, built on first call and shared by reference.
 */
#include "config/download_hosts.h"

namespace talvex {

const DownloadHosts& model_download_hosts() {
  static const DownloadHosts hosts{std::string(kPublicModelHost), TALVEX_MODEL_MIRROR_HOST, TALVEX_MODEL_MIRROR_RU_HOST};
  return hosts;
}

}  // namespace talvex
