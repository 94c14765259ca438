// The board's event queue: time order, posting order at one instant, cancellation that never
// reaches an event it was not meant for, and the earlier-event signal the core's run relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "time/scheduler.hpp"

namespace ksim::test {
namespace {

TEST(Scheduler, TimeOrderThenPostingOrder) {
    Scheduler s;
    std::string log;
    s.at(30, [&] { log += "c"; });
    s.at(10, [&] { log += "a"; });
    s.at(30, [&] { log += "d"; });
    s.at(20, [&] {
        log += "b";
        s.at(20, [&] { log += "B"; });  // posted at its own instant: runs in the same call, after b
        EXPECT_EQ(s.now(), 20u);
    });
    s.run_until(25);
    EXPECT_EQ(log, "abB");
    EXPECT_EQ(s.now(), 25u);
    s.at(5, [&] { log += "late"; });  // never before now()
    s.run_until(30);
    EXPECT_EQ(log, "abBlatecd");
    EXPECT_EQ(s.next_due(), kNever);
}

TEST(Scheduler, CancelReachesOnlyItsOwnEvent) {
    Scheduler s;
    std::vector<int> ran;
    const auto first = s.at(10, [&] { ran.push_back(1); });
    const auto second = s.at(20, [&] { ran.push_back(2); });
    EXPECT_NE(first, 0u);
    EXPECT_EQ(s.pending_count(), 2u);
    s.cancel(second);
    s.cancel(second);  // twice: nothing more
    EXPECT_EQ(s.pending_count(), 1u);
    s.run_until(100);
    EXPECT_EQ(ran, std::vector<int>{1});
    // Events posted after others ran or were cancelled: the old ids must not touch them.
    std::vector<Scheduler::EventId> later;
    for (int i = 3; i < 8; ++i) later.push_back(s.at(200 + i, [&ran, i] { ran.push_back(i); }));
    s.cancel(first);
    s.cancel(second);
    s.cancel(0);
    EXPECT_EQ(s.pending_count(), 5u);
    s.cancel(later[2]);
    s.run_until(300);
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 4, 6, 7}));
    EXPECT_EQ(s.pending_count(), 0u);
}

TEST(Scheduler, NextDueIsTheFirstEventNotCancelled) {
    Scheduler s;
    std::vector<Scheduler::EventId> id;
    for (Picos t : {10, 20, 30, 40, 50, 60}) id.push_back(s.at(t, [] {}));
    s.cancel(id[1]);
    s.cancel(id[2]);
    EXPECT_EQ(s.next_due(), 10u);
    s.run_until(15);  // the next two were cancelled behind the one that ran
    EXPECT_EQ(s.next_due(), 40u);
    s.cancel(id[4]);
    s.cancel(id[3]);  // the head, with a cancelled one behind it
    EXPECT_EQ(s.next_due(), 60u);
    // A callback cancelling the event that follows it.
    const auto next = s.at(70, [] {});
    s.at(65, [&] { s.cancel(next); });
    s.at(80, [] {});
    s.run_until(66);
    EXPECT_EQ(s.next_due(), 80u);
    EXPECT_EQ(s.pending_count(), 1u);
}

TEST(Scheduler, ManyCancelledEventsKeepTheOrderOfTheRest) {
    // Most events cancelled long before their time: the rest still run by time, then posting
    // order, and ids of cancelled events never reach the events posted after them.
    Scheduler s;
    std::vector<int> ran;
    std::vector<Scheduler::EventId> ids;
    std::vector<std::pair<Picos, int>> expected;
    for (int i = 0; i < 300; ++i) {
        const Picos t = 100 + (i * 37) % 50;
        ids.push_back(s.at(t, [&ran, i] { ran.push_back(i); }));
        if (i % 7 == 0) expected.emplace_back(t, i);
    }
    for (int i = 0; i < 300; ++i)
        if (i % 7 != 0) s.cancel(ids[i]);
    EXPECT_EQ(s.pending_count(), expected.size());
    for (int i = 300; i < 310; ++i) {
        ids.push_back(s.at(120, [&ran, i] { ran.push_back(i); }));
        expected.emplace_back(120, i);
    }
    for (int i = 0; i < 300; ++i)
        if (i % 7 != 0) s.cancel(ids[i]);  // again: the slots may hold the new events now
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(s.next_due(), expected.front().first);
    s.run_until(200);
    std::vector<int> order;
    for (const auto& e : expected) order.push_back(e.second);
    EXPECT_EQ(ran, order);
}

TEST(Scheduler, SignalsOnlyAnEventEarlierThanTheNextOne) {
    Scheduler s;
    int signals = 0;
    s.set_on_earlier_event([&] { ++signals; });
    s.at(100, [] {});
    EXPECT_EQ(signals, 1);  // earlier than nothing at all
    s.at(200, [] {});
    EXPECT_EQ(signals, 1);
    const auto id = s.at(50, [] {});
    EXPECT_EQ(signals, 2);
    s.cancel(id);
    s.at(80, [] {});  // earlier than 100, the head once the cancelled one is gone
    EXPECT_EQ(signals, 3);
    EXPECT_EQ(s.next_due(), 80u);
}

}  // namespace
}  // namespace ksim::test
