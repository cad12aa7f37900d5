// A module of the part that the board does not model (a watchdog, SSI, I2C,
// USB, ...). The chip has a device there, so an access is no bus fault: each
// one is an unknown register of the module, named, reported by the bus rules
// and answered as any unknown register is, and the first also leaves a notice
// that the whole module is missing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "notice_log.h"
#include "peripheral.h"

namespace vboard {

class UnmodelledModule final : public Peripheral {
 public:
  UnmodelledModule(std::string_view name, std::string_view what, std::uint32_t base)
      : name_(name), what_(what), base_(base) {}

  std::string_view name() const override { return name_; }
  std::string_view register_name(std::uint32_t) const override { return {}; }
  ReadValue read(std::uint32_t, Ticks now) override {
    touched(now);
    return std::nullopt;
  }
  bool write(std::uint32_t, std::uint32_t, Ticks now) override {
    touched(now);
    return false;
  }
  ReadValue read(std::uint32_t offset, unsigned, Ticks now) override { return read(offset, now); }
  bool write(std::uint32_t offset, std::uint32_t value, unsigned, Ticks now) override {
    return write(offset, value, now);
  }

  const std::vector<Notice>& notices() const { return log_.entries(); }

 private:
  void touched(Ticks now) {
    log_.add_once(raised_, now, [&] {
      return name_ + " (" + what_ + ", " + hex(base_, 8) + ") is not modelled: its registers read 0 and ignore writes";
    });
  }

  std::string name_;
  std::string what_;
  std::uint32_t base_;
  bool raised_ = false;
  NoticeLog log_;
};

}  // namespace vboard
