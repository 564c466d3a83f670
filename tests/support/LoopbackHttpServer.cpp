/*
 * Serves files from a root folder over HTTP, plus responses set for particular paths, on a
 * loopback port the system picks, from one background thread. The constructor opens the listening
 * socket and starts the thread. run polls the listener, a wake pipe and every open connection.
 * Once a connection's request header is complete, serve logs it and answers it, and the connection
 * is closed. The request log and the canned responses are shared with test threads, each under its
 * own mutex. The destructor wakes the thread through the pipe and stops it before closing the
 * descriptors.
 */
#include "LoopbackHttpServer.h"
#include "MessageLoop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>

namespace gorveltest
{
    juce::File fixturesDirectory()
    {
        return juce::File (GORVEL_FIXTURES_DIR);
    }

    namespace
    {
        // A connection that sends more than this many bytes without ending its header is dropped
        // unanswered.
        constexpr size_t maxRequestHeaderBytes = 16384;

        // Chosen by extension alone, case-insensitively; any other extension is sent as a generic
        // byte stream.
        juce::String contentTypeFor (const juce::File& file)
        {
            const auto extension = file.getFileExtension().toLowerCase();

            if (extension == ".html")  return "text/html; charset=utf-8";
            if (extension == ".js")    return "text/javascript; charset=utf-8";
            if (extension == ".json")  return "application/json";
            if (extension == ".css")   return "text/css";
            return "application/octet-stream";
        }

        // send may write only part of the data, so this loops until everything is sent. An
        // interrupted call is retried, while any other error or a zero write gives up silently.
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        void writeAll (int socket, const void* data, size_t size)
        {
            auto* bytes = static_cast<const char*> (data);

            while (size > 0)
            {
                const auto written = ::send (socket, bytes, size, MSG_NOSIGNAL);

                if (written < 0 && errno == EINTR)
                    continue;

                if (written <= 0)
                    return;

                bytes += written;
                size -= (size_t) written;
            }
        }

        // The caller's header lines come first. Then come Content-Length, taken from the body's
        // UTF-8 byte count, and the fixed no-store and close headers. A HEAD request gets the same
        // header without the body.
        void writeCannedResponse (int socket, const LoopbackHttpServer::CannedResponse& response, bool withBody)
        {
            juce::String header;
            header << "HTTP/1.1 " << response.status << "\r\n";

            for (const auto& line : response.headers)
                header << line << "\r\n";

            header << "Content-Length: " << (int) response.body.getNumBytesAsUTF8() << "\r\n"
                   << "Cache-Control: no-store\r\n"
                   << "Connection: close\r\n\r\n";

            writeAll (socket, header.toRawUTF8(), header.getNumBytesAsUTF8());

            if (withBody)
                writeAll (socket, response.body.toRawUTF8(), response.body.getNumBytesAsUTF8());
        }
    }

    struct LoopbackHttpServer::Connection
    {
        explicit Connection (int s) : socket (s) {}
        // Closing here means that erasing a Connection from run's map also closes its socket.
        ~Connection()  { ::close (socket); }

        const int socket;
        std::string received;

        JUCE_DECLARE_NON_COPYABLE (Connection)
    };

