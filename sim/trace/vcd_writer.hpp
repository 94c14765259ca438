#pragma once
// A Value Change Dump of board nets for GTKWave, PulseView and sigrok-cli. Each net is a signal
// named after it, and with drivers each of its drivers is one more, "net.driver": 0 pulling low,
// 1 driving high, z let go. Timescale 1 ns. The writer only listens; it never changes a run.
//
// A net added `when_used` appears only if something drives it or its level changes while the
// trace runs (a pin nobody touches stays out of the file). So the header can only be written at
// the end: until finish() the changes go to a temporary file.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "net/net.hpp"
#include "time/scheduler.hpp"

namespace ksim {

class VcdWriter {
public:
    VcdWriter(std::ostream& out, Scheduler& scheduler);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Before start(); the drivers the net has when start() runs are the ones traced.
    void add_net(Net& net, bool with_drivers = true, bool when_used = false);
    // Takes every signal's current value as the dump at now() (normally #0) and starts recording.
    void start();
    // Writes the file: header, initial values and the changes, up to now(); later changes are
    // not recorded.
    void finish();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ksim
