#pragma once
// The network connection of one cloud recognition stream: resolve, connect within one deadline, TLS
// for wss, the opening handshake, then the short read time-out the streaming loop relies on.
#include <chrono>
#include <string_view>

#include "core/net/websocket.h"
#include "core/runtime/error.h"

namespace talvex {

inline constexpr auto kStreamReadTimeout = std::chrono::milliseconds(15);
inline constexpr auto kStreamWriteTimeout = std::chrono::seconds(10);
inline constexpr std::string_view kInterruptedHandshake = "Interrupted handshake (WouldBlock)";
inline constexpr std::string_view kPlainWsLoopbackOnly = "plain ws:// only to a loopback address";

// The URL's scheme picks TLS ("wss", port 443) or plain ("ws", port 80, loopback addresses only).
// roots_pem holds the trust anchors for wss; nothing else is trusted.
Result<net::WebSocket> cloud_connect(const net::RequestUrl& request, std::chrono::nanoseconds timeout,
                                     std::string_view roots_pem);

// The text of a failed handshake.
std::string handshake_error_text(const net::WsError& e);

}  // namespace talvex
