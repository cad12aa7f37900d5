/* Memory layout of the image: vector table at 0, code after it in flash, and
 * a 512-byte stack filling the start of SRAM. The firmware keeps every value
 * on the stack, so the reset path neither copies nor clears anything: the
 * link fails if any static data, heap or constructor table appears. The stack
 * at the bottom of SRAM means an overflow faults instead of corrupting data. */

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

STACK_SIZE = 512;
__stack_top = ORIGIN(SRAM) + STACK_SIZE;

ENTRY(ResetISR)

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
  } > FLASH

  .ARM.exidx :
  {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
  } > FLASH

  .init_array : { KEEP(*(.init_array* .ctors*)) } > FLASH

  .data ORIGIN(SRAM) + STACK_SIZE :
  {
    *(.data .data.*)
  } > SRAM AT > FLASH

  .bss (NOLOAD) :
  {
    *(.bss .bss.* COMMON)
  } > SRAM

  /DISCARD/ : { *(.note.* .comment) }
}

ASSERT(SIZEOF(.isr_vector) == 155 * 4, "the vector table must be 155 words")
ASSERT(SIZEOF(.data) == 0, "no initialised static data: keep every variable on the stack")
ASSERT(SIZEOF(.bss) == 0, "no zeroed static data: keep every variable on the stack")
ASSERT(SIZEOF(.init_array) == 0, "no static constructors: nothing runs them before main")
