#pragma once

// A step that may hang for ever (a close that waits on a dead process) fails the test run at
// once instead of at CTest's time limit, and leaves no process of the run behind.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace gorvelhost
{
    /** From construction to destruction, a step runs. When it has not returned after timeoutMs,
        the guard prints what hung, kills every process below this one and ends this process
        with exit code 1. */
    class HangGuard
    {
    public:
        HangGuard (std::string step, int timeoutMs);
        ~HangGuard();

    private:
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;   // guarded by mutex; set by the guarded (test) thread, read by the guard's
        std::thread watcher;

        HangGuard (const HangGuard&) = delete;
        HangGuard& operator= (const HangGuard&) = delete;
    };
}