    LoopbackHttpServer::LoopbackHttpServer (const juce::File& rootFolder)
        : juce::Thread ("Loopback HTTP server"), root (rootFolder)
    {
        listenSocket = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

        // If any setup step fails, the constructor returns without starting the thread and without
        // assigning port.
        if (listenSocket < 0 || ::pipe2 (wakePipe, O_CLOEXEC) != 0)
            return;

        const int reuse = 1;
        ::setsockopt (listenSocket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof (reuse));

        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, which getsockname reads back below.
        address.sin_port = 0;

        socklen_t length = sizeof (address);

        if (::bind (listenSocket, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
             || ::listen (listenSocket, 64) != 0
             || ::getsockname (listenSocket, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            return;

        port = ntohs (address.sin_port);
        startThread();
    }

    LoopbackHttpServer::~LoopbackHttpServer()
    {
        // The byte written to the pipe makes a blocked poll return at once instead of after its
        // one-second timeout.
        signalThreadShouldExit();

        if (wakePipe[1] >= 0)
        {
            const char wake = 0;
            [[maybe_unused]] const auto ignored = ::write (wakePipe[1], &wake, 1);
        }

        stopThread (5000);

        // The descriptors are closed only after the thread has stopped, since the thread polls
        // them.
        for (auto fd : { listenSocket, wakePipe[0], wakePipe[1] })
            if (fd >= 0)
                ::close (fd);
    }

    juce::String LoopbackHttpServer::urlFor (const juce::String& path) const
    {
        // Leading slashes are stripped, so "/a.html" and "a.html" both end in exactly one slash
        // before a.html.
        return "http://127.0.0.1:" + juce::String (port) + "/" + path.trimCharactersAtStart ("/");
    }

    juce::StringArray LoopbackHttpServer::getRequestLog() const
    {
        const std::lock_guard lock { logMutex };
        return requestLog;
    }

    void LoopbackHttpServer::clearRequestLog()
    {
        const std::lock_guard lock { logMutex };
        requestLog.clear();
    }

    // Log entries are "host target", so the match is against the text after the first space, that
    // is, the start of the request target.
    bool LoopbackHttpServer::waitForRequest (const juce::String& targetStart, int timeoutMs) const
    {
        return runMessageLoopUntil ([&]
        {
            for (const auto& entry : getRequestLog())
                if (entry.fromFirstOccurrenceOf (" ", false, false).startsWith (targetStart))
                    return true;

            return false;
        }, timeoutMs);
    }

    void LoopbackHttpServer::setCannedResponse (const juce::String& path, const CannedResponse& response)
    {
        const std::lock_guard lock { cannedMutex };
        // The key is stored without leading slashes, matching how serve looks it up.
        cannedResponses[path.trimCharactersAtStart ("/")] = response;
    }

    void LoopbackHttpServer::logRequest (const juce::String& host, const juce::String& target)
    {
        const std::lock_guard lock { logMutex };
        requestLog.add (host + " " + target);
    }

    void LoopbackHttpServer::run()
    {
        // One thread polls the listener and every open connection, so an idle connection that a
        // browser opens ahead of time never holds up the others.
        std::map<int, std::unique_ptr<Connection>> connections;

        while (! threadShouldExit())
        {
            // Rebuilt on each pass: index 0 is the wake pipe, index 1 the listener, and the rest
            // are the open connections in the map's order.
            std::vector<pollfd> fds { { wakePipe[0], POLLIN, 0 }, { listenSocket, POLLIN, 0 } };

            for (auto& entry : connections)
                fds.push_back ({ entry.first, POLLIN, 0 });

            // The one-second timeout bounds how long an exit request can go unnoticed; errors and
            // timeouts just loop again.
            if (::poll (fds.data(), (nfds_t) fds.size(), 1000) <= 0)
                continue;

            if (fds[1].revents & POLLIN)
            {
                // A connection accepted now is not in fds until the next pass, so the loop below
                // only meets sockets already in the map.
                const auto client = ::accept4 (listenSocket, nullptr, nullptr, SOCK_CLOEXEC);

                if (client >= 0)
                    connections[client] = std::make_unique<Connection> (client);
            }

            for (size_t i = 2; i < fds.size(); ++i)
            {
                if (fds[i].revents == 0)
                    continue;

                // Any event counts, including a hang-up or an error. In that case recv returns
                // zero or less and the connection is dropped below.
                auto& connection = *connections.at (fds[i].fd);
                char buffer[4096];
                const auto got = ::recv (connection.socket, buffer, sizeof (buffer), 0);

                if (got > 0)
                    connection.received.append (buffer, (size_t) got);

                const auto headerComplete = connection.received.find ("\r\n\r\n") != std::string::npos;

                if (headerComplete)
                    serve (connection);

                // One request per connection: it is closed after serving, at end of stream or
                // error, or once the header exceeds the limit. Any request body is never read.
                if (got <= 0 || headerComplete || connection.received.size() > maxRequestHeaderBytes)
                    connections.erase (fds[i].fd);
            }
        }
    }

    std::optional<LoopbackHttpServer::CannedResponse> LoopbackHttpServer::cannedResponseFor (const juce::String& path)
    {
        const std::lock_guard lock { cannedMutex };
        const auto found = cannedResponses.find (path);

        if (found == cannedResponses.end())
            return {};

        return found->second;
    }

    void LoopbackHttpServer::serve (Connection& connection)
    {
        const auto request = juce::String::fromUTF8 (connection.received.data(), (int) connection.received.size());
        const auto lines = juce::StringArray::fromLines (request.upToFirstOccurrenceOf ("\r\n\r\n", false, false));
        // The tokens of the request line: GET /a.html HTTP/1.1 gives method GET and target
        // /a.html.
        const auto requestLine = juce::StringArray::fromTokens (lines[0], " ", "");

        juce::String host;

        // Header names are matched case-insensitively; when several Host lines appear, the last
        // one wins.
        for (const auto& line : lines)
            if (line.startsWithIgnoreCase ("host:"))
                host = line.fromFirstOccurrenceOf (":", false, false).trim();

        const auto& method = requestLine[0];
        const auto& target = requestLine[1];
        logRequest (host, target);

        // The query and fragment are cut off and percent escapes are decoded, so
        // /pages/a%20b.html?x=1 looks up pages/a b.html.
        const auto path = juce::URL::removeEscapeChars (target.upToFirstOccurrenceOf ("?", false, false)
                                                               .upToFirstOccurrenceOf ("#", false, false));

        // A canned response takes priority over files and is sent whatever the method.
        if (const auto canned = cannedResponseFor (path.trimCharactersAtStart ("/")))
        {
            writeCannedResponse (connection.socket, *canned, method != "HEAD");
            return;
        }

        const auto file = root.getChildFile (path.trimCharactersAtStart ("/"));
        // A file is served only for GET or HEAD, and only when the decoded path has no ".." and
        // stays inside root. Everything else gets a 404 with an empty body.
        const auto servable = (method == "GET" || method == "HEAD")
                                && ! path.contains ("..")
                                && file.isAChildOf (root)
                                && file.existsAsFile();

        juce::MemoryBlock body;

        if (servable)
            file.loadFileAsData (body);

        juce::String header;
        header << "HTTP/1.1 " << (servable ? "200 OK" : "404 Not Found") << "\r\n"
               << "Content-Type: " << (servable ? contentTypeFor (file) : juce::String ("text/plain")) << "\r\n"
               << "Content-Length: " << (int) body.getSize() << "\r\n"
               << "Cache-Control: no-store\r\n"
               << "Connection: close\r\n\r\n";

        writeAll (connection.socket, header.toRawUTF8(), header.getNumBytesAsUTF8());

        // HEAD gets the same header, including the file's Content-Length, but no body.
        if (method != "HEAD")
            writeAll (connection.socket, body.getData(), body.getSize());
    }
}
