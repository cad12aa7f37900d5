// A bounded queue between exactly one producer thread and one consumer
// thread, without locks: the producer never waits, it is told when the queue
// is full. It carries readings from the port's loop to the page's server.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

namespace adcmon::web {

template <typename T>
class SpscQueue {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // The capacity is rounded up to a power of two; the slots are allocated here, never later.
  explicit SpscQueue(std::size_t capacity) : slots_(std::bit_ceil(std::max<std::size_t>(capacity, 2))) {}

  std::size_t capacity() const noexcept { return slots_.size(); }

  // Producer only. False, and nothing stored, when the queue is full.
  bool try_push(const T& item) noexcept {
    const auto head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) == slots_.size()) return false;
    slots_[head & (slots_.size() - 1)] = item;
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

  // Consumer only. Hands every item queued so far to `take`, oldest first; returns how many.
  template <typename Take>
  std::size_t drain(Take&& take) {
    const auto tail = tail_.load(std::memory_order_relaxed);
    const auto head = head_.load(std::memory_order_acquire);
    for (auto i = tail; i != head; ++i) take(slots_[i & (slots_.size() - 1)]);
    tail_.store(head, std::memory_order_release);
    return head - tail;
  }

 private:
  std::vector<T> slots_;
  // Apart, so that the two threads do not share a cache line.
  alignas(64) std::atomic<std::size_t> head_{0};  // written by the producer
  alignas(64) std::atomic<std::size_t> tail_{0};  // written by the consumer
};

}  // namespace adcmon::web
