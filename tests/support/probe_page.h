#pragma once
// A small page for the shell's own tests, packed at test time the way the build packs ui/: it shows
// the status it pulls and every event it hears, so the shell is tested apart from the real page.
#include "config/page_assets.h"

namespace talvex::test {

// tests/fixtures/probe_page, packed once per process.
PageAssets probe_page_assets();

}  // namespace talvex::test
