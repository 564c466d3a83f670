#pragma once

#include "MachineSpeed.h"
#include "MessageLoop.h"

#include <JuceHeader.h>

#include <memory>

namespace gorveltest
{
    /** Pumps messages until a timer started now with a little more than the window fix-up's
        delay (250 ms) has fired: by then a fix-up scheduled before this call has run, however
        slowly the machine dispatches timers.
    */
    inline void runPastAFixUpScheduledByNow()
    {
        auto fired = std::make_shared<bool> (false);
        juce::Timer::callAfterDelay (300, [fired] { *fired = true; });
        runMessageLoopUntil ([fired] { return *fired; }, hangGuardMs (30000));
    }
}
