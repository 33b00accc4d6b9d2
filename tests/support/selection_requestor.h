#pragma once
// A client that asks the CLIPBOARD's owner for targets as other programs do, on a connection and a
// window of its own: single targets or MULTIPLE, answers read raw, INCR transfers of several
// properties fetched side by side.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvex::test {

class SelectionRequestor {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  SelectionRequestor();  // on the display named by DISPLAY
  ~SelectionRequestor();
  SelectionRequestor(const SelectionRequestor&) = delete;
  SelectionRequestor& operator=(const SelectionRequestor&) = delete;
  bool ok() const;

  xcb_atom_t atom(const std::string& name);
  // Many names in one round trip.
  std::vector<xcb_atom_t> atoms(const std::vector<std::string>& names);

  // Asks for `target` into `property` of our window; the answer comes later (answer()). The owner
  // gets the request before any that another client makes after this returns.
  void ask(xcb_atom_t target, xcb_atom_t property);
  // MULTIPLE: the (target, property) pairs are written to `property` first.
  void ask_multiple(const std::vector<xcb_atom_t>& pairs, xcb_atom_t property);
  // Writes `count` items of `format` bits to a property of our window.
  void put(xcb_atom_t property, xcb_atom_t type, std::uint8_t format, const void* data, std::uint32_t count);
  // The property of the next answer (XCB_NONE: refused); nothing when none came by the deadline.
  std::optional<xcb_atom_t> answer(Deadline deadline);

  struct Value {
    xcb_atom_t type = XCB_NONE;  // XCB_NONE: no such property
    std::uint8_t format = 0;
    std::string data;
  };
  // A property of our window, read whole and deleted. Taking an INCR answer, or a chunk, asks for the
  // next chunk; a chunk not written yet is no such property.
  Value take(xcb_atom_t property);
  // Reads a property of our window whole, as the type given; a property of another type reads as
  // that type with no data.
  Value read(xcb_atom_t property, xcb_atom_t type);

  struct Fetched {
    xcb_atom_t type = XCB_NONE;  // of the data (of its chunks for INCR)
    std::string data;
    std::optional<std::uint32_t> incr_hint;  // set when the data came in INCR chunks
    bool complete = false;                  // the whole data arrived by the deadline
  };
  // The data answered in each property, INCR transfers fetched chunk by chunk, all at once.
  std::map<xcb_atom_t, Fetched> fetch(const std::vector<xcb_atom_t>& properties, Deadline deadline);

 private:
  Value get(xcb_atom_t property, xcb_atom_t type, bool remove);

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t clipboard_ = XCB_NONE;
  xcb_atom_t incr_ = XCB_NONE;
};

}  // namespace talvex::test
