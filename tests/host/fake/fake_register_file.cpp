#include "fake_register_file.h"

#include <iomanip>
#include <stdexcept>

#include "reg_access.h"
#include "registers.h"

namespace fake {

namespace {

FakeRegisterFile* current = nullptr;

constexpr std::uint32_t uartfr_busy = 0x08;
constexpr std::uint32_t adc_ss3 = 0x08;
constexpr std::uint32_t gpio_f_base = 0x4002'5000;

}  // namespace

std::ostream& operator<<(std::ostream& out, const Access& access) {
  return out << (access.kind == Access::Kind::read ? "read " : "write ") << "0x" << std::hex << std::setw(8)
             << std::setfill('0') << access.address << " = 0x" << access.value << std::dec;
}

FakeRegisterFile::FakeRegisterFile() {
  if (current != nullptr) throw std::logic_error("only one FakeRegisterFile at a time");
  current = this;
  // Reset values the board code reads back.
  registers_[uart0::ctl] = 0x300;
  registers_[uart0::fr] = 0x90;
}

FakeRegisterFile::~FakeRegisterFile() { current = nullptr; }

void FakeRegisterFile::preset(std::uint32_t address, std::uint32_t value) { registers_[address] = value; }

std::uint32_t FakeRegisterFile::value(std::uint32_t address) const {
  const auto it = registers_.find(address);
  return it == registers_.end() ? 0 : it->second;
}

std::uint32_t FakeRegisterFile::computed_read(std::uint32_t address) {
  if (auto ready = ready_countdown_.find(address); ready != ready_countdown_.end()) {
    for (auto& [bit, reads] : ready->second) {
      if (reads > 0 && --reads == 0) registers_[address] |= bit;
    }
  }
  if (address == uart0::fr && busy_reads_left_ > 0 && --busy_reads_left_ == 0) {
    registers_[address] &= ~uartfr_busy;
  }
  if (address == adc0::ris && conversion_reads_left_ > 0 && --conversion_reads_left_ == 0) {
    registers_[address] |= adc_ss3;
  }
  if (address == adc0::ssfifo3 && !adc_results_.empty()) {
    registers_[address] = adc_results_.front();
    adc_results_.pop_front();
  }
  if (address >= gpio_f_base && address <= gpio_f::data) {
    const std::uint32_t mask = (address - gpio_f_base) >> 2;
    return value(gpio_f::data) & mask;
  }
  return value(address);
}

void FakeRegisterFile::enable_clocks(std::uint32_t ready_register, std::uint32_t newly_set) {
  for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((newly_set & bit) != 0) ready_countdown_[ready_register][bit] = 2;
  }
}

std::uint32_t FakeRegisterFile::load(std::uint32_t address) {
  const std::uint32_t result = computed_read(address);
  trace_.push_back(read(address, result));
  return result;
}

void FakeRegisterFile::store(std::uint32_t address, std::uint32_t new_value) {
  trace_.push_back(write(address, new_value));
  const std::uint32_t old = value(address);
  const std::uint32_t newly_set = new_value & ~old;
  if (address >= gpio_f_base && address <= gpio_f::data) {
    const std::uint32_t mask = (address - gpio_f_base) >> 2;
    registers_[gpio_f::data] = (value(gpio_f::data) & ~mask) | (new_value & mask);
    return;
  }
  if (address == adc0::isc) {
    registers_[adc0::ris] = value(adc0::ris) & ~(new_value & adc_ss3);  // write 1 to clear
    return;
  }
  registers_[address] = new_value;
  if (address == sysctl::rcgc2 || address == sysctl::rcgcgpio) {
    enable_clocks(sysctl::prgpio, newly_set);
    if (address == sysctl::rcgc2) registers_[sysctl::rcgcgpio] |= new_value;
  }
  if (address == sysctl::rcgcuart) enable_clocks(sysctl::pruart, newly_set);
  if (address == sysctl::rcgcadc) enable_clocks(sysctl::pradc, newly_set);
  if (address == uart0::dr) {
    registers_[uart0::fr] = value(uart0::fr) | uartfr_busy;
    busy_reads_left_ = 2;
  }
  if (address == adc0::pssi && (new_value & adc_ss3) != 0 && (value(adc0::ris) & adc_ss3) == 0) {
    conversion_reads_left_ = 2;
  }
}

}  // namespace fake

namespace reg {

std::uint32_t load(std::uint32_t address) {
  if (fake::current == nullptr) throw std::logic_error("register read with no FakeRegisterFile");
  return fake::current->load(address);
}

void store(std::uint32_t address, std::uint32_t value) {
  if (fake::current == nullptr) throw std::logic_error("register write with no FakeRegisterFile");
  fake::current->store(address, value);
}

}  // namespace reg
