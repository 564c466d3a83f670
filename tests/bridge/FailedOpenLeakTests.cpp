// A device that never opens, addressed by the page again and again: every page send (or open
// request) tries to open it afresh, so each failed try must give back all it took. The process's
// heap, threads and file descriptors are counted before and after many tries.

#include "BridgeTestSupport.h"
#include "PluginEditor.h"

#include <filesystem>

#include <malloc.h>

#if defined(__has_feature)
 #if __has_feature(address_sanitizer)
  #define GORVEL_HEAP_OF_ASAN 1
 #endif
#endif
#if defined(__SANITIZE_ADDRESS__)
 #define GORVEL_HEAP_OF_ASAN 1
#endif

#if GORVEL_HEAP_OF_ASAN
 #include <sanitizer/allocator_interface.h>
#endif

namespace bridgetest
{
    namespace
    {
        /** What this process holds right now. */
        struct Holdings
        {
            double heapBytes = 0;
            int threads = 0, fileDescriptors = 0;
        };

        int entriesIn (const char* folder)
        {
            int count = 0;

            for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator (folder))
                ++count;

            return count;
        }

        /** Bytes allocated and not yet freed. AddressSanitizer's allocator replaces malloc's, and
            mallinfo2 does not see it. */
        double heapBytesInUse()
        {
           #if GORVEL_HEAP_OF_ASAN
            return (double) __sanitizer_get_current_allocated_bytes();
           #else
            const auto info = mallinfo2();
            return (double) (info.uordblks + info.hblkhd);
           #endif
        }

        Holdings holdingsNow()
        {
            return { heapBytesInUse(), entriesIn ("/proc/self/task"), entriesIn ("/proc/self/fd") };
        }

        constexpr int warmUpTries = 300;
        constexpr int measuredTries = 10000;

        // A port record left behind by each failed try (about 150 bytes) adds 1.5 MB over the
        // measured tries; without it, the count moves by less than a kilobyte.
        constexpr double heapAllowance = 64.0 * 1024.0;
        constexpr int threadAllowance = 2;
        constexpr int fileDescriptorAllowance = 2;
    }

    class FailedOpen  : public BridgeTest
    {
    protected:
        /** Hands the payload to the editor's listener of the page event tries times, as the
            page's events reach it (without the web view's round trip, which would make the
            tries slow and add its own traffic to the heap count). */
        void deliverRepeatedly (const juce::String& eventId, const juce::String& payloadJson, int tries) const
        {
            auto* editor = dynamic_cast<GORVELTESKAudioProcessorEditor*> (&hosted().getEditor());
            ASSERT_NE (editor, nullptr);

            const auto options = editor->buildWebOptions();
            const auto payload = juce::JSON::parse (payloadJson);
            int listeners = 0;

            for (const auto& [id, listener] : options.getEventListeners())
            {
                if (id.toString() == eventId)
                {
                    ++listeners;

                    for (int i = 0; i < tries; ++i)
                        listener (payload);
                }
            }

            EXPECT_EQ (listeners, 1) << eventId;
        }
    };

    TEST_F (FailedOpen, RepeatedOpensOfADeviceThatNeverOpensLeakNothing)
    {
        // Each kind's device is reached through its port: a message from the page arrives at an
        // output, or an opened input's message arrives in the page.
        const auto reachOutput = [this] (int handle, int port)
        {
            virtualmidi::takeMessagesAt (handle);
            emitFromPage ("midiSend", "{ port: " + juce::String (port) + ", data: [144, 61, 101] }");
            ASSERT_TRUE (waitForMessagesAt (handle, 1));
            EXPECT_EQ (messagesAt (handle), (std::vector<Bytes> { { 144, 61, 101 } }));
        };

        const auto reachInput = [this] (int handle, int port)
        {
            clearPageEvents();
            emitFromPage ("midiOpenInput", "{ port: " + juce::String (port) + " }");
            ASSERT_TRUE (waitForConnections (handle, 1));
            virtualmidi::inject (handle, { 0xb0, 1, 64 });
            EXPECT_EQ (waitForMidiReceived (1), (std::vector<PageMidi> { { port, { 0xb0, 1, 64 } } }));
        };

        struct Case
        {
            const char* kind;
            int (*addDevice) (const std::string&);
            const char* eventId;
            const char* payloadForPort0;
            std::function<void (int handle, int port)> reach;
        };

        const Case cases[]
        {
            { "output, page sends",         virtualmidi::addOutputDevice, "midiSend",      R"({ "port": 0, "data": [144, 60, 100] })", reachOutput },
            { "input, page open requests",  virtualmidi::addInputDevice,  "midiOpenInput", R"({ "port": 0 })",                          reachInput },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.kind);

            virtualmidi::reset();
            const auto broken = c.addDevice ("Broken");     // port 0
            const auto working = c.addDevice ("Working");   // port 1
            virtualmidi::setFailOpen ("Broken", true);
            openEditor (PluginMode::standalone);

            // One-time costs (first parses, buffers that grow to their size) are not counted.
            deliverRepeatedly (c.eventId, c.payloadForPort0, warmUpTries);
            const auto before = holdingsNow();
            deliverRepeatedly (c.eventId, c.payloadForPort0, measuredTries);
            const auto after = holdingsNow();

            EXPECT_EQ (virtualmidi::totalOpens (broken), 0);
            EXPECT_LE (after.heapBytes - before.heapBytes, heapAllowance)
                << "that is " << (after.heapBytes - before.heapBytes) / measuredTries << " bytes a try";
            EXPECT_LE (after.threads - before.threads, threadAllowance);
            EXPECT_LE (after.fileDescriptors - before.fileDescriptors, fileDescriptorAllowance);

            // Other devices still open, and so does this one on the next try once it works.
            c.reach (working, 1);
            virtualmidi::setFailOpen ("Broken", false);
            c.reach (broken, 0);
        }
    }
}
