#pragma once

#include <JuceHeader.h>

#include <mutex>

namespace gorveltest
{
    /** The folder of the fixture pages (tests/fixtures). */
    juce::File fixturesDirectory();

    /** A tiny HTTP/1.1 server on 127.0.0.1 (never another interface) that serves the files of
        one folder for GET and HEAD, answers 404 for anything else and closes every connection
        after its response. It runs on its own thread from construction to destruction and logs
        each request, so a test can tell whether a page asked it for anything.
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

    private:
        struct Connection;

        void run() override;
        void serve (Connection&);
        void logRequest (const juce::String& host, const juce::String& target);

        const juce::File root;
        int listenSocket = -1;
        int wakePipe[2] { -1, -1 };
        int port = 0;

        mutable std::mutex logMutex;
        juce::StringArray requestLog;   // guarded by logMutex

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoopbackHttpServer)
    };
}
