#pragma once
// The reading side of the X11 clipboard: asks another owner of CLIPBOARD or PRIMARY for its data
// over a connection of its own, on the caller's thread, one read at a time.
//
// Every read has one deadline for the whole of it; each wait on the owner also ends after
// reply_wait, and never after the deadline. The clock is read for every event a wait takes, queued
// or not: an owner that keeps sending never holds a wait past its end, as a silent one does not.
// Replies of the server are awaited against the same deadline (a server kept busy by an owner
// answers late), and the conversion of what was read counts against it too. The reads of one save
// share one deadline, so the whole save ends by it.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/x11/x11_connection.h"
#include "app/x11/x11_selection.h"

namespace talvex::x11 {

class SelectionReader {
 public:
  using SteadyClock = std::chrono::steady_clock;

  enum class ReadFail { Refused, Timeout, Broken, TooLarge };
  struct ReadError {
    ReadFail kind;
    std::string text;
  };

  // `conn`'s window receives property changes.
  SelectionReader(Connection conn, const Atoms& atoms, const ClipboardLimits& limits);

  Result<std::string> get_text(Selection selection);
  Result<std::string> get_html();
  Result<ClipboardImage> get_image();
  Result<std::vector<std::string>> get_file_list();
  Result<std::vector<std::string>> targets(Selection selection);
  ClipboardContent read_offered();
  Result<SelectionTime> server_time();

 private:
  struct Property {
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 0;
    std::string data;
  };
  // What one take of a property found: its type (XCB_NONE when there was no such property), its
  // format and the bytes it added.
  struct Taken {
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 0;
    std::size_t bytes = 0;
  };
  // An owner's TARGETS answer, held as the bytes read.
  class AtomList {
   public:
    explicit AtomList(std::string bytes) : bytes_(std::move(bytes)) {}
    std::size_t size() const { return bytes_.size() / 4; }
    xcb_atom_t operator[](std::size_t i) const;
    bool contains(xcb_atom_t atom) const;

   private:
    std::string bytes_;
  };

  SteadyClock::time_point read_deadline() const;
  SteadyClock::time_point wait_end(SteadyClock::time_point deadline) const;
  template <class Want>
  std::expected<XcbPtr<xcb_generic_event_t>, ReadError> wait_event(SteadyClock::time_point end, Want want);
  void drop_queued_events();
  static std::size_t grown_capacity(std::size_t capacity, std::uint64_t need, std::uint64_t hint,
                                    std::uint64_t limit);
  std::expected<Taken, ReadError> take_property(xcb_atom_t prop, std::string& out, bool remove, std::uint64_t hint,
                                                std::uint64_t limit, SteadyClock::time_point deadline);
  std::expected<xcb_timestamp_t, ReadError> server_time(SteadyClock::time_point deadline);
  std::expected<Property, ReadError> read(xcb_atom_t selection, xcb_atom_t target, SteadyClock::time_point deadline);
  // `limit`: the most this read takes, in place of the read limit.
  std::expected<Property, ReadError> read(xcb_atom_t selection, xcb_atom_t target, SteadyClock::time_point deadline,
                                          std::uint64_t limit);
  std::expected<Property, ReadError> read_reply(xcb_atom_t selection, xcb_atom_t target, xcb_atom_t prop,
                                                xcb_timestamp_t time, std::uint64_t limit,
                                                SteadyClock::time_point deadline);
  std::expected<AtomList, ReadError> read_targets(xcb_atom_t selection, SteadyClock::time_point deadline);
  std::expected<std::string, ReadError> read_text(xcb_atom_t selection, xcb_atom_t target,
                                                 SteadyClock::time_point deadline);
  struct ImageTarget {
    xcb_atom_t atom;
    std::string type;
  };
  std::optional<ImageTarget> image_target(const AtomList& listed, SteadyClock::time_point deadline);
  std::expected<std::string, ReadError> read_any_text(xcb_atom_t selection, SteadyClock::time_point deadline);

  const ClipboardLimits limits_;
  const Atoms atoms_;
  // Reads: one at a time.
  std::mutex read_mu_;
  Connection reader_;
};

}  // namespace talvex::x11
