#pragma once
// The three tray images, drawn in code and encoded as 64 x 64 RGBA PNG once on first use.
#include <span>
#include <vector>

#include "core/status/tray_view.h"

namespace talvex {

std::span<const unsigned char> tray_icon_png(TrayIcon icon);
// Uncompressed (stored) PNG of RGBA pixels, rows top to bottom.
std::vector<unsigned char> encode_png_rgba(int width, int height, const std::vector<unsigned char>& rgba);

}  // namespace talvex
