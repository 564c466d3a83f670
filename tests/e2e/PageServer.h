#pragma once

#include <JuceHeader.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace gorvele2e
{
    /** The fixture page's server on 127.0.0.1 (no other interface), and its link to the test.

        GET serves the files of one folder. The page POSTs its reports (JSON objects) to /report;
        the test reads them here. The page POSTs to /commands to fetch, as a JSON array, the
        commands that the test queued since its last fetch. Every connection is closed after its
        response; each one is served on a thread of its own, so an idle connection that the
        web view opens ahead of time holds up nothing.
    */
    class PageServer
    {
    public:
        explicit PageServer (const juce::File& rootFolder);
        ~PageServer();

        /** "http://127.0.0.1:<port>/<path>", or empty when the server could not start. */
        juce::String urlFor (const juce::String& path) const;

        /** Reports so far, in the order they arrived. */
        std::vector<juce::var> getReports() const;
        void clearReports();

        /** Waits until a report satisfies the predicate and returns it; a void var on time-out. */
        juce::var waitForReport (const std::function<bool (const juce::var&)>& predicate, int timeoutMs);

        /** Queues a command for the page and returns the id it reports back with. */
        int queueCommand (juce::DynamicObject::Ptr command);

    private:
        struct Connection
        {
            int fd = -1;
            bool finished = false;   // guarded by mutex
            std::thread thread;
        };

        void acceptConnections();
        void serve (Connection&);
        juce::String answerCommandFetch();

        const juce::File root;
        int listener = -1;
        int port = 0;
        std::thread acceptThread;

        mutable std::mutex mutex;
        std::condition_variable reportArrived;
        std::vector<juce::var> reports;                   // guarded by mutex
        std::deque<juce::var> pendingCommands;            // guarded by mutex
        int nextCommandId = 1;                            // guarded by mutex
        std::list<Connection> connections;                // guarded by mutex; finished ones are joined on the next accept
        bool stopping = false;                            // guarded by mutex
    };
}
