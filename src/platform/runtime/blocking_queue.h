// A queue between threads: producers push, consumers pop, and either side
// waits while there is no room or nothing to take.
//
// It carries the hand-overs between a thread that reads or inflates bytes
// and one that stores or parses them, and the free buffers that go back the
// other way. close() ends it gently (what is queued may still be taken);
// abort() ends it at once (what is queued is dropped). Either wakes every
// waiter on both sides.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

template <typename T>
class BlockingQueue {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // At most `capacity` items wait at once (at least one).
  explicit BlockingQueue(std::size_t capacity = kUnbounded) : capacity_(capacity > 0 ? capacity : 1) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Waits for room; false (and `item` dropped) once the queue is ended.
  bool push(T item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return ended_ || items_.size() < capacity_; });
    if (ended_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Never waits: false, with `item` left as it was, when the queue is full or ended.
  bool tryPush(T& item) {
    {
      std::lock_guard lock(mu_);
      if (ended_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Waits for an item; nothing once the queue is closed and drained, or aborted.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return ended_ || !items_.empty(); });
    return take(lock);
  }

  // Never waits: an item if one is there.
  std::optional<T> tryPop() {
    std::unique_lock lock(mu_);
    return take(lock);
  }

  // No more pushes; pops drain what is queued, then return nothing.
  void close() { end(false); }
  // No more pushes, and what is queued is dropped: pops return nothing at once.
  void abort() { end(true); }

  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  void end(bool dropQueued) {
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      if (dropQueued) dropped.swap(items_);
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  bool ended_ = false;
};

}  // namespace runtime
