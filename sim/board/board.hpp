#pragma once
// The board the simulator runs: the STM32F0DISCOVERY around its STM32F051R8.
#include "board/discovery_board.hpp"

namespace ksim {

using Board = DiscoveryBoard;

}  // namespace ksim
