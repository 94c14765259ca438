#pragma once
// One running virtual board and everything a front end does with it: the command line, the GDB
// server, the Python package, scenario files and the web page all sit on this, and none has a run
// loop of its own.
//
// Runs are exact: run_until() stops at the instruction boundary where its condition became true
// (the console byte that completes a match is complete at its stop bit's time), never at the end
// of a slice. Actions take effect at the board time they are made and are logged, so that a
// snapshot can bring the board back to where it was.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loader/elf_image.hpp"
#include "session/pacer.hpp"
#include "session/snapshot.hpp"
#include "session/virtual_board.hpp"

namespace ksim {

struct SessionOptions {
    VirtualBoardOptions board;
    // A HardFault's handler is the image's own: it may report and exit through semihosting, so a
    // run goes on this long after the fault before it ends with RunEnd::Fault.
    Picos fault_grace = 100 * kPsPerMs;
};

// Why a run returned.
enum class RunEnd {
    Deadline,     // board time reached the deadline
    Condition,    // the run's condition became true
    Exited,       // the image exited through semihosting (see exit_status())
    Fault,        // a HardFault (after the grace) or a lockup; see fault()
    Halted,       // a debugger's breakpoint, watchpoint or step
    Interrupted,  // interrupt() was called (Ctrl-C, another thread)
};
const char* run_end_name(RunEnd end);

struct RunResult {
    RunEnd end;
    Picos time;  // board time at the stop
};

// The core's registers as a debugger shows them.
struct Registers {
    std::array<std::uint32_t, 16> r{};  // r13 = sp, r14 = lr, r15 = pc
    std::uint32_t xpsr = 0, msp = 0, psp = 0, primask = 0, control = 0;
};

// A HardFault or lockup, with the core's registers when it was taken.
struct FaultInfo {
    Finding kind;  // Finding::HardFault or Finding::Lockup
    Picos time;
    std::string message;
    Registers registers;
};

// Something out of range or unknown asked of the session (a pin the package lacks, a temperature
// the sensor cannot measure, an address nothing answers at).
struct SessionError : std::invalid_argument {
    using invalid_argument::invalid_argument;
};

class Session {
public:
    Session(ElfImage image, SessionOptions options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // --- Time -------------------------------------------------------------------------------
    Picos now() const;
    std::uint64_t cycles() const;

    // --- Running ----------------------------------------------------------------------------
    using Condition = std::function<bool()>;
    // Runs to `deadline` (board time), or until `stop_when` is true. The condition is asked after
    // each console byte, finding and fault, and each change of a watched pin (watch_pin), and once
    // before the run starts.
    RunResult run_until(Picos deadline, const Condition& stop_when = {});
    RunResult run_for(Picos duration, const Condition& stop_when = {});
    // Pacing: 0 runs as fast as the host can, 1 follows the wall clock, 10 ten times faster.
    void set_speed(double factor) { pacer_.set_speed(factor); }
    double speed() const { return pacer_.speed(); }
    // Safe from a signal handler or another thread: the current or next run returns Interrupted
    // within a slice of board time. clear_interrupt() takes it back.
    void interrupt() { interrupted_.store(true); }
    void clear_interrupt() { interrupted_.store(false); }
    bool interrupted() const { return interrupted_.load(); }
    // Called between slices of a run (every kSlice of board time, and when the run ends).
    void on_slice(std::function<void()> fn) { slice_listeners_.push_back(std::move(fn)); }
    static constexpr Picos kSlice = 10 * kPsPerMs;
    // One plain run of the board to `until` (a debugger's slice or step): the session hears what
    // happens and paces it, but no condition, fault grace or interrupt ends it.
    Cpu::Stop step_to(Picos until);
    // The wall clock is taken afresh as the pacing's origin (after a halt or a pause).
    void restart_pacing() { pacer_.restart(now()); }

    // Whether the image exited, and with what status.
    bool exited() const;
    int exit_status() const;

    // --- What happens -----------------------------------------------------------------------
    void on_console_byte(std::function<void(std::uint8_t, Picos)> fn) { console_listeners_.push_back(std::move(fn)); }
    void on_console_error(std::function<void(const std::string&)> fn) { console_error_listeners_.push_back(std::move(fn)); }
    void on_finding(std::function<void(const Report&)> fn) { finding_listeners_.push_back(std::move(fn)); }
    // Each change of the pin's net (with the board time); throws SessionError for a pin the
    // package does not have. Watches the pin as watch_pin() does.
    void on_pin_change(std::string_view pin, std::function<void(bool high, Picos)> fn);
    void on_led_change(std::function<void(const std::string& led, bool lit, Picos)> fn);
    // Makes the pin's changes wake a run's condition.
    void watch_pin(std::string_view pin);
    // Every console byte so far, and the board time each one was complete.
    const std::string& console_text() const { return console_text_; }
    const std::vector<Picos>& console_times() const { return console_times_; }
    // Findings (in --strict terms) so far; the first Diagnostics::kKept of them.
    const std::vector<Report>& findings() const;
    std::uint64_t finding_count() const;
    // The first HardFault or lockup, if any.
    const std::optional<FaultInfo>& fault() const { return fault_; }

    // --- Actions (logged, at the board time they are made) ----------------------------------
    void set_temperature(double celsius);  // -55 to 125, else SessionError
    // The sensor's temperature now: the last one set, else the profile's value, else the option.
    double temperature() const;
    void plug_sensor();
    void unplug_sensor();
    bool sensor_plugged() const;
    void set_button(bool pressed);
    void press_button(Picos hold);
    void console_write(std::span<const std::uint8_t> bytes);
    void set_analog(std::string_view pin, double volts);  // 0 to VDDA, else SessionError
    // Through the bus as a debug probe writes (flash is programmed); false where nothing answers.
    bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes);

