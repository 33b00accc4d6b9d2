#pragma once
// Unbounded multi-producer, single-consumer channel. The receiver sees "closed" once every sender is
// gone and the queue is drained; a send fails once the receiver is gone. A one-shot reply is a
// channel used for exactly one message.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <unistd.h>

namespace talvex {

enum class RecvError { Empty, Timeout, Closed };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  int wake_fd = -1;  // an eventfd written on every send and on the last sender's end, when set
};

// Called with wake_fd read under the lock, after the lock is released; an eventfd write does not
// block while its counter is far from full.
inline void wake(int fd) {
  if (fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { add(); }
  Sender(const Sender& o) : state_(o.state_) { add(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (or this sender is empty); the value is dropped then.
  bool send(T value) const {
    if (!state_) return false;
    int fd;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      fd = state_->wake_fd;
    }
    state_->cv.notify_one();
    detail::wake(fd);
    return true;
  }

  void reset() {
    if (!state_) return;
    bool last;
    int fd;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
      fd = state_->wake_fd;
    }
    if (last) {
      state_->cv.notify_all();
      detail::wake(fd);
    }
    state_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks until a value arrives or every sender is gone.
  std::expected<T, RecvError> recv() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock, RecvError::Closed);
  }

  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(state_->mu);
    if (state_->queue.empty()) return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Empty);
    return take(lock, RecvError::Empty);
  }

  template <class Clock, class Dur>
  std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(state_->mu);
    bool ready = state_->cv.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!ready) return std::unexpected(RecvError::Timeout);
    return take(lock, RecvError::Closed);
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> d) {
    return recv_until(std::chrono::steady_clock::now() + d);
  }

  // Lets a receiver that also waits on other descriptors (poll) wait on this channel too: fd, an
  // eventfd that the caller owns and keeps open for the channel's life, becomes readable on every
  // send and when the last sender goes.
  void set_wake_fd(int fd) {
    {
      std::lock_guard lock(state_->mu);
      state_->wake_fd = fd;
    }
    detail::wake(fd);  // whatever is queued already must not wait for the next send
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      state_->wake_fd = -1;  // its owner may close it once the receiver is gone
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

 private:
  std::expected<T, RecvError> take(std::unique_lock<std::mutex>&, RecvError when_empty) {
    if (state_->queue.empty()) return std::unexpected(state_->senders == 0 ? RecvError::Closed : when_empty);
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// One-shot reply: the replier sends once; the asker waits with recv_until and sees Closed when the
// replier went away without answering.
template <class T>
using ReplySender = Sender<T>;
template <class T>
using ReplyReceiver = Receiver<T>;
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  return make_channel<T>();
}

}  // namespace talvex
