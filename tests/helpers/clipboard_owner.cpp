// A CLIPBOARD owner that answers badly, for the clipboard save's tests. Its data comes on standard
// input and is served as it is, typed with the target asked for.
// Usage: clipboard_owner --list T1,T2,... [--refuse T]... [--trickle MS]
//   --list     the targets named in its TARGETS answer (TARGETS itself comes first)
//   --refuse   a listed target it refuses all the same
//   --trickle  every data target goes out as an INCR transfer that never ends: 16 bytes a chunk, each
//              MS milliseconds after the requestor asked for it, the data over and over again
// Prints "ready" once it owns the selection; serves until it is killed, also after losing it.
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/x11/selection_notify.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kTrickleBytes = 16;

struct Trickle {
  xcb_window_t requestor;
  xcb_atom_t property;
  xcb_atom_t type;
  std::size_t offset = 0;
  std::optional<SteadyClock::time_point> due;  // set once the requestor took the previous chunk
};

class Owner {
 public:
  Owner(std::vector<std::string> listed, std::set<std::string> refused, int trickle_ms, std::string data)
      : refused_(std::move(refused)), trickle_ms_(trickle_ms), data_(std::move(data)) {
    int screen = 0;
    c_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c_)) {
      std::fprintf(stderr, "clipboard_owner: no display\n");
      std::exit(1);
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    w_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w_, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    listed_.push_back(targets_);
    for (const auto& name : listed) listed_.push_back(atom(name));
    xcb_atom_t clipboard = atom("CLIPBOARD");
    xcb_set_selection_owner(c_, w_, clipboard, XCB_CURRENT_TIME);
    auto* owner = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard), nullptr);
    bool ours = owner && owner->owner == w_;
    std::free(owner);
    if (!ours) {
      std::fprintf(stderr, "clipboard_owner: did not get the selection\n");
      std::exit(1);
    }
  }

  void run() {
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        switch (ev->response_type & 0x7f) {
          case XCB_SELECTION_REQUEST:
            answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
            break;
          case XCB_PROPERTY_NOTIFY:
            taken(*reinterpret_cast<xcb_property_notify_event_t*>(ev));
            break;
          default:
            break;
        }
        std::free(ev);
      }
      if (xcb_connection_has_error(c_)) return;
      send_due_chunks();
      xcb_flush(c_);
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, trickles_.empty() ? -1 : 10);
    }
  }

 private:
  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                                    nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }
  std::string name_of(xcb_atom_t a) {
    auto* r = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr);
    std::string name = r ? std::string(xcb_get_atom_name_name(r), xcb_get_atom_name_name_length(r)) : "";
    std::free(r);
    return name;
  }

  void answer(const xcb_selection_request_event_t& req) {
    xcb_atom_t property = req.property == XCB_NONE ? req.target : req.property;
    if (req.target == targets_) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(listed_.size()), listed_.data());
    } else if (refused_.count(name_of(req.target))) {
      property = XCB_NONE;
    } else if (trickle_ms_ > 0) {
      std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(c_, req.requestor, XCB_CW_EVENT_MASK, &mask);
      std::uint32_t size = static_cast<std::uint32_t>(data_.size());
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, incr_, 32, 1, &size);
      trickles_.push_back(Trickle{req.requestor, property, req.target, 0, std::nullopt});
    } else {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, req.target, 8,
                          static_cast<std::uint32_t>(data_.size()), data_.data());
    }
    talvex::notify_requestor(c_, req, property);
  }

  // The requestor deleted the property: it asks for the next chunk.
  void taken(const xcb_property_notify_event_t& ev) {
    if (ev.state != XCB_PROPERTY_DELETE) return;
    for (auto& t : trickles_) {
      if (t.requestor == ev.window && t.property == ev.atom && !t.due)
        t.due = SteadyClock::now() + std::chrono::milliseconds(trickle_ms_);
    }
  }

  void send_due_chunks() {
    const auto now = SteadyClock::now();
    for (auto& t : trickles_) {
      if (!t.due || *t.due > now || data_.empty()) continue;
      std::string chunk;
      while (chunk.size() < kTrickleBytes) {
        chunk += data_[t.offset];
        t.offset = (t.offset + 1) % data_.size();
      }
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8,
                          static_cast<std::uint32_t>(chunk.size()), chunk.data());
      t.due.reset();
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t w_ = XCB_NONE;
  xcb_atom_t targets_ = XCB_NONE, incr_ = XCB_NONE;
  std::vector<xcb_atom_t> listed_;
  std::set<std::string> refused_;
  int trickle_ms_ = 0;
  std::string data_;
  std::vector<Trickle> trickles_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> listed;
  std::set<std::string> refused;
  int trickle_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--list") {
      std::istringstream names(value);
      for (std::string name; std::getline(names, name, ',');) listed.push_back(name);
    } else if (opt == "--refuse") {
      refused.insert(value);
    } else if (opt == "--trickle") {
      trickle_ms = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "usage: clipboard_owner --list T1,T2,... [--refuse T]... [--trickle MS]\n");
      return 2;
    }
  }
  std::string data{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  Owner(std::move(listed), std::move(refused), trickle_ms, std::move(data)).run();
  return 0;
}
