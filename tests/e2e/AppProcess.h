#pragma once

#include <JuceHeader.h>

#include <map>
#include <optional>
#include <sys/types.h>

namespace gorvele2e
{
    /** A program started by the test in a process group of its own, with this process's
        environment plus the given variables (an empty value removes a variable), its output
        going to a log file. What is still running of it is killed on destruction.
    */
    class AppProcess
    {
    public:
        AppProcess (const juce::File& program,
                    const std::map<juce::String, juce::String>& environment,
                    const juce::File& logFile);
        ~AppProcess();

        bool hasStarted() const noexcept     { return pid > 0; }
        pid_t getPid() const noexcept        { return pid; }

        /** The exit code when the program has ended within the time, else nothing;
            -1 when it ended through a signal. */
        std::optional<int> waitForExit (int timeoutMs);

        bool isRunning();

        /** True once no process of the program's group is left (the helper processes it
            started included), within the time. */
        bool waitForGroupToEnd (int timeoutMs);

    private:
        pid_t pid = -1;
        std::optional<int> exitCode;

        JUCE_DECLARE_NON_COPYABLE (AppProcess)
    };
}
