// The preloadable form of the virtual MIDI system, steered over its control socket: a plain
// libasound program (VirtualMidiProbe) runs with the library preloaded while the test adds
// devices, injects bytes and reads what arrived through RemoteVirtualMidi.

#include "ControlProtocol.h"
#include "MachineSpeed.h"
#include "RemoteVirtualMidi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The POSIX process environment, copied into the probe's environment below.
extern char** environ;

namespace
{
using Bytes = std::vector<uint8_t>;

/** The probe program, run with the virtual MIDI library preloaded; killed if still running. */
class Probe
{
public:
    // If either pipe cannot be made, pid stays -1 and isRunning reports false.
    Probe (const std::vector<std::string>& arguments, const std::string& socketPath)
    {
        int output[2], input[2];

        if (::pipe2 (output, O_CLOEXEC) != 0 || ::pipe2 (input, O_CLOEXEC) != 0)
            return;

        // LD_PRELOAD is set to the library alone and any inherited LD_PRELOAD is dropped, so only
        // this library is preloaded; all other variables are passed on.
        std::vector<std::string> environment { std::string ("LD_PRELOAD=") + VIRTUAL_MIDI_PRELOAD_LIBRARY,
                                               "VIRTUAL_MIDI_SOCKET=" + socketPath };

        for (auto** variable = environ; *variable != nullptr; ++variable)
            if (std::string (*variable).rfind ("LD_PRELOAD=", 0) != 0)
                environment.emplace_back (*variable);

        std::vector<std::string> argv { VIRTUAL_MIDI_PROBE };
        argv.insert (argv.end(), arguments.begin(), arguments.end());

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        // The probe's stdout feeds outputFd for nextLine, and its stdin comes from inputFd, whose
        // closing finish uses as the signal to end.
        posix_spawn_file_actions_adddup2 (&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2 (&actions, input[0], STDIN_FILENO);

        // The pointer vectors are temporaries, but they and the strings they point into stay alive
        // until posix_spawn returns, which is all it needs.
        const auto spawned = ::posix_spawn (&pid, VIRTUAL_MIDI_PROBE, &actions, nullptr,
                                            pointersTo (argv).data(), pointersTo (environment).data());
        posix_spawn_file_actions_destroy (&actions);
        ::close (output[1]);
        ::close (input[0]);
        outputFd = output[0];
        inputFd = input[1];

        // posix_spawn reports failure by its return value; pid is reset so the destructor does not
        // try to kill anything.
        if (spawned != 0)
            pid = -1;
    }

    // A probe still running (finish not called or a test aborted early) is killed and reaped, so
    // no child outlives the test.
    ~Probe()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }

        closeFd (outputFd);
        closeFd (inputFd);
    }

    bool isRunning() const   { return pid > 0; }

    /** Next line the probe printed, or "<timeout>" / "<eof>". */
    std::string nextLine (int timeoutMs = gorveltest::hangGuardMs (5000))
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

        for (;;)
        {
            if (const auto newline = pending.find ('\n'); newline != std::string::npos)
            {
                auto line = pending.substr (0, newline);
                pending.erase (0, newline + 1);
                return line;
            }

            const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
            pollfd descriptor { outputFd, POLLIN, 0 };

            // Both the deadline passing and a poll error end the wait as "<timeout>".
            if (remaining <= 0 || ::poll (&descriptor, 1, (int) remaining) <= 0)
                return "<timeout>";

            char buffer[256];
            const auto numRead = ::read (outputFd, buffer, sizeof (buffer));

            // A zero read means the probe closed its stdout, normally by exiting.
            if (numRead <= 0)
                return "<eof>";

            pending.append (buffer, (size_t) numRead);
        }
    }

    /** Lets the probe finish (it waits for its input to close) and returns its exit code. */
    int finish()
    {
        // Closing stdin first is what lets the probe finish; waiting before that would block for
        // ever.
        closeFd (inputFd);
        int status = 0;

        if (pid <= 0 || ::waitpid (pid, &status, 0) != pid)
            return -1;

        // The child is reaped, so the destructor must not kill or wait for it again.
        pid = -1;
        // A probe killed by a signal also counts as -1, the same as a spawn failure.
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }

private:
    // Takes the strings by non-const reference because data() then yields the char* that
    // posix_spawn wants; the list ends with the null pointer it requires.
    static std::vector<char*> pointersTo (std::vector<std::string>& strings)
    {
        std::vector<char*> pointers;

        for (auto& s : strings)
            pointers.push_back (s.data());

        pointers.push_back (nullptr);
        return pointers;
    }

    // The descriptor is set to -1 after closing, so calling this twice, as finish and the
    // destructor may, closes it only once.
    static void closeFd (int& fd)
    {
        if (fd >= 0)
            ::close (fd);

        fd = -1;
    }

    pid_t pid = -1;
    int outputFd = -1, inputFd = -1;
    std::string pending;
};

