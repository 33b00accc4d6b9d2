#pragma once
// The settings file's layout: two-space indentation, one member per line, {} and [] for empty
// containers, no final newline; strings escaped as JSON requires and no further; floats in their
// shortest round-trip form (1.0, 12.5, 1e16, 1e-7).
#include <string>

#include "core/runtime/json.h"

namespace talvex {

std::string write_pretty_json(const Json& value);

// A finite float in the shortest text that reads back to the same value; plain decimal (with ".0"
// after a whole number) for decimal exponents from -5 to 15, exponent form beyond. Not finite: null.
std::string format_json_float(double x);

}  // namespace talvex
