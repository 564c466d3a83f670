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

    /** This process's open file descriptors and what each refers to ("pipe:[123]", a path, ...). */
    std::map<int, std::string> openFileDescriptors();

    int threadCount();
    long residentKilobytes();

    struct ChildProcess
    {
        pid_t pid = 0;
        std::string name;
        char state = '?';          // as in /proc: 'R' running, 'S' sleeping, 'Z' exited but not reaped, ...
        double cpuSeconds = 0.0;   // user + system time of the process itself so far

        bool isZombie() const noexcept   { return state == 'Z'; }
    };

    /** Every process below this one (children, grandchildren, ...). */
    std::vector<ChildProcess> descendantProcesses();
}
