#include "board/discovery_board.hpp"

namespace ksim {

namespace {

// The board's lines, named by their use, each idle high.
constexpr PinNets::Given kLines[] = {{'A', 2, "onewire"}, {'A', 9, "pa9"}, {'A', 10, "pa10"}};

// The board's resistors: the 1-Wire pull-up our wiring asks for, and the weak pull-down that
// keeps the user button's pin low while the button is up.
constexpr std::uint32_t kOneWirePullUpOhms = 4'700;
constexpr std::uint32_t kButtonPullDownOhms = 220'000;

}  // namespace

DiscoveryBoard::DiscoveryBoard(const BoardOptions& options)
    : Stm32f051(options, kLines, Unconnected{}),
      onewire(pins('A', 2)),
      console_tx(pins('A', 9)),
      console_rx(pins('A', 10)) {
    onewire.set_external_pull(Pull::Up, kOneWirePullUpOhms);
    pins('A', 0).set_external_pull(Pull::Down, kButtonPullDownOhms);
    connect(options);
}

}  // namespace ksim
