#pragma once
// Channel<T>: an unbounded first-in-first-out queue between threads with any number of senders
// and one receiver. Senders are copied freely and may send from any thread; the receiver belongs
// to one thread. Once the receiver is gone every send fails with kClosedChannelText and the item
// is dropped; once every sender is gone the receiver learns it after draining what was sent.
//
//   auto [sender, receiver] = Channel<int>::open();
//
// An optional hook runs on the sending thread after each item went in, for a receiver that waits
// on something other than the channel (a poll).
//
// One mutex guards the queue and both counts; it is held only for the queue operation itself.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace zanthore {

// The failure of a send whose receiver has gone; a plain text, not an error envelope.
inline constexpr std::string_view kClosedChannelText = "sending on a closed channel";

// Why a receive returned no item.
enum class ReceiveStatus { Item, Empty, TimedOut, Disconnected };

template <class T>
class Channel {
  struct Shared {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::function<void()> on_send;  // set once at opening
  };

 public:
  // One receive: an item, or the reason there is none.
  struct Received {
    ReceiveStatus status;
    std::optional<T> item;
    explicit operator bool() const { return status == ReceiveStatus::Item; }
  };

  class Sender {
   public:
    // A sender of no channel: every send fails as if the receiver had gone.
    Sender() = default;
    Sender(const Sender& other) : shared_(other.shared_) { attach(); }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(shared_, other.shared_);
      return *this;
    }
    ~Sender() { detach(); }

    Result<void> send(T item) const {
      if (!shared_) return fail(std::string(kClosedChannelText));
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->receiver_alive) return fail(std::string(kClosedChannelText));
        shared_->items.push_back(std::move(item));
      }
      shared_->arrived.notify_one();
      if (shared_->on_send) shared_->on_send();
      return {};
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { attach(); }

    void attach() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
    void detach() {
      if (!shared_) return;
      bool last = false;
      {
        std::lock_guard lock(shared_->mutex);
        last = --shared_->senders == 0;
      }
      if (last) shared_->arrived.notify_all();
      shared_.reset();
    }

    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      close();
      shared_ = std::move(other.shared_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The oldest item without waiting: Empty while senders remain, Disconnected once none does.
    Received try_receive() {
      std::lock_guard lock(shared_->mutex);
      return take_locked(ReceiveStatus::Empty);
    }

    // Waits up to `timeout` for an item; TimedOut when none came, Disconnected when the queue is
    // empty and every sender has gone.
    template <class Rep, class Period>
    Received receive_for(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock(shared_->mutex);
      shared_->arrived.wait_for(lock, timeout, [&] { return !shared_->items.empty() || shared_->senders == 0; });
      return take_locked(ReceiveStatus::TimedOut);
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    Received take_locked(ReceiveStatus when_none) {
      if (!shared_->items.empty()) {
        Received out{ReceiveStatus::Item, std::move(shared_->items.front())};
        shared_->items.pop_front();
        return out;
      }
      return {shared_->senders == 0 ? ReceiveStatus::Disconnected : when_none, std::nullopt};
    }

    // Items still queued go with the receiver.
    void close() {
      if (!shared_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_alive = false;
        dropped.swap(shared_->items);
      }
      shared_.reset();
    }

    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> open(std::function<void()> on_send = {}) {
    auto shared = std::make_shared<Shared>();
    shared->on_send = std::move(on_send);
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace zanthore
