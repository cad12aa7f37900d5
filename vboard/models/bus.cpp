#include "bus.h"

#include <stdexcept>
#include <utility>

namespace vboard {

void Bus::attach(std::uint32_t base, std::uint32_t size, Peripheral& model, std::optional<Module> clock,
                 std::uint32_t first_offset) {
  const std::uint64_t end = std::uint64_t{base} + size;
  if (size == 0 || end > 0x1'0000'0000ULL) throw std::invalid_argument("bus: a region must be non-empty and inside 4 GiB");
  for (const auto& r : regions_) {
    if (base < std::uint64_t{r.base} + r.size && r.base < end) {
      throw std::invalid_argument("bus: region overlaps the one of " + std::string(r.model->name()));
    }
  }
  regions_.push_back({base, size, &model, clock, first_offset});
  last_ = before_last_ = &nowhere;
}

const Bus::Region* Bus::find_elsewhere(std::uint32_t address) {
  if (address - before_last_->base < before_last_->size) {
    std::swap(last_, before_last_);
    return last_;
  }
  for (const auto& r : regions_) {
    if (address - r.base < r.size) {
      before_last_ = last_;
      last_ = &r;
      return &r;
    }
  }
  return nullptr;
}

Peripheral* Bus::device_at(std::uint32_t address) {
  const auto* region = find(address);
  return region != nullptr ? region->model : nullptr;
}

bool Bus::steady_read(std::uint32_t address, std::uint32_t value) {
  const auto* region = find(address);
  return region != nullptr && region->model->steady_read(address - region->base + region->first_offset, value);
}

Access::Result Bus::check(const Region* region, Ticks now) const {
  if (region == nullptr) return Access::Result::no_device;
  if (region->clock) {
    switch (system_control_.clock_state(*region->clock, now)) {
      case ClockState::off: return Access::Result::clock_off;
      case ClockState::settling: return Access::Result::clock_settling;
      case ClockState::ready: break;
    }
  }
  return Access::Result::ok;
}

void Bus::name(Access& access, std::uint32_t address) {
  const auto* region = find(address);
  if (region == nullptr) return;
  access.device = region->model->name();
  access.register_name = region->model->register_name((address - region->base + region->first_offset) & ~3U);
}

Access Bus::read_unnamed(std::uint32_t address, Ticks now, unsigned size) {
  Access access;
  const auto* region = find(address);
  access.result = check(region, now);
  if (access.result != Access::Result::ok) return access;
  const std::uint32_t offset = address - region->base + region->first_offset;
  const bool word = size == 4 && offset % 4 == 0;
  if (const auto value = word ? region->model->read(offset, now) : region->model->read(offset, size, now)) {
    access.value = *value;
  } else {
    access.result = Access::Result::unknown_register;
  }
  return access;
}

Access Bus::write_unnamed(std::uint32_t address, std::uint32_t value, Ticks now, unsigned size) {
  Access access;
  const auto* region = find(address);
  access.result = check(region, now);
  access.value = value;
  if (access.result != Access::Result::ok) return access;
  const std::uint32_t offset = address - region->base + region->first_offset;
  const bool word = size == 4 && offset % 4 == 0;
  if (!(word ? region->model->write(offset, value, now) : region->model->write(offset, value, size, now))) {
    access.result = Access::Result::unknown_register;
  }
  return access;
}

Access Bus::modify_bit_unnamed(std::uint32_t address, unsigned bit, bool set, Ticks now) {
  Access access;
  const auto* region = find(address);
  access.result = check(region, now);
  if (access.result != Access::Result::ok) return access;
  const std::uint32_t offset = address - region->base + region->first_offset;
  const auto old = region->model->read(offset, now);
  if (!old) {
    access.result = Access::Result::unknown_register;
    return access;
  }
  const std::uint32_t mask = 1U << bit;
  access.value = set ? (*old | mask) : (*old & ~mask);
  if (!region->model->write(offset, access.value, now)) access.result = Access::Result::unknown_register;
  return access;
}

Access Bus::read(std::uint32_t address, Ticks now, unsigned size) {
  auto access = read_unnamed(address, now, size);
  name(access, address);
  return access;
}

Access Bus::write(std::uint32_t address, std::uint32_t value, Ticks now, unsigned size) {
  auto access = write_unnamed(address, value, now, size);
  name(access, address);
  return access;
}

}  // namespace vboard