// The process id plus a counter keeps the paths apart, both across test processes running at once
// and across tests in one process, for example "/tmp/virtual-midi-test-1234-1.sock".
std::string freshSocketPath()
{
    static std::atomic<int> counter { 0 };
    return "/tmp/virtual-midi-test-" + std::to_string (::getpid()) + "-" + std::to_string (++counter) + ".sock";
}

std::vector<Bytes> bytesOf (const std::vector<virtualmidi::ReceivedMessage>& messages)
{
    std::vector<Bytes> result;

    for (const auto& message : messages)
        result.push_back (message.bytes);

    return result;
}

//==============================================================================
TEST (VirtualMidiControlProtocol, FieldsBytesAndMessagesSurviveTheWire)
{
    using namespace virtualmidi::protocol;

    // Covers each escaped character and an empty last field, which splitFields must keep.
    const std::vector<std::string> fields { "rename", "7", "Tab\tNew\nline \\ back", "" };
    EXPECT_EQ (splitFields (joinFields (fields)), fields);

    const Bytes bytes { 0x00, 0x7f, 0x80, 0xf0, 0xff };
    Bytes decoded;
    EXPECT_TRUE (fromHex (toHex (bytes), decoded));
    EXPECT_EQ (decoded, bytes);
    // Odd length and non-hex digits are both rejected.
    EXPECT_FALSE (fromHex ("f", decoded));
    EXPECT_FALSE (fromHex ("zz", decoded));

    const virtualmidi::ReceivedMessage message { { 0x90, 0x3c, 0x64 }, 123456.789 };
    virtualmidi::ReceivedMessage roundTripped;
    EXPECT_TRUE (decodeMessage (encodeMessage (message), roundTripped));
    EXPECT_EQ (roundTripped.bytes, message.bytes);
    // The arrival time round-trips through 123456789 whole microseconds; EXPECT_DOUBLE_EQ allows
    // the small rounding from multiplying by 0.001.
    EXPECT_DOUBLE_EQ (roundTripped.arrivalMs, message.arrivalMs);
}

TEST (PreloadedVirtualMidi, AnAlsaProgramSendsToADeviceAddedOverTheSocket)
{
    const auto socketPath = freshSocketPath();
    // The probe starts first, and its preloaded library creates the socket; the device is added
    // over the socket afterwards.
    Probe probe ({ "send", "Remote Synth", "903c64" }, socketPath);
    ASSERT_TRUE (probe.isRunning());

    // connect retries until the probe's library has bound the socket, or returns null when time
    // runs out.
    const auto remote = virtualmidi::RemoteVirtualMidi::connect (socketPath);
    ASSERT_NE (remote, nullptr);
    const auto synth = remote->addOutputDevice ("Remote Synth");

    // The probe's first line must name the device by the identifier the server reports for it.
    EXPECT_EQ (probe.nextLine(), "found " + remote->identifierOf (synth));
    ASSERT_TRUE (remote->waitForMessages (synth, 1));
    EXPECT_EQ (bytesOf (remote->takeMessagesAt (synth)), (std::vector<Bytes> { { 0x90, 0x3c, 0x64 } }));
    EXPECT_EQ (remote->connectionCount (synth), 1);
    EXPECT_EQ (remote->totalOpens (synth), 1);
    EXPECT_EQ (probe.finish(), 0);
    ::unlink (socketPath.c_str());
}

TEST (PreloadedVirtualMidi, AnAlsaProgramReceivesBytesInjectedOverTheSocket)
{
    const auto socketPath = freshSocketPath();
    Probe probe ({ "receive", "Remote Keys", "2" }, socketPath);
    ASSERT_TRUE (probe.isRunning());

    const auto remote = virtualmidi::RemoteVirtualMidi::connect (socketPath);
    ASSERT_NE (remote, nullptr);
    const auto keys = remote->addInputDevice ("Remote Keys");

    EXPECT_EQ (probe.nextLine(), "found " + remote->identifierOf (keys));
    // Waiting for "ready" before injecting makes sure the probe's connection exists, which
    // connectionCount then confirms.
    ASSERT_EQ (probe.nextLine(), "ready");
    EXPECT_EQ (remote->connectionCount (keys), 1);

    // Six bytes in one injection are expected to come out as two separate lines, one per MIDI
    // message.
    remote->inject (keys, { 0x90, 0x3c, 0x64, 0xb0, 0x07, 0x10 });
    EXPECT_EQ (probe.nextLine(), "903c64");
    EXPECT_EQ (probe.nextLine(), "b00710");
    EXPECT_EQ (probe.finish(), 0);
    ::unlink (socketPath.c_str());
}
}
