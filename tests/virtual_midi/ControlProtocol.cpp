/*
 * Encodes and decodes the control socket's line protocol and moves its lines over a socket.
 * joinFields escapes and tab-joins fields, and splitFields undoes it. toHex and fromHex carry byte
 * strings, and encodeMessage and decodeMessage pack one ReceivedMessage as "microseconds:hex".
 * readLine and writeLine move whole newline-ended lines over a blocking socket. readLine keeps
 * bytes read past a newline in a caller-owned pending string, so each connection needs one pending
 * string that lives across all its calls.
 */
#include "ControlProtocol.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace virtualmidi::protocol
{
// Escaping keeps a field's own tab or newline from splitting the field or ending the line; for
// example { "a\tb", "c" } becomes a, backslash, t, b, a real tab, then c.
std::string joinFields (const std::vector<std::string>& fields)
{
    std::string line;

    for (size_t i = 0; i < fields.size(); ++i)
    {
        if (i > 0)
            line += '\t';

        for (const auto c : fields[i])
        {
            switch (c)
            {
                case '\t': line += "\\t"; break;
                case '\n': line += "\\n"; break;
                case '\\': line += "\\\\"; break;
                default:   line += c; break;
            }
        }
    }

    return line;
}

std::vector<std::string> splitFields (const std::string& line)
{
    // Starting with one empty field means even an empty line yields one field, so callers may read
    // fields[0] unchecked, and a trailing tab yields a trailing empty field that survives the
    // round trip.
    std::vector<std::string> fields (1);

    for (size_t i = 0; i < line.size(); ++i)
    {
        const auto c = line[i];

        if (c == '\t')
        {
            fields.emplace_back();
        }
        else if (c == '\\' && i + 1 < line.size())
        {
            const auto escaped = line[++i];
            fields.back() += escaped == 't' ? '\t' : escaped == 'n' ? '\n' : escaped;
        }
        else
        {
            fields.back() += c;
        }
    }

    return fields;
}

std::string toHex (const std::vector<uint8_t>& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve (bytes.size() * 2);

    for (const auto byte : bytes)
    {
        // High nibble first, then low; 0x7f becomes "7f" and 0xf0 becomes "f0".
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }

    return text;
}

bool fromHex (const std::string& text, std::vector<uint8_t>& bytes)
{
    const auto digit = [] (char c) -> int
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };

    // An odd length is rejected before bytes is touched; a bad digit found later returns false
    // with bytes already partly filled.
    if (text.size() % 2 != 0)
        return false;

    bytes.clear();

    for (size_t i = 0; i < text.size(); i += 2)
    {
        const auto high = digit (text[i]), low = digit (text[i + 1]);

        if (high < 0 || low < 0)
            return false;

        bytes.push_back ((uint8_t) (high * 16 + low));
    }

    return true;
}

std::string encodeMessage (const ReceivedMessage& message)
{
    // Milliseconds become whole microseconds, rounded: 123456.789 ms gives 123456789, so a message
    // 90 3c 64 encodes as "123456789:903c64"; anything finer than a microsecond is lost.
    return std::to_string (std::llround (message.arrivalMs * 1000.0)) + ":" + toHex (message.bytes);
}

bool decodeMessage (const std::string& field, ReceivedMessage& message)
{
    const auto colon = field.find (':');
    long long micros = 0;

    // Without a colon, or with a non-integer before it, this fails and leaves arrivalMs unchanged.
    if (colon == std::string::npos || ! parseInt (field.substr (0, colon), micros))
        return false;

    message.arrivalMs = (double) micros * 0.001;
    return fromHex (field.substr (colon + 1), message.bytes);
}

bool parseInt (const std::string& text, long long& value)
{
    if (text.empty())
        return false;

    char* end = nullptr;
    // errno is cleared first so an out-of-range value shows up as ERANGE; the *end check rejects
    // trailing text such as "12x", while strtoll still accepts a leading sign or whitespace.
    errno = 0;
    value = std::strtoll (text.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == 0;
}

bool readLine (int fd, std::string& pending, std::string& line)
{
    for (;;)
    {
        // Lines already buffered from an earlier read are returned before any new read, so nothing
        // blocks while a full line is waiting.
        if (const auto newline = pending.find ('\n'); newline != std::string::npos)
        {
            line = pending.substr (0, newline);
            pending.erase (0, newline + 1);
            return true;
        }

        char buffer[4096];
        const auto numRead = ::read (fd, buffer, sizeof (buffer));

        // An interrupted read is retried; a zero read (peer closed) or any other error returns
        // false, and a partial line stays in pending.
        if (numRead < 0 && errno == EINTR)
            continue;

        if (numRead <= 0)
            return false;

        pending.append (buffer, (size_t) numRead);
    }
}

bool writeLine (int fd, const std::string& line)
{
    const auto text = line + "\n";
    size_t written = 0;

    while (written < text.size())
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; the
        // loop resends whatever part a short send left over.
        const auto numWritten = ::send (fd, text.data() + written, text.size() - written, MSG_NOSIGNAL);

        if (numWritten < 0 && errno == EINTR)
            continue;

        if (numWritten <= 0)
            return false;

        written += (size_t) numWritten;
    }

    return true;
}
}
