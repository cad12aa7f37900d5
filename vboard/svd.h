// The registers the board's models answer, as a CMSIS-SVD device file, so
// that a debugger's register view shows the peripherals from the models'
// own tables (names, addresses, reset values, access) and nothing else.
#pragma once

#include <string>

#include "board.h"

namespace vboard {

// The whole file. One peripheral per model, at the base its bus regions
// give it; a model mapped twice (a port's AHB aperture) is derived from the first.
std::string svd_document(const Board& board);

}  // namespace vboard
