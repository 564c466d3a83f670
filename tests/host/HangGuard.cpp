/*
 * A watcher thread waits up to timeoutMs for the destructor to set done and notify. On timeout it
 * reports the step, SIGKILLs each descendant process and exits.
 */
#include "HangGuard.h"
#include "ProcessStats.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>

namespace gorvelhost
{
    HangGuard::HangGuard (std::string step, int timeoutMs)
        : watcher ([this, step = std::move (step), timeoutMs]
          {
              std::unique_lock<std::mutex> lock (mutex);

              if (finished.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return done; }))
                  return;

              std::cerr << "HANG: " << step << " did not return within " << timeoutMs << " ms" << std::endl;

              for (const auto& process : descendantProcesses())
                  ::kill (process.pid, SIGKILL);

              // _Exit skips destructors, so the hung thread's guard is never waited on.
              std::_Exit (1);
          })
    {
    }

    HangGuard::~HangGuard()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            done = true;
        }

        finished.notify_one();
        watcher.join();
    }
}
