#pragma once
// A display of its own in front of the test's X server: every client that connects to it is
// forwarded to the server named by DISPLAY, and the server's answers to one client can be held back
// for as long as the test likes, the way a server kept busy by other clients answers late.
#include <cstdint>
#include <memory>
#include <string>

namespace talvex::test {

class XProxy {
 public:
  XProxy();
  ~XProxy();
  XProxy(const XProxy&) = delete;
  XProxy& operator=(const XProxy&) = delete;

  bool ok() const;
  // The display name that reaches the proxy (":N").
  std::string display() const;

  // Once the `nth` request with this major opcode from now on has gone to the server (counted over
  // every client), whatever the server sends that client is held, from a message boundary on, until
  // release().
  void hold_after_request(std::uint8_t opcode, int nth);
  // A hold has begun.
  bool holding() const;
  // Sends what was held and forwards again.
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvex::test
