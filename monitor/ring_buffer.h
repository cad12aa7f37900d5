// The newest `capacity` items of an unbounded stream, oldest first.
// Storage grows as items come, so a large cap costs memory only when used.
#pragma once

#include <cstddef>
#include <vector>

namespace adcmon {

template <typename T>
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t capacity) : capacity_(capacity) {}

  void push(const T& item) {
    if (capacity_ == 0) return;
    if (items_.size() < capacity_) {
      items_.push_back(item);
    } else {
      items_[oldest_] = item;
      oldest_ = (oldest_ + 1) % capacity_;
    }
  }

  std::size_t size() const noexcept { return items_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return items_.empty(); }
  // i = 0 is the oldest kept item.
  const T& operator[](std::size_t i) const { return items_[(oldest_ + i) % items_.size()]; }
  const T& newest() const { return (*this)[items_.size() - 1]; }

 private:
  std::size_t capacity_;
  std::size_t oldest_ = 0;
  std::vector<T> items_;
};

}  // namespace adcmon
