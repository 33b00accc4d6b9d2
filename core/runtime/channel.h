#pragma once
// Unbounded multi-producer, single-consumer channel. The receiver sees "closed" once every sender is
// gone and the queue is drained; a send fails once the receiver is gone. A one-shot reply is a
// channel used for exactly one message.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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
};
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
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->cv.notify_one();
    return true;
  }

  void reset() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->cv.notify_all();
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

  explicit operator bool() const { return static_cast<bool>(state_); }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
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
