#pragma once
// What the clipboard's reading side and serving side share: a connection of their own with a window
// to receive events on, and the atoms both name.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/paste/clipboard_content.h"
#include "core/runtime/error.h"

namespace talvex::x11 {

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
// A reply or event from xcb, which the caller frees.
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

// How a wait for a reply ended: taken (the reply, or none when the request failed or the connection
// is lost), or given up on at its end.
template <class Reply>
struct Awaited {
  bool late = false;
  XcbPtr<Reply> reply;
};

// Takes the reply to request `sequence` without waiting past `end`: a server kept busy by other
// clients can answer a request seconds late, and a blocking wait would wait with it. A reply given
// up on is discarded, so it is never kept or read in place of another. Null when not taken.
// `slice`: the longest single look at the socket. Where another thread also reads the connection,
// it may take the reply off the socket into xcb's queue, and nothing new arrives to wake the wait:
// short slices see it there.
void* await_reply(xcb_connection_t* c, unsigned sequence, std::chrono::steady_clock::time_point end, bool& late,
                  std::chrono::milliseconds slice = std::chrono::seconds(1));

template <class Reply, class Cookie>
Awaited<Reply> await_reply(xcb_connection_t* c, Cookie cookie, std::chrono::steady_clock::time_point end,
                           std::chrono::milliseconds slice = std::chrono::seconds(1)) {
  Awaited<Reply> got;
  got.reply.reset(static_cast<Reply*>(await_reply(c, cookie.sequence, end, got.late, slice)));
  return got;
}

struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_NONE;
  xcb_window_t window = XCB_NONE;

  Connection() = default;
  Connection(Connection&& o) noexcept : c(o.c), root(o.root), window(o.window) { o.c = nullptr; }
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    if (c) xcb_disconnect(c);
  }

  void create_window(std::uint32_t event_mask);
};

// Connects to the display named by DISPLAY and creates the window, which receives `event_mask`.
Result<void> connect(Connection& conn, std::uint32_t event_mask);

enum AtomId {
  kClipboard, kTargets, kTimestamp, kMultiple, kAtomPair, kIncr, kUtf8String, kText, kTextPlainUtf8, kTextPlain,
  kTextHtml, kImagePng, kUriList, kGnomeCopiedFiles, kTimeProperty, kReadProperty, kAtomCount
};

// The atoms of one display, interned once.
struct Atoms {
  xcb_atom_t ids[kAtomCount] = {};

  xcb_atom_t operator[](AtomId a) const { return ids[a]; }
  xcb_atom_t selection(Selection s) const {
    return s == Selection::Clipboard ? ids[kClipboard] : xcb_atom_t{XCB_ATOM_PRIMARY};
  }
  // 0 for CLIPBOARD, 1 for PRIMARY, -1 for any other selection.
  int selection_index(xcb_atom_t sel) const {
    if (sel == ids[kClipboard]) return 0;
    return sel == XCB_ATOM_PRIMARY ? 1 : -1;
  }
};

Result<Atoms> intern_atoms(xcb_connection_t* c);
// The atom of one more name, interned on c; XCB_NONE when the server has not answered by `end`. `slice`
// as for await_reply.
xcb_atom_t intern_atom(xcb_connection_t* c, std::string_view name, std::chrono::steady_clock::time_point end,
                       std::chrono::milliseconds slice = std::chrono::seconds(1));

// The names of `atoms`, asked all at once: one round trip, however many. An atom the server does not
// name gives an empty name. Nothing when a reply has not come by `end`.
std::optional<std::vector<std::string>> atom_names(xcb_connection_t* c, std::span<const xcb_atom_t> atoms,
                                                   std::chrono::steady_clock::time_point end);

}  // namespace talvex::x11
