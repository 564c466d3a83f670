#pragma once

#include <JuceHeader.h>

#include <map>
#include <mutex>
#include <optional>
#include "MachineSpeed.h"

namespace gorveltest
{
    /** The folder of the fixture pages (tests/fixtures). */
    juce::File fixturesDirectory();

    /** A tiny HTTP/1.1 server on 127.0.0.1 (never another interface) that serves the files of
        one folder for GET and HEAD, answers 404 for anything else and closes every connection
        after its response. A test can also set a canned response for a path (a redirect, an
        attachment). It runs on its own thread from construction to destruction and logs each
        request, so a test can tell whether a page asked it for anything.
    */
    class LoopbackHttpServer  : private juce::Thread
    {
    public:
        explicit LoopbackHttpServer (const juce::File& rootFolder = fixturesDirectory());
        ~LoopbackHttpServer() override;

        /** The bound port, or 0 when the server could not start. */
        int getPort() const noexcept    { return port; }

        /** "http://127.0.0.1:<port>/" followed by the path (without a leading slash). */
        juce::String urlFor (const juce::String& path) const;

        /** Every request so far as "<Host header> <request target>", oldest first. */
        juce::StringArray getRequestLog() const;
        void clearRequestLog();

        /** Waits (pumping the message loop) until a request whose target starts with the text
            has been logged. */
        bool waitForRequest (const juce::String& targetStart, int timeoutMs = gorveltest::hangGuardMs (10000)) const;

        /** A response given in place of a file, whatever the request's method and query. */
        struct CannedResponse
        {
            juce::String status;            // e.g. "302 Found"
            juce::StringArray headers;      // whole header lines, e.g. "Location: http://127.0.0.1:8080/"
            juce::String body;
        };

        /** From now on, requests for the path (without a leading slash) get this response. */
        void setCannedResponse (const juce::String& path, const CannedResponse&);

    private:
        struct Connection;

        void run() override;
        void serve (Connection&);
        std::optional<CannedResponse> cannedResponseFor (const juce::String& path);
        void logRequest (const juce::String& host, const juce::String& target);

        const juce::File root;
        int listenSocket = -1;
        int wakePipe[2] { -1, -1 };
        int port = 0;

        mutable std::mutex logMutex;
        juce::StringArray requestLog;   // guarded by logMutex

        std::mutex cannedMutex;
        std::map<juce::String, CannedResponse> cannedResponses;   // set on the test's thread, read on the server's; guarded by cannedMutex

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoopbackHttpServer)
    };
}
