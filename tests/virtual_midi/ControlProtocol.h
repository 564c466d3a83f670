#pragma once

// Wire format of the control socket that steers a preloaded virtual MIDI system.
// A request and its reply are each one line of tab-separated fields; a backslash escapes a
// tab, newline or backslash inside a field. Replies start with "ok" or "error".
// Bytes travel as lowercase hex; arrival times as whole microseconds of CLOCK_MONOTONIC.

#include "VirtualMidi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace virtualmidi::protocol
{
    std::string joinFields (const std::vector<std::string>& fields);
    std::vector<std::string> splitFields (const std::string& line);

    std::string toHex (const std::vector<uint8_t>& bytes);
    bool fromHex (const std::string& text, std::vector<uint8_t>& bytes);

    std::string encodeMessage (const ReceivedMessage& message);
    bool decodeMessage (const std::string& field, ReceivedMessage& message);

    bool parseInt (const std::string& text, long long& value);

    /** Blocking line I/O on a socket; pending keeps bytes read past the last line. */
    bool readLine (int fd, std::string& pending, std::string& line);
    bool writeLine (int fd, const std::string& line);
}
