// JUCE's timers: a timer started while the message thread was held up still waits its whole
// interval. The timer thread posts its callback message and waits for the message thread; a
// timer started meanwhile must not be charged the time that passed before it was started (the
// editor's window fix-up, started while the window is being built, came up to that much early).

#include <JuceHeader.h>

#include "MachineSpeed.h"
#include "MessageLoop.h"

#include <gtest/gtest.h>

namespace
{
    double nowMs()   { return juce::Time::getMillisecondCounterHiRes(); }

    struct Ticker final : public juce::Timer
    {
        void timerCallback() override {}
    };

    struct OneShot final : public juce::Timer
    {
        void timerCallback() override
        {
            stopTimer();
            firedAt = nowMs();
        }

        double firedAt = 0;
    };
}

TEST (JuceTimer, ATimerStartedAfterTheMessageThreadWasBusyWaitsItsWholeInterval)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    // A running timer keeps the timer thread posting its callback message and waiting for it.
    Ticker ticker;
    ticker.startTimer (5);
    gorveltest::runMessageLoopFor (50);

    constexpr int intervalMs = 250;

    for (const auto busyMs : { 0, 50, 150, 250, 400, 1000 })
    {
        for (const auto restarted : { false, true })
        {
            SCOPED_TRACE (juce::String (busyMs) + " ms busy, " + (restarted ? "restarted timer" : "new timer"));

            OneShot oneShot;

            if (restarted)
            {
                oneShot.startTimer (10 * intervalMs);
                gorveltest::runMessageLoopFor (20);
            }

            // The message thread is held up, as when an editor is being put in its window.
            juce::Thread::sleep (busyMs);

            const auto startedAt = nowMs();
            oneShot.startTimer (intervalMs);
            ASSERT_TRUE (gorveltest::runMessageLoopUntil ([&] { return oneShot.firedAt > 0; }, gorveltest::hangGuardMs (10000)));

            // Millisecond ticks: the start may fall just before the tick that the countdown counts from.
            EXPECT_GE (oneShot.firedAt - startedAt, intervalMs - 1.0);
        }
    }
}

TEST (JuceTimer, CallAfterDelayStartedAfterTheMessageThreadWasBusyWaitsTheWholeDelay)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    Ticker ticker;
    ticker.startTimer (5);
    gorveltest::runMessageLoopFor (50);

    juce::Thread::sleep (200);

    const auto startedAt = nowMs();
    double calledAt = 0;
    juce::Timer::callAfterDelay (250, [&] { calledAt = nowMs(); });
    ASSERT_TRUE (gorveltest::runMessageLoopUntil ([&] { return calledAt > 0; }, gorveltest::hangGuardMs (10000)));

    EXPECT_GE (calledAt - startedAt, 249.0);
}
