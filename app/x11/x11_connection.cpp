/*
 * Opens an X connection with a small window for receiving events, turns names into atoms and back,
 * and waits for replies up to a deadline. connect leads to create_window, and the batch lookups
 * send all their requests before reading the first reply, so they cost one round trip. intern_atom
 * and atom_names wait through await_reply, whereas intern_atoms blocks until the server answers.
 */
#include "app/x11/x11_connection.h"

#include <poll.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace talvex::x11 {

namespace {

// Indexed by AtomId, so the order must match that enum: intern_atoms stores the atom of entry i in
// ids[i].
constexpr const char* kAtomNames[kAtomCount] = {
    "CLIPBOARD", "TARGETS", "TIMESTAMP", "MULTIPLE", "ATOM_PAIR", "INCR", "UTF8_STRING", "TEXT",
    "text/plain;charset=utf-8", "text/plain", "text/html", "image/png", "text/uri-list",
    "x-special/gnome-copied-files", "TALVEX_TIME", "TALVEX_SELECTION"};

}  // namespace

void* await_reply(xcb_connection_t* c, unsigned sequence, std::chrono::steady_clock::time_point end, bool& late,
                  std::chrono::milliseconds slice) {
  late = false;
  xcb_flush(c);
  for (;;) {
    // Reads what the socket holds without blocking; answers at once on a broken connection.
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Also true when the request failed or the connection broke: the reply is then null while late
    // stays false, which tells this from a timeout.
    if (xcb_poll_for_reply(c, sequence, &reply, &error)) {
      std::free(error);
      return reply;
    }
    // Rounded up, so 0.3 ms left polls for 1 ms instead of spinning with a zero timeout. As the
    // reply is looked for first, even an end already past gets one look.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      xcb_discard_reply(c, sequence);
      late = true;
      return nullptr;
    }
    pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, slice.count())));
  }
}

void Connection::create_window(std::uint32_t event_mask) {
  window = xcb_generate_id(c);
  std::uint32_t values[] = {event_mask};
  // Input-only windows must have depth 0 and border 0; XCB_COPY_FROM_PARENT is 0.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
  xcb_flush(c);
}

Result<void> connect(Connection& conn, std::uint32_t event_mask) {
  int screen_no = 0;
  // Never null, even on failure, so Connection's destructor frees it on the error returns too.
  conn.c = xcb_connect(nullptr, &screen_no);
  if (xcb_connection_has_error(conn.c)) return fail("cannot open the X display");
  const xcb_setup_t* setup = xcb_get_setup(conn.c);
  auto it = xcb_setup_roots_iterator(setup);
  // Display ":0.1" gives screen 1, one step along; a number past the last screen leaves rem at 0.
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("no X screen");
  conn.root = it.data->root;
  conn.create_window(event_mask);
  return {};
}

Result<Atoms> intern_atoms(xcb_connection_t* c) {
  Atoms atoms;
  xcb_intern_atom_cookie_t cookies[kAtomCount];
  for (int i = 0; i < kAtomCount; ++i)
    cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
  for (int i = 0; i < kAtomCount; ++i) {
    XcbPtr<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
    if (!r) return fail("X connection lost");
    atoms.ids[i] = r->atom;
  }
  return atoms;
}

xcb_atom_t intern_atom(xcb_connection_t* c, std::string_view name, std::chrono::steady_clock::time_point end,
                       std::chrono::milliseconds slice) {
  // The length field has 16 bits: unclamped, 65,536 would wrap to 0.
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), UINT16_MAX)),
                                name.data());
  auto got = await_reply<xcb_intern_atom_reply_t>(c, cookie, end, slice);
  return got.reply ? got.reply->atom : xcb_atom_t{XCB_NONE};
}

std::optional<std::vector<std::string>> atom_names(xcb_connection_t* c, std::span<const xcb_atom_t> atoms,
                                                   std::chrono::steady_clock::time_point end) {
  std::vector<xcb_get_atom_name_cookie_t> cookies;
  cookies.reserve(atoms.size());
  for (xcb_atom_t a : atoms) cookies.push_back(xcb_get_atom_name(c, a));
  std::vector<std::string> names;
  names.reserve(atoms.size());
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    auto got = await_reply<xcb_get_atom_name_reply_t>(c, cookies[i], end);
    if (got.late) {
      // The rest would come as late: none of them is kept waiting for.
      for (++i; i < cookies.size(); ++i) xcb_discard_reply(c, cookies[i].sequence);
      return std::nullopt;
    }
    const auto* r = got.reply.get();
    // An empty string for a failed request keeps names[i] matched to atoms[i].
    names.push_back(r ? std::string(xcb_get_atom_name_name(r), xcb_get_atom_name_name_length(r)) : std::string());
  }
  return names;
}

}  // namespace talvex::x11
