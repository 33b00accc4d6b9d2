#pragma once
// The answer an owner of a selection sends the client that asked it for a target.
#include <xcb/xcb.h>

namespace talvex {

// Tells the requestor that its request was answered in `property`, or refused with XCB_NONE.
inline void notify_requestor(xcb_connection_t* c, const xcb_selection_request_event_t& req, xcb_atom_t property) {
  xcb_selection_notify_event_t n{};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = req.time;
  n.requestor = req.requestor;
  n.selection = req.selection;
  n.target = req.target;
  n.property = property;
  xcb_send_event(c, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
}

}  // namespace talvex
