/* Memory layout for the TM4C123GH6PM: the 155-word vector table at 0, code
 * and constants after it in flash; in SRAM .data (copied from flash by the
 * reset path) and .bss (cleared by it) at the bottom, the heap above them,
 * and the stack at the top, growing down towards the heap. */

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 4K;
MIN_HEAP_SIZE = DEFINED(MIN_HEAP_SIZE) ? MIN_HEAP_SIZE : 0;

__stack_top = ORIGIN(SRAM) + LENGTH(SRAM);
__stack_limit = __stack_top - STACK_SIZE;

ENTRY(Reset_Handler)

SECTIONS
{
  .isr_vector ORIGIN(FLASH) :
  {
    KEEP(*(.isr_vector))
  } > FLASH

  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH

  .preinit_array :
  {
    __preinit_array_start = .;
    KEEP(*(.preinit_array*))
    __preinit_array_end = .;
  } > FLASH
  .init_array :
  {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  .data :
  {
    . = ALIGN(4);
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > SRAM AT > FLASH
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > SRAM

  /* Everything between .bss and the stack; newlib's malloc takes it through _sbrk. */
  __heap_start = ALIGN(__bss_end, 8);
  __heap_end = __stack_limit;

  .stack __stack_limit (NOLOAD) :
  {
    . += STACK_SIZE;
  } > SRAM
}

ASSERT(SIZEOF(.isr_vector) == 155 * 4, "the vector table must be 155 words: SP, 15 exceptions, IRQ 0..138")
ASSERT(__stack_top % 8 == 0, "the stack must start 8-byte aligned")
ASSERT(__heap_start <= __heap_end && __heap_end - __heap_start >= MIN_HEAP_SIZE, "SRAM is full: .data, .bss and the stack leave less than MIN_HEAP_SIZE for the heap")