    // --- Queries ----------------------------------------------------------------------------
    // The level of the pin's net; SessionError for a pin the package does not have.
    bool pin(std::string_view name) const;
    // {"LD3": lit, "LD4": lit}
    std::map<std::string, bool> leds() const;
    // Through the bus as a debug probe reads (a USART's RDR read clears RXNE); bytes up to the
    // first address nothing answers at.
    std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t length);
    Registers registers() const;
    // The address an ELF symbol names (a function's with bit 0 cleared).
    std::optional<std::uint32_t> symbol(std::string_view name) const;
    const ElfImage& image() const { return image_; }
    const SessionOptions& options() const { return options_; }

    // --- Snapshots --------------------------------------------------------------------------
    // A board brought back from a snapshot saved to a file: its image is loaded from the path the
    // snapshot names and must be the one it was taken of. Throws LoadError or SessionError.
    static std::unique_ptr<Session> from_snapshot(const Snapshot& snapshot);
    // The board as it is now; restore() puts it back so that it continues exactly as it did from
    // there. A board changed behind the session's back (a debugger's writes) cannot be captured.
    Snapshot snapshot() const;
    void restore(const Snapshot& snapshot);

    // For front ends that need the parts (the GDB server, the VCD trace). Changing the board
    // through them, rather than through the actions above, makes it impossible to snapshot:
    // call mark_changed_outside() when doing so.
    VirtualBoard& board() { return *vb_; }
    const VirtualBoard& board() const { return *vb_; }
    void mark_changed_outside(std::string what);

private:
    void build_board();
    void wire_listeners();
    void apply(const Action& action);
    void log(Action action);
    // Asks the running condition; stops the core at the next instruction boundary when true.
    void check_condition();
    void record_fault(Finding kind, const std::string& message, Picos time);
    Net& net_of(std::string_view pin) const;
    RunResult run_until_inner(Picos deadline, const Condition& stop_when);

    ElfImage image_;
    SessionOptions options_;
    std::unique_ptr<VirtualBoard> vb_;
    Pacer pacer_;
    std::atomic<bool> interrupted_{false};

    std::vector<Action> actions_;  // every action so far, for snapshots
    std::optional<std::string> changed_outside_;
    bool replaying_ = false;       // listeners outside the session hear nothing of a replay
    std::optional<double> temperature_;  // set through set_temperature
    std::optional<std::pair<Picos, bool>> plug_request_;  // the last plug (true) or unplug, and when

    std::string console_text_;
    std::vector<Picos> console_times_;
    std::optional<FaultInfo> fault_;
    Picos fault_deadline_ = kNever;

    const Condition* condition_ = nullptr;  // the running run's
    bool condition_met_ = false;

    std::vector<std::function<void(std::uint8_t, Picos)>> console_listeners_;
    std::vector<std::function<void(const std::string&)>> console_error_listeners_;
    std::vector<std::function<void(const Report&)>> finding_listeners_;
    std::vector<std::function<void(const std::string&, bool, Picos)>> led_listeners_;
    struct PinListener {
        char port;
        unsigned pin;
        std::function<void(bool, Picos)> fn;
    };
    std::vector<PinListener> pin_listeners_;
    std::vector<std::pair<char, unsigned>> watched_;  // pins whose changes wake the condition
    std::vector<std::function<void()>> slice_listeners_;
};

// "PC8", "pa2": the pin's port letter and number; nullopt for a pin the package does not have.
std::optional<std::pair<char, unsigned>> parse_pin(std::string_view name);

}  // namespace ksim
