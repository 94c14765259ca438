#pragma once
// What the page shows of a running session, gathered on the board's thread as it happens and
// handed out as state frames: a frame with everything kept (for a page that just connected) or
// one with what changed since the last (for the pages already watching). The history kept is
// bounded (console text, readings, wire edges, actions), so an hour-long session costs the same
// memory as a minute (but for the actions, which are the session's recording).
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "session/session.hpp"
#include "web/onewire_decoder.hpp"
#include "web/scenario_recording.hpp"

namespace ksim::web {

// How the board is being run, as the server's loop sees it.
struct RunState {
    bool paused = false;
    double speed = 1;  // chosen: 0 as fast as possible
    double rate = 0;   // measured board time per wall time
    std::string ended;  // why the board stopped for good, empty while it runs
};

class BoardView {
public:
    static constexpr std::size_t kConsoleKept = 64 * 1024;
    static constexpr std::size_t kPointsKept = 4096;
    static constexpr std::size_t kEdgesKept = 20000;
    static constexpr Picos kWireKept = 2 * 1000 * kPsPerMs;
    static constexpr std::size_t kEdgesPerFrame = 4000;
    // The recording keeps every action (as the session does); a page is sent the last few.
    static constexpr std::size_t kActionsShown = 200;

    // Subscribes to the session's console, pins and LEDs.
    explicit BoardView(Session& session);

    // --- The board's thread ---
    // An action the board took now.
    void record(const Command& command);
    // Between slices: lets a quiet 1-Wire line end its transaction.
    void slice();
    // The changes since the last frame as a frame; they join the history every frame is made of.
    std::string take_frame(const RunState& run);

    // --- Any thread ---
    std::string full_frame() const;
    // The wire's edges kept, as a VCD of the last `window` of board time (at most what is kept).
    std::string wire_vcd(Picos window) const;
    // The actions so far as a scenario file ending at the last frame's board time.
    std::string scenario() const;

private:
    struct Edges {
        std::deque<Picos> times;  // the net toggles at each
        bool high = true;         // the level after the last
        bool gap = false;         // edges were dropped before these
        // Level before times[i].
        bool level_before(std::size_t i) const { return ((times.size() - i) % 2 == 0) == high; }
    };
    struct Led {
        std::string name;
        bool lit = false;
        Picos since = 0;       // the last change
        Picos lit_time = 0;    // lit within the current frame's interval, up to `since`
        double duty = 0;
    };
    using Points = std::deque<std::pair<Picos, double>>;

    void console_byte(std::uint8_t byte, Picos time);
    void add_edge(Edges& pending, Picos time, bool high);
    void led_change(const std::string& name, bool lit, Picos time);
    void sample_temperature(Picos time);
    void fold(Points& kept, Points& pending);
    void fold(Edges& kept, Edges& pending);
    // The time, the run and the parts as last taken (mutex_ held).
    nlohmann::json status_json() const;
    // What a frame carries besides the status: the changes (a frame) or all that is kept (a full one).
    struct FrameParts {
        const std::string& console;
        const Points& readings;
        const Points& temps;
        const Edges& onewire;
        const Edges& tx;
        const OneWireTransaction* decoded;  // none: not sent
        std::span<const RecordedAction> actions;
    };
    nlohmann::json frame_json(const char* type, const FrameParts& parts) const;

    Session& session_;
    RecordingStart start_;
    OneWireDecoder decoder_;
    std::uint64_t decoded_sent_ = 0;

    // Pending: the board's thread only.
    std::string console_pending_;
    std::string line_;
    Points readings_pending_, temps_pending_;
    Edges onewire_pending_, tx_pending_;
    std::vector<RecordedAction> actions_pending_;
    Picos interval_start_ = 0;

    // The board's thread only.
    Led leds_[2];
    bool button_ = false;

    // Kept: under mutex_.
    mutable std::mutex mutex_;
    Picos time_ = 0;
    std::uint64_t cycles_ = 0;
    RunState run_;
    struct Shown {
        bool lit = false;
        double duty = 0;
    } leds_shown_[2];
    bool button_shown_ = false;
    bool plugged_ = true;
    double temperature_ = 0;
    std::string console_;
    Points readings_, temps_;
    Edges onewire_, tx_;
    std::optional<OneWireTransaction> decoded_;
    std::vector<RecordedAction> actions_;
};

}  // namespace ksim::web
