// The sampling loop: one reading of AIN0 per pass, sent as a line of decimal
// text, paced only by the serial line.
#include "board.h"
#include "sampling.h"

std::uint8_t string(std::int32_t x) {
  switch (x) {
    case 0: return '0';
    case 1: return '1';
    case 2: return '2';
    case 3: return '3';
    case 4: return '4';
    case 5: return '5';
    case 6: return '6';
    case 7: return '7';
    case 8: return '8';
    case 9: return '9';
    default: return '?';
  }
}

// Kept out of line so that a debugger can break on every line sent.
[[gnu::noinline]] void print_UART(std::uint16_t x) {
  std::uint8_t char_num[20];  // digit characters, least significant in slot 0
  std::int32_t number_copy = x;

  // Digit count: the test is inclusive, so the count steps up exactly at
  // each power of ten. y reaches 100000 for five-digit values, hence 32 bits.
  std::int32_t y = 1;
  std::int32_t length = 0;
  while (y <= number_copy) {
    ++length;
    y *= 10;
  }
  if (length == 0) {
    length = 1;  // the value 0 is still one digit
  }

  // Split off every digit but the leading one into slots 0 .. length-2.
  const std::int32_t place_value = 10;
  std::int32_t index = 0;
  while (place_value <= number_copy) {
    const std::int32_t rem = number_copy % place_value;
    char_num[index] = string(rem);
    number_copy = (number_copy - rem) / 10;
    ++index;
  }
  char_num[length - 1] = string(number_copy);

  for (std::int32_t a = length - 1; a >= 0; --a) {
    UART0_Write(char_num[a]);
  }
  // LF before CR: the order every reader of this stream has been written for.
  UART0_Write(0x0A);
  UART0_Write(0x0D);
}

int main() {
  UART0_Init();  // first, so that nothing else can reach the line before it is set up
  PortF_Init();
  ADC0_Init();
  PortF_ClearPF1();

  for (;;) {
    const std::uint16_t adc_value = scaled_value(ADC0_Read());
    print_UART(adc_value);
  }
}
