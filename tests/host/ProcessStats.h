#pragma once

// What the host process uses, read from the kernel: CPU time, open files, threads, memory and
// the processes it started (the web view's helper and WebKit's processes under it).

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace gorvelhost
{
    /** CPU time (user + system) that this process has used so far, in seconds. */
    double processCpuSeconds();

    /** The open file descriptors of this process (pid 0) or of another one of the same user, and
        what each refers to ("pipe:[123]", "socket:[456]", a path, ...). */
    std::map<int, std::string> openFileDescriptors (pid_t pid = 0);

    int threadCount();
    long residentKilobytes();

    struct ChildProcess
    {
        pid_t pid = 0;
        std::string name;
        char state = '?';          // as in /proc: 'R' running, 'S' sleeping, 'Z' exited but not reaped, ...
        double cpuSeconds = 0.0;   // user + system time of the process itself so far
        std::string commandLine;   // the arguments, separated by spaces (empty for a zombie)

        bool isZombie() const noexcept   { return state == 'Z'; }
    };

    /** Every process below this one (children, grandchildren, ...). */
    std::vector<ChildProcess> descendantProcesses();

    /** The running processes below this one that are JUCE web view helpers (started with
        "--juce-gtkwebkitfork-child": an application's own executable, or JUCE's plug-in helper). */
    std::vector<ChildProcess> webViewHelpers();

    /** The running processes below this one that are WebKit's own (its network and web
        processes, under a helper); with a name prefix, those whose names start with it. */
    std::vector<ChildProcess> webKitProcesses (const std::string& namePrefix = "WebKit");

    /** True when the process has ended: it is gone, or it exited and awaits its parent's wait. */
    bool hasEnded (pid_t);

    /** True when every one of the processes has ended. */
    bool allHaveEnded (const std::vector<ChildProcess>&);
}
