/*
 * Turns request lines into calls on this process's virtual MIDI functions and turns their results
 * into reply lines. serveForever binds a listening Unix socket and hands it to a detached thread
 * that accepts connections. Each connection then gets its own detached thread, which reads a line,
 * answers it with answer and writes the reply. That loop ends when the peer closes or a write
 * fails. Requests from several connections therefore reach the VirtualMidi functions from several
 * threads at once.
 */
#include "ControlServer.h"
#include "ControlProtocol.h"
#include "VirtualMidi.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace virtualmidi::control
{
namespace
{
    using Fields = std::vector<std::string>;

    // The reply is "ok" followed by the values as further fields; ok ({ "3" }) gives "ok", a tab,
    // then "3".
    std::string ok (const Fields& values = {})
    {
        Fields fields { "ok" };
        fields.insert (fields.end(), values.begin(), values.end());
        return protocol::joinFields (fields);
    }

    std::string error (const std::string& why)
    {
        return protocol::joinFields ({ "error", why });
    }

    // One field per message, so an empty record answers with a bare "ok".
    std::string messagesReply (const std::vector<ReceivedMessage>& messages)
    {
        Fields fields;

        for (const auto& message : messages)
            fields.push_back (protocol::encodeMessage (message));

        return ok (fields);
    }

    // False when the field is absent or not a whole integer, so a missing handle and a bad one are
    // treated alike.
    bool intArgument (const Fields& request, size_t index, long long& value)
    {
        return index < request.size() && protocol::parseInt (request[index], value);
    }

    // pending belongs to this connection alone, so bytes read past one request line wait for the
    // next loop pass.
    void serveConnection (int fd)
    {
        std::string pending, line;

        while (protocol::readLine (fd, pending, line))
            if (! protocol::writeLine (fd, answer (line)))
                break;

        ::close (fd);
    }

    void acceptConnections (int listener)
    {
        for (;;)
        {
            // Failed accepts are ignored and the loop carries on; the loop never ends.
            const int fd = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);

            if (fd >= 0)
                std::thread (serveConnection, fd).detach();
        }
    }
}

std::string answer (const std::string& requestLine)
{
    // splitFields always returns at least one field, so request[0] exists even for an empty line.
    const auto request = protocol::splitFields (requestLine);
    const auto& command = request[0];
    long long handle = 0, number = 0, timeout = 0;
    // Field 1 is parsed for every command; for add-output it is a name and may fail to parse,
    // which does no harm because those commands return before hasHandle is checked.
    const bool hasHandle = intArgument (request, 1, handle);
    const auto device = (int) handle;

    if (command == "ping")                                return ok();
    if (command == "reset")                               { reset(); return ok(); }
    if (command == "add-output" && request.size() == 2)   return ok ({ std::to_string (addOutputDevice (request[1])) });
    if (command == "add-input" && request.size() == 2)    return ok ({ std::to_string (addInputDevice (request[1])) });

    // A flag of "1" makes opens fail; any other value clears the setting.
    if (command == "fail-open" && request.size() == 3)
    {
        setFailOpen (request[1], request[2] == "1");
        return ok();
    }

    if (! hasHandle)
        return error ("unknown request or missing device handle: " + requestLine);

    if (command == "remove")        { removeDevice (device); return ok(); }
    if (command == "restore")       { restoreDevice (device); return ok(); }
    if (command == "identifier")    return ok ({ identifierOf (device) });
    if (command == "connections")   return ok ({ std::to_string (connectionCount (device)) });
    if (command == "opens")         return ok ({ std::to_string (totalOpens (device)) });
    if (command == "messages")      return messagesReply (messagesAt (device));
    if (command == "take")          return messagesReply (takeMessagesAt (device));

    if (command == "rename" && request.size() == 3)
    {
        renameDevice (device, request[2]);
        return ok();
    }

    // Fields are handle, count and timeoutMs; the reply is "1" or "0", and this connection's
    // thread blocks for as long as the wait lasts.
    if (command == "wait" && intArgument (request, 2, number) && intArgument (request, 3, timeout))
        return ok ({ waitForMessages (device, (size_t) number, (int) timeout) ? "1" : "0" });

    if (command == "inject" && request.size() == 3)
    {
        std::vector<uint8_t> bytes;

        // The hex is checked before anything is injected, so bad input sends no bytes.
        if (! protocol::fromHex (request[2], bytes))
            return error ("bad hex bytes");

        inject (device, bytes);
        return ok();
    }

    // A known command with the wrong number of fields ends here too.
    return error ("unknown request: " + requestLine);
}

bool serveForever (const std::string& socketPath)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;

    // sun_path must hold the path plus its terminating NUL; with Linux's 108 bytes, the path can
    // be at most 107 characters.
    if (socketPath.empty() || socketPath.size() >= sizeof (address.sun_path))
        return false;

    std::memcpy (address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    const int listener = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    if (listener < 0)
        return false;

    ::unlink (socketPath.c_str());

    // The unlink just above removes a socket file left behind by an earlier process, which would
    // otherwise make bind fail; the backlog of 8 lets clients queue before the accept thread runs.
    if (::bind (listener, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0
         || ::listen (listener, 8) != 0)
    {
        ::close (listener);
        return false;
    }

    // The listener is never closed; true means clients can already connect, though they are
    // accepted only once this thread runs.
    std::thread (acceptConnections, listener).detach();
    return true;
}
}
