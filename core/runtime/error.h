#pragma once
// Results carry either a value or an Error: a short lower-case English message and the chain of
// causes that led to it, shown as "error: cause: cause".
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace talvex {

struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::vector<std::string> why) : message(std::move(msg)), causes(std::move(why)) {}

  // A new error that explains this one: "context: message: causes...".
  [[nodiscard]] Error wrap(std::string context) const {
    std::vector<std::string> chain;
    chain.reserve(causes.size() + 1);
    chain.push_back(message);
    chain.insert(chain.end(), causes.begin(), causes.end());
    return Error(std::move(context), std::move(chain));
  }

  // The error and its causes joined with ": ".
  [[nodiscard]] std::string full() const {
    std::string out = message;
    for (const auto& c : causes) {
      out += ": ";
      out += c;
    }
    return out;
  }

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }

}  // namespace talvex
