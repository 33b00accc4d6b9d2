#pragma once
// The serving side of the X11 clipboard: offers content on CLIPBOARD and PRIMARY, and answers other
// clients' requests for it on a thread of its own, over a connection of its own.
//
// Callers change the offers under one lock; the serving thread alone answers requests. A request
// stamped before the offer's claim is refused. Every transfer serves from the offer's own buffers,
// so however many requestors fetch a text, at most one more copy of it is held (its Latin-1 form).
// Data above chunk_bytes goes out in INCR chunks, each written when the requestor asks for it; a
// requestor that stops asking for requestor_wait is dropped, and a MULTIPLE request converts at
// most max_multiple_pairs pairs, so no requestor holds the thread for long.
// Transfers of a replaced offer go on, so that a paste target still gets the text the put-back
// replaced, but only those of the newest replaced offer of each selection (the one current just
// before the current one, whether or not anyone fetches it), and for at most
// requestor_wait after the replacement: however slowly requestors fetch, what they keep alive is
// the current offers and at most one replaced offer each, and soon only the current ones.
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/x11/x11_connection.h"
#include "app/x11/x11_selection.h"

namespace talvex::x11 {

class Latin1Form;

// One target's data as we serve it. Targets of one text share its buffer; STRING serves the text's
// Latin-1 form, which for an ASCII text is the text itself.
struct Served {
  xcb_atom_t type;
  std::shared_ptr<const std::string> data;
  std::shared_ptr<Latin1Form> latin1 = nullptr;  // set: served as this form of data

  std::size_t size() const;
  std::string_view bytes(std::size_t offset, std::size_t n) const;
};

struct Offer {
  std::map<xcb_atom_t, Served> targets;
  xcb_timestamp_t time = XCB_CURRENT_TIME;
  // The content the offer was made from, when offered shared: what owns_with_offer_of asks about.
  std::shared_ptr<const ClipboardContent> source = nullptr;
};

class SelectionServer {
 public:
  // Serves over `conn`, whose window takes the selections, on a thread that runs until the object
  // goes.
  static Result<std::unique_ptr<SelectionServer>> start(Connection conn, const Atoms& atoms, ClipboardLimits limits);
  ~SelectionServer();
  SelectionServer(const SelectionServer&) = delete;
  SelectionServer& operator=(const SelectionServer&) = delete;

  // The offer of c. With `shared` (which holds c) the text, the HTML and the image are served from
  // c's own buffers, which the offer keeps alive, instead of copies of them.
  Result<Offer> build_offer(const ClipboardContent& c,
                            const std::shared_ptr<const ClipboardContent>& shared = nullptr) const;
  // Takes the selection for the offer as of `time`. False when we do not hold it afterwards: the
  // server ignores a claim older than the selection's last change, and another client may also have
  // taken it right after ours; the offer is withdrawn then. `gen` receives the offer's generation.
  Result<bool> claim(Offer offer, Selection selection, xcb_timestamp_t time, std::uint64_t& gen);
  // A claim of CLIPBOARD as of `since`, for an offer that could be built.
  Result<bool> claim_clipboard_since(Result<Offer> offer, SelectionTime since);
  // Returns once the offer of generation `gen` is gone: replaced, taken by another client, or lost
  // with the connection.
  void wait_until_replaced(Selection selection, std::uint64_t gen);
  // Whether the selection is ours with the offer made from `source` (by identity): that offer is
  // still the current one and the server names our window as the owner. The server's answer is
  // awaited at most reply_wait; without it the answer is Unknown.
  OfferOwnership owns_with_offer_of(Selection selection, const ClipboardContent& source);
  // Returns once the offer made from `source` is gone; at once when it is not the current offer.
  void wait_until_gone(Selection selection, const ClipboardContent& source);

 private:
  using SteadyClock = std::chrono::steady_clock;
  // The longest look at the serving connection from another thread than the serving one, whose
  // thread may take the awaited reply into xcb's queue: short looks see it there.
  static constexpr std::chrono::milliseconds kSharedConnectionSlice{10};

  // The offer a request was answered from: its selection (0 CLIPBOARD, 1 PRIMARY) and generation.
  struct OfferId {
    int selection;
    std::uint64_t gen;
  };

  // An INCR transfer to a requestor that fetches our data in chunks.
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    Served served;  // keeps the data alive
    OfferId offer;
    std::size_t offset = 0;
    bool finished = false;  // the closing zero-length chunk was written
    SteadyClock::time_point last_progress;
    std::optional<SteadyClock::time_point> replaced_since;  // first seen with its offer replaced
  };

  SelectionServer(Connection conn, const Atoms& atoms, const ClipboardLimits& limits);
  void withdraw(int idx, std::uint64_t gen);
  void wake() const;
  void notify_requestor(const xcb_selection_request_event_t& req, xcb_atom_t property);
  bool convert(const Offer& offer, OfferId id, xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property);
  void serve_multiple(const Offer& offer, OfferId id, const xcb_selection_request_event_t& req,
                      xcb_atom_t property);
  void on_selection_request(const xcb_selection_request_event_t& req);
  void on_selection_clear(const xcb_selection_clear_event_t& ev);
  void on_property_delete(const xcb_property_notify_event_t& ev);
  void end_transfer(std::vector<Transfer>::iterator it);
  void drop_transfers();
  void serve();

  const ClipboardLimits limits_;
  const Atoms atoms_;
  Connection owner_;
  // Offers: the serving thread answers requests; callers change offers under offer_mu_.
  std::mutex offer_mu_;
  std::condition_variable offer_cv_;
  std::optional<Offer> offers_[2];  // CLIPBOARD, PRIMARY
  std::uint64_t generation_[2] = {0, 0};
  // The generation of the newest offer that was current and then replaced or cleared: the only one
  // whose transfers go on.
  std::uint64_t replaced_gen_[2] = {0, 0};
  bool owner_broken_ = false;
  std::vector<Transfer> transfers_;  // serving thread only
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace talvex::x11
