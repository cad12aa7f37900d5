#include "pacer.h"

#include <poll.h>
#include <time.h>

#include "serial_port.h"

namespace vboard {

Pacer::Pacer(SerialPort* serial, const std::atomic<bool>* interrupt, std::function<bool(Ticks)> typed)
    : serial_(serial), interrupt_(interrupt), typed_(std::move(typed)) {}

void Pacer::pace(Ticks now) {
  using namespace std::chrono;
  const auto wall = steady_clock::now();
  const auto behind = [&](Ticks t) { return nanoseconds((t - virtual_origin_) / ticks_per_nanosecond); };
  if (!wall_origin_ || wall - (*wall_origin_ + behind(now)) > milliseconds(500)) {
    wall_origin_ = wall;
    virtual_origin_ = now;
    return;
  }
  wait_until(*wall_origin_ + behind(now), now);
}

void Pacer::hold(Ticks from, Ticks to) {
  if (to <= from) return;
  const auto span = std::chrono::nanoseconds((to - from) / ticks_per_nanosecond);
  wait_until(std::chrono::steady_clock::now() + span, to);
}

void Pacer::wait_until(std::chrono::steady_clock::time_point target, Ticks now) {
  using namespace std::chrono;
  if (serial_ != nullptr) serial_->flush();
  for (;;) {
    const auto left = target - steady_clock::now();
    if (left <= nanoseconds(0)) break;
    if (interrupt_ != nullptr && interrupt_->load()) break;
    const auto ns = duration_cast<nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const int fd = serial_ != nullptr && takes_input_ ? serial_->input_fd() : -1;
    pollfd input{fd, POLLIN, 0};
    ::ppoll(fd >= 0 ? &input : nullptr, fd >= 0 ? 1 : 0, &timeout, nullptr);
    if (typed_) takes_input_ = typed_(now);
  }
}

}  // namespace vboard
