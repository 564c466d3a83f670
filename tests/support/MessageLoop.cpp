#include "MessageLoop.h"

namespace juce::detail
{
    // JUCE's Linux message-queue step (juce_Messaging_linux.cpp); runDispatchLoopUntil needs
    // JUCE_MODAL_LOOPS_PERMITTED, which the plug-in build leaves off.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace gorveltest
{
    bool runMessageLoopUntil (const std::function<bool()>& predicate, int timeoutMs)
    {
        JUCE_ASSERT_MESSAGE_THREAD

        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        for (;;)
        {
            if (predicate())
                return true;

            if (juce::Time::getMillisecondCounterHiRes() >= deadline)
                return predicate();

            // Drain what is pending, then nap briefly so that a waiting test does not spin.
            int dispatched = 0;

            while (dispatched < 100 && juce::detail::dispatchNextMessageOnSystemQueue (true))
                ++dispatched;

            if (dispatched == 0)
                juce::Thread::sleep (1);
        }
    }

    void runMessageLoopFor (int milliseconds)
    {
        runMessageLoopUntil ([] { return false; }, milliseconds);
    }
}
