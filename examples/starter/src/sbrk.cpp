// The heap for malloc and operator new: newlib asks for memory through
// _sbrk, which hands out the region the linker script leaves between .bss
// and the stack, and says no once it is used up.
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
extern std::uint8_t __heap_start[], __heap_end[];

void* _sbrk(std::ptrdiff_t increment) {
  static std::uint8_t* top = __heap_start;
  if (increment > __heap_end - top || increment < __heap_start - top) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  std::uint8_t* previous = top;
  top += increment;
  return previous;
}
}
