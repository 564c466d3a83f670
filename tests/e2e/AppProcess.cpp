/*
 * Starts a program with posix_spawn as the leader of a new process group, with stdin from
 * /dev/null, stdout and stderr appended to a log file, and this process's environment with the
 * given variables replaced or, for an empty value, removed. waitForExit polls waitpid without
 * blocking and keeps the status in exitCode once the leader is reaped; isRunning and
 * waitForGroupToEnd build on it with a zero time-out. The destructor signals the whole group,
 * SIGTERM first and then SIGKILL, and reaps the leader. When spawning fails, pid stays -1 and
 * every wait returns at once.
 */
#include "AppProcess.h"

#include "MachineSpeed.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace gorvele2e
{
AppProcess::AppProcess (const juce::File& program,
                        const std::map<juce::String, juce::String>& environment,
                        const juce::File& logFile)
{
    std::vector<std::string> variables;

    // Keeps each inherited "NAME=value" entry whose name the caller does not list. A listed name
    // with an empty value is therefore dropped altogether, so { "LD_PRELOAD", "" } removes it.
    for (auto** variable = environ; *variable != nullptr; ++variable)
    {
        const juce::String text (*variable);

        if (environment.count (text.upToFirstOccurrenceOf ("=", false, false)) == 0)
            variables.emplace_back (*variable);
    }

    for (const auto& [name, value] : environment)
        if (value.isNotEmpty())
            variables.push_back ((name + "=" + value).toStdString());

    // envp points into the strings of variables, so variables must outlive the posix_spawn call;
    // the trailing nullptr ends the array.
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back (variable.data());
    envp.push_back (nullptr);

    auto path = program.getFullPathName().toStdString();
    char* argv[] { path.data(), nullptr };

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, logFile.getFullPathName().toRawUTF8(),
                                      O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The dup2 runs after the open above, so stderr shares the log descriptor and both streams
    // append to one file.
    posix_spawn_file_actions_adddup2 (&actions, STDOUT_FILENO, STDERR_FILENO);

    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    // Group 0 with SETPGROUP makes the child lead a new group whose id equals its pid, which kill
    // (-pid, ...) then addresses.
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup (&attributes, 0);

    // On failure pid is set to -1, so hasStarted is false and the waits return at once.
    if (::posix_spawn (&pid, path.c_str(), &actions, &attributes, argv, envp.data()) != 0)
        pid = -1;

    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);
}

AppProcess::~AppProcess()
{
    if (pid <= 0)
        return;

    // The program's group: the program and the helper processes it started (the web view's).
    if (isRunning())
    {
        ::kill (-pid, SIGTERM);

        // After SIGTERM the leader gets 3 s, stretched by hangGuardMs, to exit before the whole
        // group is killed.
        if (! waitForExit (gorveltest::hangGuardMs (3000)).has_value())
            ::kill (-pid, SIGKILL);

        // Reaps the leader so that it does not stay a zombie.
        waitForExit (gorveltest::hangGuardMs (5000));
    }

    ::kill (-pid, SIGKILL);
}

std::optional<int> AppProcess::waitForExit (int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    // exitCode is cached because waitpid reports a reaped child only once; later calls return the
    // stored value.
    while (! exitCode.has_value() && pid > 0)
    {
        int status = 0;
        const auto result = ::waitpid (pid, &status, WNOHANG);

        // A process ended by a signal is stored as -1.
        if (result == pid)
            exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        else if (result < 0 || juce::Time::getMillisecondCounter() >= deadline)
            break;
        else
            juce::Thread::sleep (20);
    }

    return exitCode;
}

bool AppProcess::waitForGroupToEnd (int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        // Reaps the leader first, because an unreaped zombie leader still counts as a member of
        // the group.
        waitForExit (0);

        // Signal 0 only checks whether any process of the group exists; ESRCH means none is left.
        if (pid <= 0 || (::kill (-pid, 0) != 0 && errno == ESRCH))
            return true;

        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;

        juce::Thread::sleep (20);
    }
}

bool AppProcess::isRunning()
{
    // A zero time-out gives a single non-blocking waitpid check.
    return pid > 0 && ! waitForExit (0).has_value();
}
}
