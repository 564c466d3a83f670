/*
 * Serves HTTP/1.1 on loopback at a port the kernel picks. The constructor binds and starts
 * acceptThread; acceptConnections gives each accepted socket its own thread, which runs serve.
 * serve reads one request and then stores a report, hands over the queued commands or sends a file
 * from root; after that it closes the socket and marks its Connection finished. One mutex guards
 * reports, pendingCommands, nextCommandId, connections and stopping, which connection threads and
 * the test thread share, and reportArrived wakes waitForReport. The destructor sets stopping and
 * shuts sockets down so that blocked calls return, then joins every thread.
 */
#include "PageServer.h"

#include "MachineSpeed.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gorvele2e
{
namespace
{
    // How long a connection may stay silent before its request is given up (a hang guard).
    const int connectionReadTimeoutMs = gorveltest::hangGuardMs (5000);

    // Loops because send may write only part of the data. MSG_NOSIGNAL makes a closed peer give an
    // error instead of a SIGPIPE.
    bool sendAll (int fd, const char* data, size_t size)
    {
        while (size > 0)
        {
            const auto sent = ::send (fd, data, size, MSG_NOSIGNAL);

            if (sent <= 0)
                return false;

            data += sent;
            size -= (size_t) sent;
        }

        return true;
    }

    void respond (int fd, const juce::String& status, const juce::String& contentType, const juce::MemoryBlock& body)
    {
        juce::String head;
        // Connection: close together with Content-Length marks where the response ends; no-store
        // stops the web view from reusing cached copies.
        head << "HTTP/1.1 " << status << "\r\n"
             << "Content-Type: " << contentType << "\r\n"
             << "Content-Length: " << (int) body.getSize() << "\r\n"
             << "Cache-Control: no-store\r\n"
             << "Connection: close\r\n\r\n";

        // The body goes out only when the whole head was sent.
        if (sendAll (fd, head.toRawUTF8(), head.getNumBytesAsUTF8()))
            sendAll (fd, static_cast<const char*> (body.getData()), body.getSize());
    }

    void respondText (int fd, const juce::String& status, const juce::String& contentType, const juce::String& text)
    {
        // The body is the text's UTF-8 bytes, so Content-Length counts bytes, not characters.
        respond (fd, status, contentType, juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
    }

    /** Reads one request (head and a Content-Length body); false if the peer sends none in time. */
    bool readRequest (int fd, juce::String& method, juce::String& target, juce::String& body)
    {
        std::string data;
        size_t headEnd = std::string::npos;
        size_t bodyLength = 0;

        for (;;)
        {
            if (headEnd == std::string::npos)
            {
                headEnd = data.find ("\r\n\r\n");

                if (headEnd != std::string::npos)
                {
                    const auto head = juce::String (data.substr (0, headEnd));

                    // A missing Content-Length means an empty body; when there are several, the
                    // last one wins.
                    for (const auto& line : juce::StringArray::fromLines (head))
                        if (line.startsWithIgnoreCase ("Content-Length:"))
                            bodyLength = (size_t) line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();

                    // "GET /a.html HTTP/1.1" gives method "GET" and target "/a.html"; missing
                    // tokens give empty strings.
                    const auto requestLine = juce::StringArray::fromTokens (head.upToFirstOccurrenceOf ("\r\n", false, false), " ", {});
                    method = requestLine[0];
                    target = requestLine[1];
                }
            }

            // Complete once the buffer holds the head, the 4 separator bytes and the body; for
            // example a head ending at 100 with Content-Length 20 needs 124 bytes. Any bytes
            // beyond that are ignored.
            if (headEnd != std::string::npos && data.size() >= headEnd + 4 + bodyLength)
            {
                body = juce::String::fromUTF8 (data.data() + headEnd + 4, (int) bodyLength);
                return true;
            }

            pollfd descriptor { fd, POLLIN, 0 };

            // Each wait for more data gets the full time-out again.
            if (::poll (&descriptor, 1, connectionReadTimeoutMs) <= 0)
                return false;

            char buffer[4096];
            const auto numRead = ::recv (fd, buffer, sizeof (buffer), 0);

            // 0 means the peer closed, or the destructor shut the socket down.
            if (numRead <= 0)
                return false;

            data.append (buffer, (size_t) numRead);
        }
    }

    juce::String mimeTypeOf (const juce::File& file)
    {
        if (file.hasFileExtension ("html"))  return "text/html; charset=utf-8";
        if (file.hasFileExtension ("js"))    return "text/javascript; charset=utf-8";
        return "application/octet-stream";
    }
}

PageServer::PageServer (const juce::File& rootFolder)
    : root (rootFolder)
{
    // SOCK_CLOEXEC keeps the socket out of programs that the test process execs.
    listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    address.sin_port = 0;
    socklen_t length = sizeof (address);

    if (listener < 0
        || ::bind (listener, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0
        || ::listen (listener, 16) != 0
        || ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length) != 0)
    {
        // On any failure listener is -1, port stays 0 so urlFor returns empty, and no thread
        // starts.
        if (listener >= 0)
            ::close (listener);

        listener = -1;
        return;
    }

    port = ntohs (address.sin_port);
    acceptThread = std::thread ([this] { acceptConnections(); });
}

PageServer::~PageServer()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Setting stopping under the lock means the accept thread closes any later socket
        // unserved, so no connection is added after this loop.
        stopping = true;

        for (auto& connection : connections)
            if (! connection.finished)
                ::shutdown (connection.fd, SHUT_RDWR);
    }

    if (listener >= 0)
        ::shutdown (listener, SHUT_RDWR);

    if (acceptThread.joinable())
        acceptThread.join();

    // No new connection starts now; the ones still running end at their shut-down socket.
    for (auto& connection : connections)
        connection.thread.join();

    // Closed only after the join, so the accept thread never uses a descriptor number that has
    // been reused.
    if (listener >= 0)
        ::close (listener);
}

