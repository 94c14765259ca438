// The counter's path as arithmetic, checked against a tick-by-tick walk written from the
// manual's counter modes: up 0..ARR with an overflow back to 0, down ARR..0 with an underflow back
// to ARR, centre-aligned 0..ARR..0 with an overflow on reaching ARR and an underflow on reaching 0;
// above ARR the counter runs on (up: round through the maximum to 0) without an overflow.
#include "soc/timer_counter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ksim {
namespace {

struct Step {
    CounterState s;
    bool wrap;
    bool down_move;
};

Step step(CountMode mode, std::uint32_t arr, std::uint32_t max, CounterState s) {
    switch (mode) {
        case CountMode::Up:
            if (s.cnt == arr) return {{0, false}, true, false};
            return {{s.cnt == max ? 0 : s.cnt + 1, false}, false, false};
        case CountMode::Down:
            if (s.cnt == 0) return {{arr, true}, true, true};
            return {{s.cnt - 1, true}, false, true};
        case CountMode::Center:
            if (!s.down) {
                if (s.cnt == max) return {{0, false}, false, false};
                const std::uint32_t c = s.cnt + 1;
                return {{c, c == arr}, c == arr, false};
            }
            {
                const std::uint32_t c = s.cnt - 1;
                return {{c, c != 0}, c == 0, true};
            }
    }
    return {};
}

TEST(CounterPathTest, MatchesATickByTickWalk) {
    struct Case {
        CountMode mode;
        std::uint32_t arr;
        CounterState start;
    };
    const Case cases[] = {
        {CountMode::Up, 5, {0, false}},      {CountMode::Up, 5, {3, false}},     {CountMode::Up, 5, {12, false}},
        {CountMode::Up, 1, {0, false}},      {CountMode::Down, 5, {5, true}},    {CountMode::Down, 5, {0, true}},
        {CountMode::Down, 4, {9, true}},     {CountMode::Center, 4, {0, false}}, {CountMode::Center, 4, {2, true}},
        {CountMode::Center, 4, {4, true}},   {CountMode::Center, 4, {3, false}}, {CountMode::Center, 4, {9, true}},
        {CountMode::Center, 4, {13, false}}, {CountMode::Center, 1, {0, false}},
    };
    constexpr std::uint32_t kMax = 15;  // a 4-bit counter keeps the runs past ARR short
    for (const auto& c : cases) {
        const std::string where = "mode " + std::to_string(int(c.mode)) + " arr " + std::to_string(c.arr) +
                                  " start " + std::to_string(c.start.cnt) + (c.start.down ? " down" : " up");
        const CounterPath path(c.mode, c.arr, kMax, c.start);
        CounterState s = c.start;
        std::uint64_t wraps = 0;
        std::vector<std::uint64_t> wrap_ticks;
        std::array<std::array<std::uint64_t, 3>, kMax + 1> hits{};
        std::array<std::array<std::vector<std::uint64_t>, 3>, kMax + 1> hit_ticks{};
        constexpr std::uint64_t kTicks = 60;
        for (std::uint64_t n = 1; n <= kTicks; ++n) {
            const Step st = step(c.mode, c.arr, kMax, s);
            s = st.s;
            if (st.wrap) {
                ++wraps;
                wrap_ticks.push_back(n);
            }
            for (unsigned m = 0; m < 3; ++m) {
                const bool counts = m == 0 || (m == 2) == st.down_move;
                if (counts) {
                    ++hits[s.cnt][m];
                    hit_ticks[s.cnt][m].push_back(n);
                }
            }
            const CounterState got = path.at(n);
            ASSERT_EQ(got.cnt, s.cnt) << where << " tick " << n;
            if (c.mode == CountMode::Center) {
                ASSERT_EQ(got.down, s.down) << where << " tick " << n;
            }
            ASSERT_EQ(path.wraps_between(0, n), wraps) << where << " tick " << n;
            for (std::uint32_t v = 0; v <= kMax; ++v)
                for (unsigned m = 0; m < 3; ++m)
                    ASSERT_EQ(path.hits_between(0, n, v, static_cast<MatchMoves>(m)), hits[v][m])
                        << where << " tick " << n << " value " << v << " moves " << m;
        }
        for (std::size_t k = 0; k + 1 < wrap_ticks.size(); ++k)
            EXPECT_EQ(path.wrap_after(0, k + 1), wrap_ticks[k]) << where << " wrap " << k + 1;
        for (std::uint32_t v = 0; v <= kMax; ++v)
            for (unsigned m = 0; m < 3; ++m) {
                const auto& t = hit_ticks[v][m];
                for (std::size_t i = 0; i + 1 < t.size(); ++i) {
                    const std::uint64_t from = i == 0 ? 0 : t[i - 1];
                    EXPECT_EQ(path.hit_after(from, v, static_cast<MatchMoves>(m)), t[i])
                        << where << " value " << v << " moves " << m << " after " << from;
                }
            }
    }
}

TEST(CounterPathTest, ArrZeroBlocksTheCounter) {
    const CounterPath path(CountMode::Up, 0, 0xFFFF, {7, false});
    EXPECT_EQ(path.at(1000).cnt, 7u);
    EXPECT_EQ(path.wraps_between(0, 1000), 0u);
    EXPECT_FALSE(path.wrap_after(0));
    EXPECT_FALSE(path.hit_after(0, 7, MatchMoves::Any));
}

TEST(CounterPathTest, ThirtyTwoBitCounterFarAhead) {
    const CounterPath path(CountMode::Up, 0xFFFF'FFFFu, 0xFFFF'FFFFu, {0xFFFF'FFF0u, false});
    EXPECT_EQ(path.at(0x10).cnt, 0u);
    EXPECT_EQ(path.wraps_between(0, 0x10), 1u);
    EXPECT_EQ(path.wrap_after(0, 3), 0x10u + 2 * 0x1'0000'0000ull);
    EXPECT_EQ(path.hit_after(0x10, 5, MatchMoves::Any), 0x15u);
}

}  // namespace
}  // namespace ksim
