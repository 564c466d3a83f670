#pragma once

// How far the heaviest tests stretch their loads and their hang guards for the machine they run
// on: sanitizer builds run the code several times slower, and a machine with few cores shares
// them out between the test, JUCE's threads and the web views' processes.

#include <sched.h>

#ifndef GORVEL_SANITIZER_BUILD
 #define GORVEL_SANITIZER_BUILD 0
#endif

namespace gorveltest
{
    constexpr bool sanitizerBuild = GORVEL_SANITIZER_BUILD != 0;

    /** The full figure in the release build, the smaller one in a sanitizer build. */
    template <typename Value>
    constexpr Value releaseOrSanitizerFigure (Value release, Value sanitizer)
    {
        return sanitizerBuild ? sanitizer : release;
    }

    /** The cores this process may run on (taskset and cgroup sets included). */
    inline int usableCores()
    {
        cpu_set_t set;
        CPU_ZERO (&set);
        return sched_getaffinity (0, sizeof (set), &set) == 0 ? CPU_COUNT (&set) : 1;
    }

    /** A wait that only guards against a hang, never one whose length a test checks: 4 times
        longer in a sanitizer build, and twice more on fewer than 4 cores. */
    inline int hangGuardMs (int ms)
    {
        return ms * (sanitizerBuild ? 4 : 1) * (usableCores() < 4 ? 2 : 1);
    }
}