juce::String PageServer::urlFor (const juce::String& path) const
{
    return port > 0 ? "http://127.0.0.1:" + juce::String (port) + "/" + path : juce::String();
}

void PageServer::acceptConnections()
{
    for (;;)
    {
        const int fd = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        // Saved before the lock and the joins, which could change errno.
        const auto acceptError = errno;

        const std::lock_guard<std::mutex> lock (mutex);

        for (auto it = connections.begin(); it != connections.end();)
        {
            if (it->finished)
            {
                // finished is serve's last step, so this join returns promptly.
                it->thread.join();
                it = connections.erase (it);
            }
            else
            {
                ++it;
            }
        }

        if (fd < 0 || stopping)
        {
            if (fd >= 0)
                ::close (fd);

            // EINTR and ECONNABORTED only skip one accept; any other error, or stopping, ends the
            // thread.
            if (stopping || (acceptError != EINTR && acceptError != ECONNABORTED))
                return;

            continue;
        }

        // std::list keeps each element's address through other inserts and erases, so serve can
        // hold a reference until the entry is erased after its join.
        auto& connection = connections.emplace_back();
        connection.fd = fd;
        connection.thread = std::thread ([this, &connection] { serve (connection); });
    }
}

void PageServer::serve (Connection& connection)
{
    const auto fd = connection.fd;
    juce::String method, target, body;

    if (readRequest (fd, method, target, body))
    {
        // A query string is ignored: "/a.html?x=1" becomes "/a.html".
        const auto path = target.upToFirstOccurrenceOf ("?", false, false);

        if (method == "POST" && path == "/report")
        {
            const auto report = juce::JSON::parse (body);
            {
                const std::lock_guard<std::mutex> lock (mutex);
                reports.push_back (report);
            }
            // Notified after the lock is released, so a woken waiter can take it at once.
            reportArrived.notify_all();
            respondText (fd, "204 No Content", "text/plain", {});
        }
        else if (method == "POST" && path == "/commands")
        {
            respondText (fd, "200 OK", "application/json", answerCommandFetch());
        }
        else if (method == "GET" && ! path.contains ("..") && root.getChildFile (path.substring (1)).existsAsFile())
        {
            const auto file = root.getChildFile (path.substring (1));
            juce::MemoryBlock content;
            file.loadFileAsData (content);
            respond (fd, "200 OK", mimeTypeOf (file), content);
        }
        else
        {
            respondText (fd, "404 Not Found", "text/plain", "not found");
        }
    }

    // Closing and marking finished under the lock means the destructor never shuts down a
    // descriptor that is already closed.
    const std::lock_guard<std::mutex> lock (mutex);
    ::close (fd);
    connection.finished = true;
}

juce::String PageServer::answerCommandFetch()
{
    juce::Array<juce::var> commands;
    {
        const std::lock_guard<std::mutex> lock (mutex);

        // Takes every queued command in order and clears the queue, so each command is delivered
        // once; an empty queue gives "[]".
        for (const auto& command : pendingCommands)
            commands.add (command);

        pendingCommands.clear();
    }

    return juce::JSON::toString (juce::var (commands), true);
}

std::vector<juce::var> PageServer::getReports() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return reports;
}

void PageServer::clearReports()
{
    const std::lock_guard<std::mutex> lock (mutex);
    reports.clear();
}

juce::var PageServer::waitForReport (const std::function<bool (const juce::var&)>& predicate, int timeoutMs)
{
    std::unique_lock<std::mutex> lock (mutex);
    juce::var found;
    size_t checked = 0;

    // checked carries over between wake-ups, so each report is tested once. The predicate runs
    // with the mutex held, and on time-out found stays void.
    reportArrived.wait_for (lock, std::chrono::milliseconds (timeoutMs), [&]
    {
        for (; checked < reports.size(); ++checked)
        {
            if (predicate (reports[checked]))
            {
                found = reports[checked];
                return true;
            }
        }

        return false;
    });

    return found;
}

int PageServer::queueCommand (juce::DynamicObject::Ptr command)
{
    const std::lock_guard<std::mutex> lock (mutex);
    // Ids start at 1 and increase; the page reports back with this "id".
    const auto id = nextCommandId++;
    command->setProperty ("id", id);
    pendingCommands.push_back (juce::var (command.get()));
    return id;
}
}
