#include "app/x11/x11_key_listener.h"

#include <X11/Xlib.h>
#include <X11/extensions/record.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace talvex {
namespace {

struct Session {
  const std::function<void(const InputEvent&)>* on_event;
  std::atomic<bool>* recording;
};

// Only the kinds of event the application cares for; no event is kept once it is handed over.
void on_record(XPointer closure, XRecordInterceptData* d) {
  auto* s = reinterpret_cast<Session*>(closure);
  if (d->category == XRecordStartOfData && s->recording) s->recording->store(true);
  if (d->category == XRecordFromServer && d->data && d->data_len >= 1) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(d->data);
    int type = raw[0] & 0x7f;
    std::uint32_t detail = raw[1];
    InputEvent ev{InputEvent::Motion, detail};
    bool known = true;
    switch (type) {
      case KeyPress: ev.kind = InputEvent::KeyDown; break;
      case KeyRelease: ev.kind = InputEvent::KeyUp; break;
      // Buttons 4 to 7 are the wheel's steps.
      case ButtonPress: ev.kind = detail >= 4 && detail <= 7 ? InputEvent::Wheel : InputEvent::ButtonDown; break;
      case ButtonRelease:
        if (detail >= 4 && detail <= 7) known = false;  // the wheel step was reported at its press
        ev.kind = InputEvent::ButtonUp;
        break;
      case MotionNotify: ev.kind = InputEvent::Motion; break;
      default: known = false;
    }
    if (known) (*s->on_event)(ev);
  }
  XRecordFreeData(d);
}

// When the process-wide I/O error handler returns instead of exiting, a lost connection ends only
// the listener.
void io_error_exit(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

struct Displays {
  Display* ctrl = nullptr;
  Display* data = nullptr;
  bool ctrl_lost = false, data_lost = false;
  XRecordContext ctx = 0;
  ~Displays() {
    if (ctx && ctrl && !ctrl_lost) {
      XRecordDisableContext(ctrl, ctx);
      XRecordFreeContext(ctrl, ctx);
      XSync(ctrl, False);
    }
    // A display whose connection broke is left alone: closing it would only report the break again.
    if (data && !data_lost) XCloseDisplay(data);
    if (ctrl && !ctrl_lost) XCloseDisplay(ctrl);
  }
};

Display* open_display(bool* lost) {
  Display* d = XOpenDisplay(nullptr);
  if (d) XSetIOErrorExitHandler(d, io_error_exit, lost);
  return d;
}

}  // namespace

void process_recorded_data(Display* data) {
  // Every client is told of keyboard mapping changes, and one that happens while the connection is
  // being opened (a desktop setting its layout at login) arrives as a plain event. Xlib reads nothing
  // more while an event waits in its queue, which would leave the recorded data unread for good.
  while (XPending(data) > 0) {
    XEvent ignored;
    XNextEvent(data, &ignored);
  }
  XRecordProcessReplies(data);
}

X11KeyListenerControl::X11KeyListenerControl() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

X11KeyListenerControl::~X11KeyListenerControl() {
  if (fd_ >= 0) close(fd_);
}

void X11KeyListenerControl::stop() {
  std::uint64_t one = 1;
  if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
}

std::expected<void, Error> run_x11_key_listener(const std::function<void(const InputEvent&)>& on_event,
                                                X11KeyListenerControl* control) {
  Displays dp;
  dp.ctrl = open_display(&dp.ctrl_lost);
  if (!dp.ctrl) return fail("MissingDisplay: cannot open the X display");
  int major = 0, minor = 0;
  if (!XRecordQueryVersion(dp.ctrl, &major, &minor))
    return fail("RecordExtension: the X server has no RECORD extension");
  dp.data = open_display(&dp.data_lost);
  if (!dp.data) return fail("MissingDisplay: cannot open a second X connection");

  XRecordRange* range = XRecordAllocRange();
  if (!range) return fail("RecordContext: cannot allocate the record range");
  range->device_events.first = KeyPress;
  range->device_events.last = MotionNotify;
  XRecordClientSpec clients = XRecordAllClients;
  dp.ctx = XRecordCreateContext(dp.ctrl, 0, &clients, 1, &range, 1);
  XFree(range);
  if (!dp.ctx) return fail("RecordContext: cannot create the recording context");
  XSync(dp.ctrl, False);

  Session session{&on_event, control ? &control->recording_ : nullptr};
  if (!XRecordEnableContextAsync(dp.data, dp.ctx, on_record, reinterpret_cast<XPointer>(&session)))
    return fail("RecordContext: cannot enable the recording context");

  pollfd fds[2] = {{ConnectionNumber(dp.data), POLLIN, 0}, {control ? control->fd_ : -1, POLLIN, 0}};
  while (true) {
    process_recorded_data(dp.data);
    if (dp.data_lost || dp.ctrl_lost) return fail("the X connection was lost");
    int n = poll(fds, control ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) return fail("poll on the X connection failed");
    if (control && (fds[1].revents & POLLIN)) return {};
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      process_recorded_data(dp.data);
      dp.data_lost = true;
      return fail("the X connection was lost");
    }
  }
}

}  // namespace talvex
