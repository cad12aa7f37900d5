#include "system_control.h"

#include <algorithm>
#include <cstdio>

namespace vboard {

namespace {

// RegisterFile requires the offsets used in the table to be distinct multiples of 4 below 0x1000;
// its constructor throws otherwise.
enum : std::uint32_t {
  RIS = 0x050,
  IMC = 0x054,
  MISC = 0x058,
  RCC = 0x060,
  GPIOHBCTL = 0x06C,
  RCC2 = 0x070,
  RCGC0 = 0x100,
  RCGC1 = 0x104,
  RCGC2 = 0x108,
  PLLSTAT = 0x168,
  PPTIMER = 0x304,
  PPGPIO = 0x308,
  PPUART = 0x318,
  PPADC = 0x338,
  RCGCTIMER = 0x604,
  RCGCGPIO = 0x608,
  RCGCUART = 0x618,
  RCGCADC = 0x638,
  PRTIMER = 0xA04,
  PRGPIO = 0xA08,
  PRUART = 0xA18,
  PRADC = 0xA38,
};

// RCC
constexpr std::uint32_t rcc_moscdis = 1U << 0;
constexpr unsigned rcc_oscsrc_shift = 4;
constexpr unsigned rcc_xtal_shift = 6;
constexpr std::uint32_t rcc_bypass = 1U << 11;
constexpr std::uint32_t rcc_pwrdn = 1U << 13;
constexpr std::uint32_t rcc_usesysdiv = 1U << 22;
constexpr unsigned rcc_sysdiv_shift = 23;
constexpr std::uint32_t rcc_acg = 1U << 27;
// RCC2
constexpr unsigned rcc2_oscsrc2_shift = 4;
constexpr std::uint32_t rcc2_bypass2 = 1U << 11;
constexpr std::uint32_t rcc2_pwrdn2 = 1U << 13;
constexpr std::uint32_t rcc2_usbpwrdn = 1U << 14;
constexpr std::uint32_t rcc2_sysdiv2lsb = 1U << 22;
constexpr unsigned rcc2_sysdiv2_shift = 23;
constexpr std::uint32_t rcc2_div400 = 1U << 30;
constexpr std::uint32_t rcc2_usercc2 = 1U << 31;
// RIS, IMC, MISC: BOR1 (1), MOF (3), PLLL (6), USBPLLL (7), MOSCPUP (8),
// VDDA (10), BOR0 (11). The board has no brown-out: BOR0 and BOR1 never rise,
// but their masks are kept.
constexpr std::uint32_t interrupt_bits = 0xDCA;
constexpr std::uint32_t ris_plllris = 1U << 6;
constexpr std::uint32_t ris_moscpupris = 1U << 8;

// OSCSRC / OSCSRC2 codes.
constexpr unsigned osc_mosc = 0;
constexpr unsigned osc_piosc = 1;
constexpr unsigned osc_piosc_4 = 2;
constexpr unsigned osc_lfiosc = 3;
constexpr unsigned osc_32khz = 7;  // RCC2 only: the hibernation module's 32.768 kHz oscillator

constexpr std::uint64_t max_system_hz = 80'000'000;
constexpr std::uint32_t gpio_ports = 0x3F;  // A..F

const std::array<Register, 22> table{{
    {RIS, "RIS", 0, 0},
    {IMC, "IMC", 0, interrupt_bits},
    {MISC, "MISC", 0, 0, RegisterAccess::read_write},  // write one to clear
    {RCC, "RCC", 0x078E'3AD1, 0x0FDE'2FF1},
    {GPIOHBCTL, "GPIOHBCTL", 0x0000'7E00, gpio_ports},
    {RCC2, "RCC2", 0x07C0'6810, 0xDFC0'6870},
    // Legacy gates: RCGC0 resets with the hibernation module's clock on.
    {RCGC0, "RCGC0", 0x0000'0040, 0x1313'0F48},
    {RCGC1, "RCGC1", 0, 0x030F'5337},
    {RCGC2, "RCGC2", 0, 0x0001'203F},
    {PLLSTAT, "PLLSTAT", 0, 0},
    // Peripheral present: the part's modules of each kind the board models.
    {PPTIMER, "PPTIMER", 0x3F, 0},
    {PPGPIO, "PPGPIO", gpio_ports, 0},
    {PPUART, "PPUART", 0xFF, 0},
    {PPADC, "PPADC", 0x03, 0},
    {RCGCTIMER, "RCGCTIMER", 0, 0x3F},
    {RCGCGPIO, "RCGCGPIO", 0, gpio_ports},
    {RCGCUART, "RCGCUART", 0, 0xFF},
    {RCGCADC, "RCGCADC", 0, 0x03},
    {PRTIMER, "PRTIMER", 0, 0},
    {PRGPIO, "PRGPIO", 0, 0},
    {PRUART, "PRUART", 0, 0},
    {PRADC, "PRADC", 0, 0},
}};

// Registers of system control the board does not model, by offset: they are
// named for the report of the access, which reaches nothing.
constexpr Unmodelled unmodelled[] = {
    {0x000, "DID0"},       {0x004, "DID1"},       {0x008, "DC0"},        {0x010, "DC1"},        {0x014, "DC2"},
    {0x018, "DC3"},        {0x01C, "DC4"},        {0x020, "DC5"},        {0x024, "DC6"},        {0x028, "DC7"},
    {0x02C, "DC8"},        {0x030, "PBORCTL"},    {0x040, "SRCR0"},      {0x044, "SRCR1"},      {0x048, "SRCR2"},
    {0x05C, "RESC"},       {0x07C, "MOSCCTL"},    {0x110, "SCGC0"},      {0x114, "SCGC1"},      {0x118, "SCGC2"},
    {0x120, "DCGC0"},      {0x124, "DCGC1"},      {0x128, "DCGC2"},      {0x144, "DSLPCLKCFG"}, {0x14C, "SYSPROP"},
    {0x150, "PIOSCCAL"},   {0x154, "PIOSCSTAT"},  {0x160, "PLLFREQ0"},   {0x164, "PLLFREQ1"},   {0x188, "SLPPWRCFG"},
    {0x18C, "DSLPPWRCFG"}, {0x190, "DC9"},        {0x1A0, "NVMSTAT"},    {0x1B4, "LDOSPCTL"},   {0x1B8, "LDOSPCAL"},
    {0x1BC, "LDODPCTL"},   {0x1C0, "LDODPCAL"},   {0x1CC, "SDPMST"},     {0x300, "PPWD"},       {0x30C, "PPDMA"},
    {0x314, "PPHIB"},      {0x31C, "PPSSI"},      {0x320, "PPI2C"},      {0x328, "PPUSB"},      {0x334, "PPCAN"},
    {0x33C, "PPACMP"},     {0x340, "PPPWM"},      {0x344, "PPQEI"},      {0x358, "PPEEPROM"},   {0x35C, "PPWTIMER"},
    {0x500, "SRWD"},       {0x504, "SRTIMER"},    {0x508, "SRGPIO"},     {0x50C, "SRDMA"},      {0x514, "SRHIB"},
    {0x518, "SRUART"},     {0x51C, "SRSSI"},      {0x520, "SRI2C"},      {0x528, "SRUSB"},      {0x534, "SRCAN"},
    {0x538, "SRADC"},      {0x53C, "SRACMP"},     {0x540, "SRPWM"},      {0x544, "SRQEI"},      {0x558, "SREEPROM"},
    {0x55C, "SRWTIMER"},   {0x600, "RCGCWD"},     {0x60C, "RCGCDMA"},    {0x614, "RCGCHIB"},    {0x61C, "RCGCSSI"},
    {0x620, "RCGCI2C"},    {0x628, "RCGCUSB"},    {0x634, "RCGCCAN"},    {0x63C, "RCGCACMP"},   {0x640, "RCGCPWM"},
    {0x644, "RCGCQEI"},    {0x658, "RCGCEEPROM"}, {0x65C, "RCGCWTIMER"}, {0x700, "SCGCWD"},     {0x704, "SCGCTIMER"},
    {0x708, "SCGCGPIO"},   {0x70C, "SCGCDMA"},    {0x714, "SCGCHIB"},    {0x718, "SCGCUART"},   {0x71C, "SCGCSSI"},
    {0x720, "SCGCI2C"},    {0x728, "SCGCUSB"},    {0x734, "SCGCCAN"},    {0x738, "SCGCADC"},    {0x73C, "SCGCACMP"},
    {0x740, "SCGCPWM"},    {0x744, "SCGCQEI"},    {0x758, "SCGCEEPROM"}, {0x75C, "SCGCWTIMER"}, {0x800, "DCGCWD"},
    {0x804, "DCGCTIMER"},  {0x808, "DCGCGPIO"},   {0x80C, "DCGCDMA"},    {0x814, "DCGCHIB"},    {0x818, "DCGCUART"},
    {0x81C, "DCGCSSI"},    {0x820, "DCGCI2C"},    {0x828, "DCGCUSB"},    {0x834, "DCGCCAN"},    {0x838, "DCGCADC"},
    {0x83C, "DCGCACMP"},   {0x840, "DCGCPWM"},    {0x844, "DCGCQEI"},    {0x858, "DCGCEEPROM"}, {0x85C, "DCGCWTIMER"},
    {0xA00, "PRWD"},       {0xA0C, "PRDMA"},      {0xA14, "PRHIB"},      {0xA1C, "PRSSI"},      {0xA20, "PRI2C"},
    {0xA28, "PRUSB"},      {0xA34, "PRCAN"},      {0xA3C, "PRACMP"},     {0xA40, "PRPWM"},      {0xA44, "PRQEI"},
    {0xA58, "PREEPROM"},   {0xA5C, "PRWTIMER"},
};
// register_name() finds these by binary search, which needs ascending offsets; a row added out of
// order fails to compile.
static_assert(std::is_sorted(std::begin(unmodelled), std::end(unmodelled),
                             [](const Unmodelled& a, const Unmodelled& b) { return a.offset < b.offset; }));

// Modules the legacy gates also reach that the board does not model.
struct LegacyBit {
  // The legacy gate register that holds the bit, which notice_unmodelled_gates() compares with the
  // one being written.
  std::uint32_t offset;
  unsigned bit;
  std::string_view module;
};
constexpr LegacyBit unmodelled_gates[] = {
    {RCGC0, 3, "watchdog timer 0"},
    {RCGC0, 6, "the hibernation module"},
    {RCGC0, 20, "PWM0"},
    {RCGC0, 24, "CAN0"},
    {RCGC0, 25, "CAN1"},
    {RCGC0, 28, "watchdog timer 1"},
    {RCGC1, 4, "SSI0"},
    {RCGC1, 5, "SSI1"},
    {RCGC1, 8, "QEI0"},
    {RCGC1, 9, "QEI1"},
    {RCGC1, 12, "I2C0"},
    {RCGC1, 14, "I2C1"},
    {RCGC1, 24, "analog comparator 0"},
    {RCGC1, 25, "analog comparator 1"},
    {RCGC2, 13, "the uDMA"},
    {RCGC2, 16, "USB0"},
};
constexpr std::uint32_t rcgc0_maxadcspd = 0xF00;  // MAXADC0SPD, MAXADC1SPD

// The crystal frequency each XTAL code declares, in Hz; 0 for the reserved codes.
constexpr std::array<std::uint32_t, 32> xtal_hz{
    0,          0,          0,          0,          0,          0,          4'000'000,  4'096'000,
    4'915'200,  5'000'000,  5'120'000,  6'000'000,  6'144'000,  7'372'800,  8'000'000,  8'192'000,
    10'000'000, 12'000'000, 12'288'000, 13'560'000, 14'318'180, 16'000'000, 16'384'000, 18'000'000,
    20'000'000, 24'000'000, 25'000'000, 0,          0,          0,          0,          0};

// Six significant digits are printed, so 66'666'667 Hz becomes "66.6667 MHz".
std::string mhz(double hz) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g MHz", hz / 1e6);
  return text;
}

}  // namespace

// The ready event's handler only arms the next deadline, while the lock event's handler changes
// the clock. Both events and the register file must exist before reset() runs, since it uses all
// three.
SystemControl::SystemControl(Scheduler& scheduler, InterruptLine irq)
    : irq_(irq),
      registers_(table),
      ready_event_(scheduler, [this](Ticks when) { arm_ready_event(when); }),
      lock_event_(scheduler, [this](Ticks when) { pll_locked_event(when); }) {
  reset();
}

void SystemControl::reset() {
  registers_.reset();
  ready_at_.fill(never);
  ready_event_.cancel();
  lock_event_.cancel();
  pll_input_ = PllInput{};
  pll_locked_ = false;
  system_hz_ = piosc_hz;
  system_period_ = piosc_period;
  adc_clock_period_ = piosc_period;
  irq_.set(false);
}

std::string_view SystemControl::register_name(std::uint32_t offset) const {
  // The modelled registers are tried first; an offset found in neither table gives an empty name.
  if (const auto name = registers_.name(offset); !name.empty()) return name;
  const auto it = std::lower_bound(std::begin(unmodelled), std::end(unmodelled), offset,
                                   [](const Unmodelled& n, std::uint32_t o) { return n.offset < o; });
  return it != std::end(unmodelled) && it->offset == offset ? it->name : std::string_view{};
}

// GPIOHBCTL resets to 0x7E00, bits that lie outside the port field; the mask drops them, so no
// port is reported after reset.
std::uint32_t SystemControl::gpio_ahb_ports() const { return registers_[GPIOHBCTL] & gpio_ports; }

ReadValue SystemControl::read(std::uint32_t offset, Ticks now) {
  switch (offset) {
    case MISC:
      // MISC is not stored: it is the raw status limited to the sources that IMC lets through.
      return registers_[RIS] & registers_[IMC];
    case PLLSTAT:
      return pll_locked_ ? 1U : 0U;
    case PRTIMER:
      // Readiness is worked out from the deadlines at the time of the read, so the PR registers
      // need no update when a deadline passes.
      return ready_bits(Module::timer0, 6, now);
    case PRGPIO:
      return ready_bits(Module::gpio_a, 6, now);
    case PRUART:
      return ready_bits(Module::uart0, 8, now);
    case PRADC:
      return ready_bits(Module::adc0, 2, now);
    default:
      return registers_.load(offset);  // nullopt for a register not modelled
  }
}

bool SystemControl::write(std::uint32_t offset, std::uint32_t value, Ticks now) {
  switch (offset) {
    case RCC:
    case RCC2: {
      // This has to be sampled before the store, which may overwrite MOSCDIS. Only the change from
      // set to clear raises the interrupt status; writing RCC again with the bit already clear
      // does not.
      const bool mosc_was_off = (registers_[RCC] & rcc_moscdis) != 0;
      registers_.store(offset, value);
      if (mosc_was_off && (registers_[RCC] & rcc_moscdis) == 0) {
        // The crystal's start-up time is not modelled: it is up at once.
        registers_[RIS] |= ris_moscpupris;
        update_interrupt();
      }
      if ((registers_[RCC] & rcc_acg) != 0) {
        log_.add_once(acg_noticed_, now, [&] {
          return "SYSCTL: RCC sets ACG; the sleep-mode gates (SCGCn/DCGCn) are not modelled, the run-mode gates "
                 "stay in force while the CPU sleeps";
        });
      }
      // The bit is active low, and the offset is checked so that a write to RCC is not mistaken
      // for a request to power up the USB PLL.
      if (offset == RCC2 && (value & rcc2_usbpwrdn) == 0) {
        log_.add_unique(now, "SYSCTL: RCC2 powers up the USB PLL (USBPWRDN clear), which the board does not model");
      }
      update_clock_tree(now);
      return true;
    }
    case IMC:
      registers_.store(IMC, value);
      update_interrupt();
      return true;
    case MISC:
      // Writing 1 clears the masked bit and its raw bit.
      registers_[RIS] &= ~(value & interrupt_bits);
      update_interrupt();
      return true;
    case RCGC0:
    case RCGC1:
    case RCGC2:
      write_legacy_gate(offset, value, now);
      return true;
    case RCGCTIMER:
    case RCGCGPIO:
    case RCGCUART:
    case RCGCADC:
      write_gate(offset, value, now);
      return true;
    default:
      return registers_.store(offset, value);  // read-only ones ignore stores; false for one not modelled
  }
}

// ---------------------------------------------------------------------------
// The clock tree.

SystemControl::Selection SystemControl::selection() const {
  const auto rcc = registers_[RCC];
  const auto rcc2 = registers_[RCC2];
  const bool use_rcc2 = (rcc2 & rcc2_usercc2) != 0;
  Selection s;
  s.xtal = rcc >> rcc_xtal_shift & 0x1F;
  if (use_rcc2) {
    s.oscillator = rcc2 >> rcc2_oscsrc2_shift & 0x7;
    s.bypass = (rcc2 & rcc2_bypass2) != 0;
    s.pll_powered = (rcc2 & rcc2_pwrdn2) == 0;
  } else {
    s.oscillator = rcc >> rcc_oscsrc_shift & 0x3;
    s.bypass = (rcc & rcc_bypass) != 0;
    s.pll_powered = (rcc & rcc_pwrdn) == 0;
  }
  const unsigned sysdiv = use_rcc2 ? (rcc2 >> rcc2_sysdiv2_shift & 0x3F) : (rcc >> rcc_sysdiv_shift & 0xF);
  // The divider is forced on with the PLL. Its output is predivided by 2
  // unless DIV400 appends SYSDIV2LSB to make a 7-bit divisor of 400 MHz.
  if (use_rcc2 && (rcc2 & rcc2_div400) != 0) {
    // SYSDIV2 of 2 with the extra bit clear gives (2 << 1 | 0) + 1 = 5, so 400 MHz becomes 80 MHz.
    s.pll_divisor = (sysdiv << 1 | ((rcc2 & rcc2_sysdiv2lsb) != 0 ? 1U : 0U)) + 1;
  } else {
    // SYSDIV of 4 gives 2 * (4 + 1) = 10, so 400 MHz becomes 40 MHz.
    s.pll_divisor = 2 * (sysdiv + 1);
  }
  // Without the PLL the divider applies only when USESYSDIV is set, and there is no predivision by
  // 2: SYSDIV of 4 turns 16 MHz into 3.2 MHz.
  s.oscillator_divisor = (rcc & rcc_usesysdiv) != 0 ? sysdiv + 1 : 1;
  return s;
}

void SystemControl::update_clock_tree(Ticks now) {
  const auto s = selection();
  // The PLL relocks when it is powered up or its reference or XTAL changes.
  const PllInput input{s.pll_powered, s.oscillator, s.xtal};
  if (input != pll_input_) {
    pll_input_ = input;
    pll_locked_ = false;
    lock_event_.cancel();
    if (input.powered) {
      if (input.oscillator == osc_mosc || input.oscillator == osc_piosc) {
        lock_event_.arm(now + pll_lock_time);
      } else {
        log_.add_unique(now, "SYSCTL: the PLL is powered with OSCSRC " + std::to_string(input.oscillator) +
                                 " as its reference; it takes only the MOSC or the PIOSC and does not lock");
      }
    }
  }
  if (!s.bypass && pll_locked_) {
    const auto pll = pll_output(s, now);
    adc_clock_period_ = static_cast<Ticks>(static_cast<unsigned __int128>(ticks_per_second) * pll.per * 25 / pll.hz);
    set_system_clock(pll, s.pll_divisor, now);
    return;
  }
  if (!s.bypass) {
    // Inferred: the data sheet asks firmware to wait for PLLLRIS before
    // clearing BYPASS and leaves the clock undefined otherwise; the board
    // keeps the oscillator until the lock.
    log_.add_once(bypass_before_lock_noticed_, now, [&] {
      return "SYSCTL: BYPASS cleared while the PLL is not locked (PLLLRIS not yet set); the system clock stays "
             "on the oscillator until it locks";
    });
  }
  set_system_clock(Rate{oscillator_hz(s.oscillator, now), 1}, s.oscillator_divisor, now);
  adc_clock_period_ = system_period_;  // the PLL bypassed: the ADCs' CS = 0 clock is the system clock
}

void SystemControl::pll_locked_event(Ticks when) {
  // The flag must be set before update_clock_tree(), which would otherwise still choose the
  // oscillator. If BYPASS was cleared early, this call is what moves the system clock onto the
  // PLL.
  pll_locked_ = true;
  registers_[RIS] |= ris_plllris;
  update_interrupt();
  update_clock_tree(when);
}

std::uint64_t SystemControl::oscillator_hz(unsigned code, Ticks now) {
  switch (code) {
    // Firmware commonly selects the MOSC without clearing MOSCDIS and runs
    // on the chip: the crystal runs whenever it is selected.
    case osc_mosc:
      return mosc_hz;
    case osc_piosc:
      return piosc_hz;
    case osc_piosc_4:
      return piosc_hz / 4;
    case osc_lfiosc:
      return lfiosc_hz;
    case osc_32khz:
      log_.add_unique(now,
                      "SYSCTL: OSCSRC2 selects the hibernation module's 32.768 kHz oscillator; that module is not "
                      "modelled, its oscillator is taken as running");
      return 32'768;
    default:
      // Only the three-bit OSCSRC2 field can reach this case, with codes 4 to 6; the two-bit field
      // in RCC ends at 3.
      log_.add_unique(now, "SYSCTL: OSCSRC2 " + std::to_string(code) + " is reserved; the board keeps the PIOSC");
      return piosc_hz;
  }
}

// Returns the PLL's frequency as a fraction, so that nothing is rounded before the divisor is
// applied. With XTAL declaring 8 MHz and a reference of 16 MHz, the result is 400 * 16 / 8 = 800
// MHz.
SystemControl::Rate SystemControl::pll_output(const Selection& s, Ticks now) {
  // The XTAL field tells the PLL its reference's frequency: with a wrong one
  // it multiplies the real 16 MHz by the wrong factor. Inferred: the same
  // holds with the PIOSC as the reference.
  const std::uint64_t reference = s.oscillator == osc_mosc ? mosc_hz : piosc_hz;
  const std::uint64_t declared = xtal_hz[s.xtal];
  // Reserved codes must be caught here, since the declared frequency becomes the denominator.
  if (declared == 0) {
    log_.add_unique(now, "SYSCTL: XTAL " + hex(s.xtal) + " is reserved; the PLL is taken as at 400 MHz");
    return Rate{pll_hz, 1};
  }
  if (declared != reference) {
    log_.add_unique(now, "SYSCTL: XTAL declares a " + mhz(double(declared)) +
                             " crystal but the PLL's reference runs at " + mhz(double(reference)) +
                             ": the PLL runs at " + mhz(double(pll_hz) * double(reference) / double(declared)));
  }
  return Rate{pll_hz * reference, declared};
}

void SystemControl::set_system_clock(Rate source, unsigned divisor, Ticks now) {
  // source.hz / source.per Hz divided by `divisor`: the period is exact for
  // every clock the LaunchPad derives (400 MHz / n, 16 MHz / n, 4 MHz / n).
  const auto den = static_cast<unsigned __int128>(source.per) * divisor;
  const auto period = static_cast<Ticks>(static_cast<unsigned __int128>(ticks_per_second) * den / source.hz);
  const auto hz = static_cast<std::uint64_t>((source.hz + den / 2) / den);
  // A clock that is too fast is reported but still applied.
  if (hz > max_system_hz) {
    log_.add_unique(now, "SYSCTL: the system clock is set to " + mhz(double(source.hz) / double(den)) +
                             ", above the part's 80 MHz");
  }
  // Register writes that leave the clock as it was do not reach the listeners. Otherwise both
  // fields are updated before the calls, so a listener that reads them sees the new clock.
  if (period == system_period_ && hz == system_hz_) return;
  system_period_ = period;
  system_hz_ = hz;
  for (const auto& listener : listeners_) listener(now);
}

void SystemControl::update_interrupt() { irq_.set((registers_[RIS] & registers_[IMC]) != 0); }

// ---------------------------------------------------------------------------
// Gating.

void SystemControl::write_gate(std::uint32_t offset, std::uint32_t value, Ticks now) {
  registers_.store(offset, value);
  // Read back after the store, so that bits outside the register's writable mask do not count as
  // enabled.
  const auto enabled = registers_[offset];
  switch (offset) {
    case RCGCTIMER:
      gate(Module::timer0, 6, enabled, now);
      break;
    case RCGCGPIO:
      gate(Module::gpio_a, 6, enabled, now);
      break;
    case RCGCUART:
      gate(Module::uart0, 8, enabled, now);
      break;
    // The callers pass only the four gate offsets, so this is RCGCADC.
    default:
      gate(Module::adc0, 2, enabled, now);
      break;
  }
}

void SystemControl::write_legacy_gate(std::uint32_t offset, std::uint32_t value, Ticks now) {
  // Kept from before the store so that the notices below can tell a bit that has just changed from
  // one that was already set.
  const auto before = registers_[offset];
  registers_.store(offset, value);
  const auto after = registers_[offset];
  notice_unmodelled_gates(offset, before, after, now);
  // A write to a legacy register also writes the matching bits of the new
  // ones, set and clear alike. The way back (a new register into a legacy
  // one) is not taken: inferred from the data sheet's wording for the
  // RCGC0/RCGCADC pair.
  const auto merge = [&](std::uint32_t target, std::uint32_t mask, std::uint32_t bits) {
    // Target bits outside the mask are kept. Going through write_gate() makes a legacy write start
    // and stop modules just as a direct one does.
    write_gate(target, (registers_[target] & ~mask) | (bits & mask), now);
  };
  switch (offset) {
    case RCGC0:
      merge(RCGCADC, 0x3, after >> 16);
      if ((after & rcgc0_maxadcspd) != (before & rcgc0_maxadcspd)) {
        log_.add_unique(now,
                        "SYSCTL: RCGC0 MAXADCnSPD is not modelled; the ADC converts at the rate its ADCPC selects");
      }
      break;
    case RCGC1:
      // RCGC1 reaches only UART0 to UART2, so UART3 to UART7 keep their gates. Writing 0x10 to
      // RCGC1 for SSI0 alone also clears the UART0 gate, even if it was set through RCGCUART.
      merge(RCGCUART, 0x7, after);
      // Bits 16 to 19 of RCGC1 are timers 0 to 3, so the shift brings them down to the bit numbers
      // RCGCTIMER uses.
      merge(RCGCTIMER, 0xF, after >> 16);
      break;
    default:
      merge(RCGCGPIO, gpio_ports, after);
      break;
  }
}

void SystemControl::notice_unmodelled_gates(std::uint32_t offset, std::uint32_t before, std::uint32_t after,
                                            Ticks now) {
  // Only bits going from 0 to 1 are reported. The hibernation gate, bit 6 of RCGC0, is set at
  // reset, so a write that leaves it set says nothing.
  const auto raised = after & ~before;
  for (const auto& g : unmodelled_gates) {
    if (g.offset == offset && (raised >> g.bit & 1U) != 0) {
      log_.add_unique(now, "SYSCTL: " + std::string(registers_.name(offset)) + " enables " + std::string(g.module) +
                               ", which the board does not model");
    }
  }
}

// Bit n stands for the module n places after first, so modules of one kind must be consecutive in
// Module and in ready_at_.
void SystemControl::gate(Module first, unsigned count, std::uint32_t enabled, Ticks now) {
  for (unsigned bit = 0; bit < count; ++bit) {
    auto& ready = ready_at_[static_cast<std::size_t>(first) + bit];
    if ((enabled >> bit & 1U) == 0) {
      // Closing the gate takes effect at once: the PR bit reads 0 from now on, and opening the
      // gate again starts a new wait.
      ready = never;
    } else if (ready == never) {
      // The wait is measured with the clock in force at the write; a later clock change does not
      // move the deadline.
      ready = now + ready_clocks * system_period_;  // a bit already set keeps its time
    }
  }
  arm_ready_event(now);
}

std::uint32_t SystemControl::ready_bits(Module first, unsigned count, Ticks now) const {
  std::uint32_t bits = 0;
  for (unsigned bit = 0; bit < count; ++bit) {
    // A deadline equal to now already counts as ready, while a module whose gate is closed holds
    // never and is not.
    if (ready_at_[static_cast<std::size_t>(first) + bit] <= now) bits |= 1U << bit;
  }
  return bits;
}

void SystemControl::arm_ready_event(Ticks now) {
  Ticks next = never;
  for (const auto t : ready_at_) {
    // The comparison with now is strict, so when the event fires, the deadline that has just been
    // reached is skipped and the following one is armed instead of the same instant again.
    if (t > now && t < next) next = t;
  }
  if (next == never) {
    ready_event_.cancel();
  } else {
    ready_event_.arm(next);
  }
}

}  // namespace vboard
