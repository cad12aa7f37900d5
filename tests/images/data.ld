/* Memory layout of an image with static data as most firmware has it:
 * .data and .bss at the bottom of SRAM, a heap from their end, the stack
 * from the top of SRAM down (word 0 of the image's vector table). */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

ENTRY(data_reset)

SECTIONS
{
  .isr_vector ORIGIN(FLASH) : { KEEP(*(.isr_vector)) } > FLASH
  .text : { *(.text .text.*) *(.rodata .rodata.*) } > FLASH
  .data ORIGIN(SRAM) :
  {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > SRAM AT > FLASH
  __data_load = LOADADDR(.data);
  .bss (NOLOAD) :
  {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > SRAM
  __heap_start = .;
  /DISCARD/ : { *(.ARM.exidx* .note.* .comment) }
}

ASSERT(SIZEOF(.data) > 0 && SIZEOF(.bss) > 0, "the image exists to have both")
