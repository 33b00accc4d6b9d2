/*
 * Plays the asking side of an X11 selection transfer. ask() or ask_multiple() sends the request,
 * answer() waits for the SelectionNotify that names the property, and take(), read() or fetch()
 * then gets the data from that property. Both waiting loops read the same event queue of one
 * connection and drop what they do not look for, so the steps belong in that order. Failures come
 * back as XCB_NONE, nullopt or an incomplete result, not as exceptions.
 */
#include "tests/support/selection_requestor.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <set>

namespace talvex::test {

SelectionRequestor::SelectionRequestor() {
  c_ = xcb_connect(nullptr, nullptr);
  // xcb_connect returns an object even when it fails, so the destructor can still disconnect it.
  // The window and the atoms then stay XCB_NONE and ok() is false.
  if (xcb_connection_has_error(c_)) return;
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  window_ = xcb_generate_id(c_);
  // fetch() learns of new INCR chunks from these events. SelectionNotify needs no mask.
  std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // The window is never mapped; it exists to own properties and to receive the answers.
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  clipboard_ = atom("CLIPBOARD");
  incr_ = atom("INCR");
}

SelectionRequestor::~SelectionRequestor() { xcb_disconnect(c_); }

bool SelectionRequestor::ok() const { return !xcb_connection_has_error(c_); }

xcb_atom_t SelectionRequestor::atom(const std::string& name) { return atoms({name}).front(); }

std::vector<xcb_atom_t> SelectionRequestor::atoms(const std::vector<std::string>& names) {
  // All requests go out before the first reply is awaited, which saves the waits in between. A
  // failed one gives XCB_NONE, so the result keeps the length and order of names.
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const auto& n : names)
    cookies.push_back(xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(n.size()), n.c_str()));
  std::vector<xcb_atom_t> out;
  for (auto cookie : cookies) {
    auto* r = xcb_intern_atom_reply(c_, cookie, nullptr);
    out.push_back(r ? r->atom : XCB_NONE);
    std::free(r);
  }
  return out;
}

void SelectionRequestor::ask(xcb_atom_t target, xcb_atom_t property) {
  xcb_convert_selection(c_, window_, clipboard_, target, property, XCB_CURRENT_TIME);
  // A round trip: the server has passed the request on before any later one of another client.
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void SelectionRequestor::ask_multiple(const std::vector<xcb_atom_t>& pairs, xcb_atom_t property) {
  // The count is in 32-bit atoms, not in pairs: two pairs are four atoms. The property must hold
  // them before the owner sees the request, and requests of one connection are handled in order.
  put(property, atom("ATOM_PAIR"), 32, pairs.data(), static_cast<std::uint32_t>(pairs.size()));
  ask(atom("MULTIPLE"), property);
}

void SelectionRequestor::put(xcb_atom_t property, xcb_atom_t type, std::uint8_t format, const void* data,
                             std::uint32_t count) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, property, type, format, count, data);
}

std::optional<xcb_atom_t> SelectionRequestor::answer(Deadline deadline) {
  while (std::chrono::steady_clock::now() < deadline && ok()) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      std::optional<xcb_atom_t> property;
      // The mask strips the top bit, which marks events sent by another client, as a selection
      // owner's answer is: 0x9f becomes 0x1f, which is 31, SelectionNotify.
      if ((ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY)
        property = reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property;
      std::free(ev);
      if (property) return property;
    }
    // Sleeps until the server sends something, but 50 ms at most, so the deadline is checked again
    // even when nothing comes.
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
  return std::nullopt;
}

SelectionRequestor::Value SelectionRequestor::take(xcb_atom_t property) {
  return get(property, XCB_GET_PROPERTY_TYPE_ANY, true);
}

SelectionRequestor::Value SelectionRequestor::read(xcb_atom_t property, xcb_atom_t type) {
  return get(property, type, false);
}

SelectionRequestor::Value SelectionRequestor::get(xcb_atom_t property, xcb_atom_t type, bool remove) {
  Value v;
  // The length is in units of 4 bytes, so up to 64 MiB is read in one go. The delete is part of
  // the same request, and the server carries it out only if the read reached the end of the value.
  auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, remove, window_, property, type, 0, 1u << 24), nullptr);
  if (!r) return v;
  v.type = r->type;
  v.format = r->format;
  // The value length is in bytes whatever the format: three items of 32 bits give 12.
  v.data.assign(static_cast<const char*>(xcb_get_property_value(r)),
                static_cast<std::size_t>(xcb_get_property_value_length(r)));
  std::free(r);
  xcb_flush(c_);
  return v;
}

std::map<xcb_atom_t, SelectionRequestor::Fetched> SelectionRequestor::fetch(const std::vector<xcb_atom_t>& properties,
                                                                            Deadline deadline) {
  std::map<xcb_atom_t, Fetched> out;
  std::set<xcb_atom_t> pending;
  for (xcb_atom_t p : properties) {
    // Deleting an INCR property asks for the first chunk.
    Value v = take(p);
    Fetched& f = out[p];
    // An INCR answer holds a size hint instead of the data. A hint shorter than 4 bytes counts as
    // 0, but incr_hint is still set and marks the transfer as INCR.
    if (v.type == incr_) {
      std::uint32_t hint = 0;
      if (v.data.size() >= 4) std::memcpy(&hint, v.data.data(), 4);
      f.incr_hint = hint;
      pending.insert(p);
    } else {
      f.type = v.type;
      f.data = std::move(v.data);
      f.complete = v.type != XCB_NONE;
    }
  }
  // Chunks of different properties may arrive in any order, each appended to its own entry. At the
  // deadline, unfinished entries keep what came so far with complete still false.
  while (!pending.empty() && std::chrono::steady_clock::now() < deadline && ok()) {
    xcb_generic_event_t* ev = xcb_poll_for_event(c_);
    if (!ev) {
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
      auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      // Our own deletes raise PropertyNotify too, with another state, and must not be taken for
      // chunks.
      if (pn->window == window_ && pn->state == XCB_PROPERTY_NEW_VALUE && pending.count(pn->atom)) {
        // Each chunk is read and deleted, which asks for the next; an empty one ends.
        Value v = take(pn->atom);
        Fetched& f = out[pn->atom];
        // An empty chunk still has a type. XCB_NONE means the property was already gone, as when
        // the event is the older one for the INCR answer itself, so the transfer stays pending.
        if (v.type != XCB_NONE && v.data.empty()) {
          f.complete = true;
          pending.erase(pn->atom);
        } else if (v.type != XCB_NONE) {
          f.type = v.type;
          f.data += v.data;
        }
      }
    }
    std::free(ev);
  }
  return out;
}

}  // namespace talvex::test
