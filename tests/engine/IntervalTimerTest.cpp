// The interval timer's list: countdown, one-shot and repeating events, and
// callbacks that change the list during a tick.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine_harness/HarnessFixture.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/TimerEvent.h"

namespace enginetest {
namespace {

// Wraps one timer and the events it lists. Callbacks log into runs_, and the tick() helper clears
// that log first, so each result holds the names of a single tick in run order.
class IntervalTimerTest : public HarnessTest {
protected:
    // An event whose callback records its run and then does what the test says.
    struct Probe {
        IntervalTimerTest* test;
        std::string name;
        std::function<bool()> action;
        std::unique_ptr<TimerEvent> event;
    };

    TimerEvent* probe(const std::string& name, ULONG period, bool repeating, std::function<bool()> action = nullptr) {
        // The event keeps a raw pointer to its Probe as callback argument, so each Probe lives on
        // the heap: growth of probes_ moves the owning pointers and leaves the Probe addresses
        // valid.
        auto p = std::make_unique<Probe>();
        p->test = this;
        p->name = name;
        // The default answer true keeps a repeating event listed. A one-shot event leaves despite
        // it, as once3 does below.
        p->action = action ? std::move(action) : [] { return true; };
        p->event = std::make_unique<TimerEvent>(&IntervalTimerTest::run, p.get(), 0, period, repeating);
        probes_.push_back(std::move(p));
        return probes_.back()->event.get();
    }
    static bool run(void* argument, ULONG_PTR) {
        auto* p = static_cast<Probe*>(argument);
        // The name is logged before the action runs, so a run counts even when the action removes
        // its own event or adds others.
        p->test->runs_.push_back(p->name);
        return p->action();
    }
    std::vector<std::string> tick() {
        runs_.clear();
        timer_.tick();
        return runs_;
    }
    // Follows the next links from head only, so a wrong tail goes unnoticed here; tests that care
    // check tail themselves.
    std::vector<TimerEvent*> list() const {
        std::vector<TimerEvent*> events;
        for (TimerEvent* e = timer_.head; e != nullptr; e = e->next) events.push_back(e);
        return events;
    }
    using Names = std::vector<std::string>;

