// A CLIPBOARD owner that answers badly, for the clipboard save's tests. Its data comes on standard
// input and is served as it is, typed with the target asked for.
// Usage: clipboard_owner --list T1,T2,... [--refuse T]... [--trickle MS | --incr HINT | --flood N]
//                        [--targets-length N] [--tell requests]
//   --list     the targets named in its TARGETS answer (TARGETS itself comes first)
//   --refuse   a listed target it refuses all the same
//   --trickle  every data target goes out as an INCR transfer that never ends: 16 bytes a chunk, each
//              MS milliseconds after the requestor asked for it, the data over and over again
//   --incr     every data target goes out as an INCR transfer announcing HINT bytes, whatever the
//              data's size: 4 KiB a chunk, each as the requestor asks for it, then the closing empty
//              chunk; prints "sent N" for each chunk of N bytes
//   --flood    every data target goes out as an INCR announcement of the data's size, after which N
//              connections of its own append the data to the requestor's property over and over,
//              never waiting to be asked, for as long as it runs
//   --targets-length  the TARGETS answer holds N atoms: the listed ones, repeated; written in the
//              largest pieces the server takes (each append copies the property), so it can be as
//              large as the server lets a property grow
//   --tell     prints "asked T" for each request it gets, T the target asked for
// Prints "ready" once it owns the selection; serves until it is killed, also after losing it.
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/x11/selection_notify.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kTrickleBytes = 16;
constexpr std::size_t kIncrChunkBytes = 4096;
// A ChangeProperty request's own units (BIG-REQUESTS form) beside its data.
constexpr std::size_t kChangePropertyUnits = 7;

struct Trickle {
  xcb_window_t requestor;
  xcb_atom_t property;
  xcb_atom_t type;
  std::size_t offset = 0;
  std::optional<SteadyClock::time_point> due;  // set once the requestor took the previous chunk
  bool finished = false;  // --incr: the closing empty chunk went out
};

// The properties the flooding connections append to, each on a thread of its own.
class Flood {
 public:
  Flood(int connections, const std::string& data) : data_(data) {
    for (int i = 0; i < connections; ++i) std::thread([this] { run(); }).detach();
  }
  void add(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type) {
    std::lock_guard lock(mu_);
    targets_.push_back(Target{requestor, property, type});
  }

 private:
  struct Target {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
  };
  void run() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    std::vector<Target> targets;
    for (unsigned round = 0; !xcb_connection_has_error(c); ++round) {
      if (round % 16 == 0) {
        xcb_flush(c);
        // The errors about windows that are gone, read so the server does not keep them for us.
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) std::free(ev);
        std::lock_guard lock(mu_);
        targets = targets_;
      }
      if (targets.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      for (const Target& t : targets)
        xcb_change_property(c, XCB_PROP_MODE_APPEND, t.requestor, t.property, t.type, 8,
                            static_cast<std::uint32_t>(data_.size()), data_.data());
    }
  }

  const std::string data_;
  std::mutex mu_;
  std::vector<Target> targets_;
};

class Owner {
 public:
  Owner(std::vector<std::string> listed, std::set<std::string> refused, int trickle_ms,
        std::optional<std::uint32_t> incr_hint, int flood, std::size_t targets_length, bool tell, std::string data)
      : refused_(std::move(refused)),
        trickle_ms_(trickle_ms),
        incr_hint_(incr_hint),
        tell_(tell),
        data_(std::move(data)) {
    if (flood > 0) flood_.emplace(flood, data_);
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
    for (std::size_t i = listed_.size(); i < targets_length; ++i) listed_.push_back(listed_[i % (listed.size() + 1)]);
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
    if (tell_) {
      std::printf("asked %s\n", name_of(req.target).c_str());
      std::fflush(stdout);
    }
    xcb_atom_t property = req.property == XCB_NONE ? req.target : req.property;
    if (req.target == targets_) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32, 0, nullptr);
      const std::size_t piece = xcb_get_maximum_request_length(c_) - kChangePropertyUnits;
      for (std::size_t at = 0; at < listed_.size(); at += piece) {
        const std::size_t n = std::min(piece, listed_.size() - at);
        xcb_change_property(c_, XCB_PROP_MODE_APPEND, req.requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(n), listed_.data() + at);
      }
    } else if (refused_.count(name_of(req.target))) {
      property = XCB_NONE;
    } else if (trickle_ms_ > 0 || incr_hint_) {
      std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(c_, req.requestor, XCB_CW_EVENT_MASK, &mask);
      std::uint32_t size = incr_hint_ ? *incr_hint_ : static_cast<std::uint32_t>(data_.size());
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, incr_, 32, 1, &size);
      trickles_.push_back(Trickle{req.requestor, property, req.target, 0, std::nullopt});
    } else if (flood_) {
      std::uint32_t size = static_cast<std::uint32_t>(data_.size());
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, incr_, 32, 1, &size);
      flood_->add(req.requestor, property, req.target);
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
      if (!t.due || *t.due > now) continue;
      if (incr_hint_) {
        if (t.finished) continue;
        const std::size_t n = std::min(kIncrChunkBytes, data_.size() - t.offset);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8,
                            static_cast<std::uint32_t>(n), data_.data() + t.offset);
        t.offset += n;
        t.finished = n == 0;
        t.due.reset();
        std::printf("sent %zu\n", n);
        std::fflush(stdout);
        continue;
      }
      if (data_.empty()) continue;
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
  std::optional<std::uint32_t> incr_hint_;
  bool tell_ = false;
  std::string data_;
  std::vector<Trickle> trickles_;
  std::optional<Flood> flood_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> listed;
  std::set<std::string> refused;
  int trickle_ms = 0, flood = 0;
  std::size_t targets_length = 0;
  std::optional<std::uint32_t> incr_hint;
  bool tell = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--list") {
      std::istringstream names(value);
      for (std::string name; std::getline(names, name, ',');) listed.push_back(name);
    } else if (opt == "--refuse") {
      refused.insert(value);
    } else if (opt == "--trickle") {
      trickle_ms = std::atoi(value.c_str());
    } else if (opt == "--incr") {
      incr_hint = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (opt == "--flood") {
      flood = std::atoi(value.c_str());
    } else if (opt == "--targets-length") {
      targets_length = std::strtoull(value.c_str(), nullptr, 10);
    } else if (opt == "--tell" && value == "requests") {
      tell = true;
    } else {
      std::fprintf(stderr,
                   "usage: clipboard_owner --list T1,T2,... [--refuse T]... [--trickle MS | --incr HINT | --flood N]"
                   " [--targets-length N] [--tell requests]\n");
      return 2;
    }
  }
  std::string data{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  Owner(std::move(listed), std::move(refused), trickle_ms, incr_hint, flood, targets_length, tell, std::move(data))
      .run();
  return 0;
}
