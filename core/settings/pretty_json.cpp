/*
 * Writes a JSON value as indented text by walking it recursively and appending to one string.
 * Objects and arrays are laid out here, floats go to format_json_float, and keys and other scalars
 * are left to dump_json, which does the quoting.
 */
#include "core/settings/pretty_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace talvex {
namespace {

// The caller has already written the indentation or key before the value, so indent applies only
// to the closing bracket, and members sit two spaces deeper.
void write_value(const Json& v, std::size_t indent, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      std::size_t i = 0;
      for (auto it = v.begin(); it != v.end(); ++it, ++i) {
        out.append(indent + 2, ' ');
        out += dump_json(Json(it.key()));
        out += ": ";
        write_value(it.value(), indent + 2, out);
        if (i + 1 < v.size()) out += ',';
        out += '\n';
      }
      out.append(indent, ' ');
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < v.size(); ++i) {
        out.append(indent + 2, ' ');
        write_value(v[i], indent + 2, out);
        if (i + 1 < v.size()) out += ',';
        out += '\n';
      }
      out.append(indent, ' ');
      out += ']';
      return;
    }
    case Json::value_t::number_float:
      out += format_json_float(v.get<double>());
      return;
    default:
      out += dump_json(v);
      return;
  }
}

}  // namespace

std::string write_pretty_json(const Json& value) {
  std::string out;
  write_value(value, 0, out);
  return out;
}

std::string format_json_float(double x) {
  if (!std::isfinite(x)) return "null";
  std::string out = std::signbit(x) ? "-" : "";
  // Zero has no useful exponent, so it is handled early; the sign is kept, giving "-0.0" for
  // negative zero.
  if (x == 0) return out + "0.0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same value. The
  // sign is already in out, hence fabs.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "d.ddde+XX"
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // For 12.5 the text is 1.25e+01: digits "125", exp10 1, length 3, so k is -1 and point is 2,
  // which puts the dot after "12".
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int point = length + k;        // where the decimal point falls within digits
  // A whole number: 1e15 has point 16 and is written out with zeros, while 1e16 has point 17 and
  // falls through to the exponent form.
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

}  // namespace talvex