    IntervalTimer timer_{nullptr};
    std::vector<std::unique_ptr<Probe>> probes_;
    std::vector<std::string> runs_;
};

// Events due in the same tick run in list order, whatever their periods. every2 goes 2, 1, then
// runs and reloads to 2, so it runs in ticks 2 and 4 and stands at 1 after tick 5.
TEST_F(IntervalTimerTest, EventsRunWhenTheirPeriodHasCountedDown) {
    TimerEvent* every2 = probe("every2", 2, true);
    TimerEvent* once3 = probe("once3", 3, false);
    TimerEvent* every1 = probe("every1", 1, true);
    timer_.addEvent(every2);
    timer_.addEvent(once3);
    timer_.addEvent(every1);
    EXPECT_EQ(list(), (std::vector<TimerEvent*>{every2, once3, every1}));
    EXPECT_EQ(every2->dueCounter, 2);
    EXPECT_EQ(every2->visited, 1);

    EXPECT_EQ(tick(), (Names{"every1"}));
    EXPECT_EQ(tick(), (Names{"every2", "every1"}));
    EXPECT_EQ(tick(), (Names{"once3", "every1"}));
    EXPECT_EQ(list(), (std::vector<TimerEvent*>{every2, every1})) << "a one-shot event leaves the list";
    EXPECT_EQ(tick(), (Names{"every2", "every1"}));
    EXPECT_EQ(tick(), (Names{"every1"}));
    EXPECT_EQ(every2->dueCounter, 1);
}

TEST_F(IntervalTimerTest, ARepeatingEventThatDeclinesLeavesTheList) {
    int runs = 0;
    // The first run answers true (1 < 2) and stays; the second answers false, which takes even a
    // repeating event off the list.
    TimerEvent* event = probe("twice", 1, true, [&runs] { return ++runs < 2; });
    timer_.addEvent(event);
    tick();
    EXPECT_TRUE(timer_.contains(event));
    tick();
    EXPECT_FALSE(timer_.contains(event));
    EXPECT_TRUE(tick().empty());
    EXPECT_EQ(timer_.head, nullptr);
    EXPECT_EQ(timer_.tail, nullptr);
}

TEST_F(IntervalTimerTest, AnEventThatRemovesItselfIsNotTouchedAgainInThatTick) {
    TimerEvent* self = nullptr;
    // self is captured by reference because probe() returns the pointer only after this lambda has
    // been built.
    self = probe("self", 1, true, [this, &self] {
        timer_.removeEvent(self);
        return true;  // would keep it - but it is gone
    });
    TimerEvent* after = probe("after", 1, true);
    timer_.addEvent(self);
    timer_.addEvent(after);
    EXPECT_EQ(tick(), (Names{"self", "after"}));
    EXPECT_EQ(list(), (std::vector<TimerEvent*>{after}));
    EXPECT_EQ(self->dueCounter, 1) << "the keep answer only resets the count";
    EXPECT_EQ(tick(), (Names{"after"}));
    // No such trace means the timer did not try to remove the event a second time after the
    // callback had done so.
    EXPECT_EQ(findTrace("attempting to remove an event that is not there"), nullptr);
}

// The new event lands behind other, where the running walk could still reach it. With a period of
// 1 it would run at once if this tick counted it down, so its count must still be 1 afterwards.
TEST_F(IntervalTimerTest, AnEventAddedDuringATickFirstCountsDownInTheNext) {
    TimerEvent* added = probe("added", 1, true);
    TimerEvent* adder = probe("adder", 1, false, [this, added] {
        timer_.addEvent(added);
        return false;
    });
    TimerEvent* other = probe("other", 1, true);
    timer_.addEvent(adder);
    timer_.addEvent(other);
    EXPECT_EQ(tick(), (Names{"adder", "other"}));
    EXPECT_EQ(list(), (std::vector<TimerEvent*>{other, added}));
    EXPECT_EQ(added->dueCounter, 1);
    EXPECT_EQ(tick(), (Names{"other", "added"}));
}

// The callback adds the event and then answers false, and the add must survive that answer. Each
// add starts a full period of 2, giving runs at ticks 2, 4 and 6; the third run adds nothing, so
// ticks 7 and 8 stay silent.
TEST_F(IntervalTimerTest, AOneShotEventMayPutItselfBack) {
    TimerEvent* again = nullptr;
    int runs = 0;
    again = probe("again", 2, false, [this, &again, &runs] {
        if (++runs < 3) timer_.addEvent(again);
        return false;
    });
    timer_.addEvent(again);
    Names all;
    for (int i = 0; i < 8; ++i) {
        for (const std::string& n : tick()) all.push_back(n + "@" + std::to_string(i + 1));
    }
    EXPECT_EQ(all, (Names{"again@2", "again@4", "again@6"}));
    EXPECT_FALSE(timer_.contains(again));
}

// The victim is due in this very tick but sits behind the killer. Its removal must cancel that run
// and still let the walk go on to tail.
TEST_F(IntervalTimerTest, ACallbackThatRemovesALaterEventStopsIt) {
    TimerEvent* victim = probe("victim", 1, true);
    TimerEvent* killer = probe("killer", 1, true, [this, victim] {
        timer_.removeEvent(victim);
        return true;
    });
    TimerEvent* tail = probe("tail", 1, true);
    timer_.addEvent(killer);
    timer_.addEvent(victim);
    timer_.addEvent(tail);
    EXPECT_EQ(tick(), (Names{"killer", "tail"}));
    EXPECT_EQ(list(), (std::vector<TimerEvent*>{killer, tail}));
}

// The count goes from 3 to 2, the second add leaves it there, and two more ticks bring the run. A
// reset to 3 would delay it by one tick.
TEST_F(IntervalTimerTest, AddingTwiceKeepsTheCountdown) {
    TimerEvent* event = probe("e", 3, true);
    timer_.addEvent(event);
    tick();
    EXPECT_EQ(event->dueCounter, 2);
    timer_.addEvent(event);
    EXPECT_EQ(event->dueCounter, 2) << "not reset to the period";
    EXPECT_EQ(list().size(), 1u);
    const TraceLine* line =
        findTrace("IntervalTimer::addEvent: IntervalTimer::removeEvent attempting to add an event that is already there");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, 4u);
    EXPECT_EQ(tick().size(), 0u);
    EXPECT_EQ(tick(), (Names{"e"}));
}

TEST_F(IntervalTimerTest, RemovingAnAbsentEventOnlyTraces) {
    TimerEvent* a = probe("a", 1, true);
    TimerEvent* b = probe("b", 1, true);
    timer_.addEvent(a);
    timer_.removeEvent(b);
    EXPECT_NE(findTrace("IntervalTimer::removeEvent: IntervalTimer::removeEvent attempting to remove an event that is "
                        "not there"),
              nullptr);
    EXPECT_EQ(list(), (std::vector<TimerEvent*>{a}));
    // Removing the only entry must leave a list that can be filled again, which the next two adds
    // rely on.
    timer_.removeEvent(a);
    EXPECT_TRUE(list().empty());
    timer_.addEvent(b);
    timer_.addEvent(a);
    // Here the last of two entries goes, so tail has to step back to b; a stale tail would make a
    // later add link behind a removed event.
    timer_.removeEvent(a);
    EXPECT_EQ(timer_.tail, b);
    EXPECT_EQ(list(), (std::vector<TimerEvent*>{b}));
}

TEST_F(IntervalTimerTest, ANegativeCountIsDueAtOnce) {
    TimerEvent* event = probe("late", 5, true);
    timer_.addEvent(event);
    // A check for a count of exactly zero would miss this event. It must run in the next tick and
    // then reload its full period of 5.
    event->dueCounter = -3;
    EXPECT_EQ(tick(), (Names{"late"}));
    EXPECT_EQ(event->dueCounter, 5);
}

TEST_F(IntervalTimerTest, AnEmptyListTicksQuietly) {
    EXPECT_TRUE(tick().empty());
    EXPECT_TRUE(traceLines().empty());
}

TEST_F(IntervalTimerTest, TheTickEventForwardsToTheTimer) {
    TimerEvent* event = probe("e", 1, true);
    timer_.addEvent(event);
    EXPECT_EQ(timer_.tickEvent.event.argument1, &timer_);
    // Calls the callback directly with its stored arguments, the way a queue would run it. This
    // bypasses the tick() helper, so runs_ is not cleared first and is empty only because each
    // test gets a new fixture.
    timer_.tickEvent.event.callback(timer_.tickEvent.event.argument1, timer_.tickEvent.event.argument2);
    EXPECT_EQ(runs_, (Names{"e"}));
}

}  // namespace
}  // namespace enginetest
