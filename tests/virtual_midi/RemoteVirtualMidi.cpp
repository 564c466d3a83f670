/*
 * Client side of the control socket: connect opens a Unix stream connection to a process that
 * serves it. Each public method turns its arguments into one request line, sends it and parses the
 * reply. All traffic goes through request, which holds the mutex across a whole write-then-read,
 * so replies stay matched to requests when threads share one object. requestInt and
 * requestMessages parse a single number or a list of encoded messages on top of request. Every
 * failure reaches the caller as std::runtime_error.
 */
#include "RemoteVirtualMidi.h"
#include "ControlProtocol.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace virtualmidi
{
std::unique_ptr<RemoteVirtualMidi> RemoteVirtualMidi::connect (const std::string& socketPath, int timeoutMs)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;

    // Too long a path cannot be stored with its NUL, so connect gives up at once instead of
    // retrying.
    if (socketPath.empty() || socketPath.size() >= sizeof (address.sun_path))
        return {};

    std::memcpy (address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    for (;;)
    {
        // A fresh socket is made for each attempt, and the one from a failed attempt is closed
        // before the next.
        const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

        if (fd < 0)
            return {};

        if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0)
            return std::unique_ptr<RemoteVirtualMidi> (new RemoteVirtualMidi (fd));

        ::close (fd);

        // The deadline is checked only after an attempt, so at least one connect is always tried
        // even with a zero timeout.
        if (std::chrono::steady_clock::now() > deadline)
            return {};

        // Sleeping 10 ms between attempts keeps the retry loop from spinning while the server
        // process is still starting.
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}

RemoteVirtualMidi::RemoteVirtualMidi (int socketFd) : fd (socketFd) {}

RemoteVirtualMidi::~RemoteVirtualMidi()
{
    ::close (fd);
}

std::vector<std::string> RemoteVirtualMidi::request (const std::vector<std::string>& fields)
{
    // Without the lock, two threads could interleave writes or take each other's replies, and
    // pending would be shared unguarded.
    const std::scoped_lock lock (mutex);
    std::string line;

    // A send failure and a closed connection both throw; readLine blocks with no timeout of its
    // own until the server answers.
    if (! protocol::writeLine (fd, protocol::joinFields (fields)) || ! protocol::readLine (fd, pending, line))
        throw std::runtime_error ("virtual MIDI control connection lost");

    auto reply = protocol::splitFields (line);

    // The server's reason (field 1 of an error reply) becomes the message, or the whole line when
    // there is no second field.
    if (reply[0] != "ok")
        throw std::runtime_error ("virtual MIDI control: " + (reply.size() > 1 ? reply[1] : line));

    // Dropping "ok" leaves callers only the values, so a bare "ok" gives an empty vector.
    reply.erase (reply.begin());
    return reply;
}

int RemoteVirtualMidi::requestInt (const std::vector<std::string>& fields)
{
    const auto reply = request (fields);
    long long value = 0;

    // Anything but exactly one integer field throws; the value is then cast to int.
    if (reply.size() != 1 || ! protocol::parseInt (reply[0], value))
        throw std::runtime_error ("virtual MIDI control: expected a number");

    return (int) value;
}

std::vector<ReceivedMessage> RemoteVirtualMidi::requestMessages (const std::vector<std::string>& fields)
{
    std::vector<ReceivedMessage> messages;

    // Every field after "ok" must decode, or the whole request throws and no partial list is
    // returned.
    for (const auto& field : request (fields))
    {
        ReceivedMessage message;

        if (! protocol::decodeMessage (field, message))
            throw std::runtime_error ("virtual MIDI control: bad message " + field);

        messages.push_back (std::move (message));
    }

    return messages;
}

void RemoteVirtualMidi::reset()                                   { request ({ "reset" }); }
int RemoteVirtualMidi::addOutputDevice (const std::string& name)  { return requestInt ({ "add-output", name }); }
int RemoteVirtualMidi::addInputDevice (const std::string& name)   { return requestInt ({ "add-input", name }); }
void RemoteVirtualMidi::removeDevice (int handle)                 { request ({ "remove", std::to_string (handle) }); }
void RemoteVirtualMidi::restoreDevice (int handle)                { request ({ "restore", std::to_string (handle) }); }
void RemoteVirtualMidi::renameDevice (int handle, const std::string& newName) { request ({ "rename", std::to_string (handle), newName }); }
void RemoteVirtualMidi::setFailOpen (const std::string& name, bool shouldFail) { request ({ "fail-open", name, shouldFail ? "1" : "0" }); }
int RemoteVirtualMidi::connectionCount (int handle)               { return requestInt ({ "connections", std::to_string (handle) }); }
int RemoteVirtualMidi::totalOpens (int handle)                    { return requestInt ({ "opens", std::to_string (handle) }); }
std::vector<ReceivedMessage> RemoteVirtualMidi::messagesAt (int handle)     { return requestMessages ({ "messages", std::to_string (handle) }); }
std::vector<ReceivedMessage> RemoteVirtualMidi::takeMessagesAt (int handle) { return requestMessages ({ "take", std::to_string (handle) }); }

std::string RemoteVirtualMidi::identifierOf (int handle)
{
    const auto reply = request ({ "identifier", std::to_string (handle) });
    // A reply with no value gives an empty identifier rather than throwing.
    return reply.empty() ? std::string() : reply[0];
}

bool RemoteVirtualMidi::waitForMessages (int handle, size_t count, int timeoutMs)
{
    // timeoutMs goes to the server, which does the waiting; the reply "1" means the count was
    // reached in time.
    return requestInt ({ "wait", std::to_string (handle), std::to_string (count), std::to_string (timeoutMs) }) == 1;
}

void RemoteVirtualMidi::inject (int handle, const std::vector<uint8_t>& bytes)
{
    // Bytes travel as hex; the server decodes them and rejects bad hex with an error reply, which
    // request turns into an exception.
    request ({ "inject", std::to_string (handle), protocol::toHex (bytes) });
}
}
