#pragma once

// Serves the test control interface (VirtualMidi.h) of this process's virtual MIDI system over a
// Unix stream socket, so a test can steer an application that has the system preloaded.
// See ControlProtocol.h for the wire format and README.md for the commands.

#include <string>

namespace virtualmidi::control
{
    /** Answers one request line; the reply has no newline. */
    std::string answer (const std::string& request);

    /** Listens at socketPath (replacing a stale socket file) and serves every connection on a
        thread of its own for the rest of the process's life. False if it cannot listen. */
    bool serveForever (const std::string& socketPath);
}
