// The six hardware operations the sampling application calls, and all it may
// rely on. app/ includes nothing of the chip but this header, so the
// application builds and runs over any implementation of these operations.
#pragma once

#include <cstdint>

// UART0 on PA0/PA1, 8N1 at about 9600 baud. Called once, before any other operation.
void UART0_Init();
// Sends one byte; returns only once it has left the UART, stop bit included.
void UART0_Write(std::uint8_t byte);

// PF1 becomes a digital output, driven low; no other port F pin changes function.
void PortF_Init();
// Drives PF1 low; the other port F pins keep their levels.
void PortF_ClearPF1();

// AIN0 (PE3) routed to ADC0, sequencer 3 converting continuously.
void ADC0_Init();
// Waits for sequencer 3's completion flag, clears it and returns the 12-bit result (0..4095).
std::uint16_t ADC0_Read();
