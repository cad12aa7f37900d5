# Firmware build: freestanding C++ for the Cortex-M4F, no runtime start files.

add_library(firmware_options INTERFACE)
target_compile_options(firmware_options INTERFACE
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -ffunction-sections -fdata-sections
  # Whole-image optimisation lets the one-shot bring-up share base addresses;
  # identical-function folding stays off so each handler keeps its own name.
  -flto -fno-ipa-icf
  -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror
  -g)
target_link_options(firmware_options INTERFACE
  -flto -fno-ipa-icf
  -nostartfiles -Wl,--gc-sections -Wl,--no-warn-rwx-segments
  # main is reached only from the reset path's assembly, which link-time
  # optimisation does not see.
  -Wl,--undefined=main)

add_library(board STATIC board/uart0.cpp board/adc0.cpp board/portf.cpp)
target_include_directories(board PUBLIC board board/chip)
target_link_libraries(board PUBLIC firmware_options)

add_library(startup OBJECT startup/startup.cpp)
target_link_libraries(startup PUBLIC board)

set(ADCSTREAM_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/startup/tm4c123gh6pm.ld)

# Links an image with the start-up and the memory layout, and writes beside
# it the .bin and .hex that flashing tools take, the .map, and a size report.
function(adcstream_image target)
  target_link_libraries(${target} PRIVATE startup firmware_options)
  set_target_properties(${target} PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${ADCSTREAM_LINKER_SCRIPT})
  target_link_options(${target} PRIVATE
    -T${ADCSTREAM_LINKER_SCRIPT}
    -Wl,-Map=$<TARGET_FILE_DIR:${target}>/${target}.map,--cref)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> $<TARGET_FILE_DIR:${target}>/${target}.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${target}> $<TARGET_FILE_DIR:${target}>/${target}.hex
    COMMAND ${CMAKE_SIZE} -A -d $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_SIZE} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

add_executable(adcstream app/main.cpp)
target_include_directories(adcstream PRIVATE app)
target_link_libraries(adcstream PRIVATE board)
set_target_properties(adcstream PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
adcstream_image(adcstream)
