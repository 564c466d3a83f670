#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace gorveltest
{
    /** Dispatches JUCE messages on the calling thread (the message thread) until the predicate
        returns true or timeoutMs has passed. Returns the predicate's last result.
    */
    bool runMessageLoopUntil (const std::function<bool()>& predicate, int timeoutMs);

    /** Dispatches JUCE messages on the calling thread for the given time. */
    void runMessageLoopFor (int milliseconds);
}
