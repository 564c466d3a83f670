/*
 * Reads the Linux /proc file system and getrusage to report on this process and the processes
 * below it. descendantProcesses takes one snapshot of every /proc/<pid>/stat, indexes it by parent
 * and walks it from this process's pid; the helper-process filters and hasEnded reuse the same
 * stat parsing. Nothing is cached between calls.
 */
#include "ProcessStats.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace gorvelhost
{
    namespace
    {
        double toSeconds (const timeval& t)
        {
            // For 1 s and 250000 microseconds the result is 1.25.
            return (double) t.tv_sec + (double) t.tv_usec / 1.0e6;
        }

        long statusField (const std::string& key)
        {
            std::ifstream status ("/proc/self/status");
            std::string line;

            // The key must start the line and be followed by a colon; stol skips the whitespace
            // and stops at the unit, so "VmRSS:   1234 kB" gives 1234. An absent key gives -1.
            while (std::getline (status, line))
                if (line.rfind (key + ":", 0) == 0)
                    return std::stol (line.substr (key.size() + 1));

            return -1;
        }

        struct ProcStat
        {
            pid_t pid = 0, parent = 0;
            std::string name;
            char state = '?';
            double cpuSeconds = 0.0;
        };

        /** Fields of /proc/<pid>/stat: the name is in parentheses and may hold spaces. */
        bool readStat (pid_t pid, ProcStat& result)
        {
            std::ifstream file ("/proc/" + std::to_string (pid) + "/stat");
            std::string text;

            if (! std::getline (file, text))
                return false;

            const auto open = text.find ('(');
            // rfind takes the last parenthesis, so a name that itself holds ")" stays whole.
            const auto close = text.rfind (')');

            if (open == std::string::npos || close == std::string::npos)
                return false;

            // Skips the ") " after the name; fields[0] is then the stat file's third field, so
            // field n sits at fields[n - 3].
            std::istringstream rest (text.substr (close + 2));
            std::string field;
            std::vector<std::string> fields;

            while (rest >> field)
                fields.push_back (field);

            // After the name: state(3) ppid(4) ... utime(14) stime(15), counted from 1.
            if (fields.size() < 13)
                return false;

            // utime and stime count clock ticks: at 100 ticks per second, 150 plus 50 ticks give
            // 2.0 seconds.
            const auto ticks = (double) sysconf (_SC_CLK_TCK);
            result.pid = pid;
            result.name = text.substr (open + 1, close - open - 1);
            result.state = fields[0].empty() ? '?' : fields[0][0];
            result.parent = (pid_t) std::stol (fields[1]);
            result.cpuSeconds = (std::stod (fields[11]) + std::stod (fields[12])) / ticks;
            return true;
        }

        /** /proc/<pid>/cmdline with its NUL separators as spaces. */
        std::string readCommandLine (pid_t pid)
        {
            std::ifstream file ("/proc/" + std::to_string (pid) + "/cmdline");
            std::string text ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());

            // Trailing NULs go first so no trailing space remains: "a" NUL "b" NUL becomes "a b".
            while (! text.empty() && text.back() == '\0')
                text.pop_back();

            std::replace (text.begin(), text.end(), '\0', ' ');
            return text;
        }
    }

    double processCpuSeconds()
    {
        rusage usage {};
        getrusage (RUSAGE_SELF, &usage);
        return toSeconds (usage.ru_utime) + toSeconds (usage.ru_stime);
    }

    std::map<int, std::string> openFileDescriptors (pid_t pid)
    {
        std::map<int, std::string> result;
        const auto folder = pid == 0 ? std::string ("/proc/self/fd") : "/proc/" + std::to_string (pid) + "/fd";

        if (auto* dir = opendir (folder.c_str()))
        {
            // The directory's own descriptor shows up in /proc/self/fd while it is read, so it is
            // left out for this process.
            const auto ownFd = dirfd (dir);

            while (const auto* entry = readdir (dir))
            {
                if (entry->d_name[0] == '.')
                    continue;

                const auto fd = std::atoi (entry->d_name);
                char target[512] {};
                // readlinkat adds no NUL, so the returned length bounds the copy; a failed read
                // gives -1 and the entry is skipped.
                const auto length = readlinkat (ownFd, entry->d_name, target, sizeof (target) - 1);

                if ((pid != 0 || fd != ownFd) && length > 0)
                    result[fd] = std::string (target, (size_t) length);
            }

            closedir (dir);
        }

        return result;
    }
    int threadCount()               { return (int) statusField ("Threads"); }
    long residentKilobytes()        { return statusField ("VmRSS"); }

    std::vector<ChildProcess> descendantProcesses()
    {
        // One pass over /proc, keyed by parent pid; a process whose stat cannot be read during the
        // pass is left out.
        std::multimap<pid_t, ProcStat> byParent;

        if (auto* dir = opendir ("/proc"))
        {
            while (const auto* entry = readdir (dir))
            {
                char* end = nullptr;
                const auto pid = (pid_t) std::strtol (entry->d_name, &end, 10);
                ProcStat stat;

                if (pid > 0 && *end == '\0' && readStat (pid, stat))
                    byParent.emplace (stat.parent, stat);
            }

            closedir (dir);
        }

        std::vector<ChildProcess> result;
        // A stack starting at this process: each child found is recorded and then searched for its
        // own children, so every descendant follows its parent in the result.
        std::vector<pid_t> parents { getpid() };

        while (! parents.empty())
        {
            const auto parent = parents.back();
            parents.pop_back();

            const auto range = byParent.equal_range (parent);
            for (auto it = range.first; it != range.second; ++it)
            {
                // The command line is read now, after the snapshot, so it can be empty for a
                // process that has gone meanwhile.
                result.push_back ({ it->second.pid, it->second.name, it->second.state, it->second.cpuSeconds,
                                    readCommandLine (it->second.pid) });
                parents.push_back (it->second.pid);
            }
        }

        return result;
    }

    std::vector<ChildProcess> webViewHelpers()
    {
        auto processes = descendantProcesses();
        processes.erase (std::remove_if (processes.begin(), processes.end(), [] (const ChildProcess& p)
                                         {
                                             // The spaces around the flag require other arguments
                                             // on both sides of it, as readCommandLine joins them;
                                             // zombies are dropped too.
                                             return p.isZombie() || p.commandLine.find (" --juce-gtkwebkitfork-child ") == std::string::npos;
                                         }),
                         processes.end());
        return processes;
    }

    std::vector<ChildProcess> webKitProcesses (const std::string& namePrefix)
    {
        auto processes = descendantProcesses();
        processes.erase (std::remove_if (processes.begin(), processes.end(), [&] (const ChildProcess& p)
                                         {
                                             return p.isZombie() || p.name.rfind (namePrefix, 0) != 0;
                                         }),
                         processes.end());
        return processes;
    }

    bool hasEnded (pid_t pid)
    {
        ProcStat stat;
        // A process whose stat can no longer be read counts as ended, as do zombies (Z) and dead
        // ones (X).
        return ! readStat (pid, stat) || stat.state == 'Z' || stat.state == 'X';
    }

    bool allHaveEnded (const std::vector<ChildProcess>& processes)
    {
        return std::all_of (processes.begin(), processes.end(), [] (const ChildProcess& p) { return hasEnded (p.pid); });
    }
}
