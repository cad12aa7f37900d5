// Waits for sequencer 3's completion flag with the sequencer never enabled.
#include "clock_gating.h"
#include "reg.h"
#include "registers.h"

int main() {
  board::enable_clock(sysctl::rcgcadc, sysctl::pradc, 0x01);
  reg::wait_until_set(adc0::ris, 0x08);
  for (;;) {
  }
}
