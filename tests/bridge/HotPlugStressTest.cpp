// Inputs stream MIDI on JUCE's MIDI thread while devices are plugged and unplugged, so that the
// device-list poll keeps rebuilding the input list under the search of handleIncomingMidiMessage.
// Built with ThreadSanitizer (GORVEL_SANITIZE=thread) this finds races on the input list and
// deadlocks between the poll's stop/delete and a delivery in progress; in any build it checks
// what the page sees: every message under an index that its device's slot really had, each
// device's messages in order and none twice.
//
// The web view's child process runs WebKit, which is not built with the sanitizer; the
// ThreadSanitizer run has a plain build's executable serve as that child (GORVEL_WEBVIEW_CHILD,
// see WebViewProcess.cpp).

#include "BridgeTestSupport.h"
#include "WebViewProcess.h"

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <csignal>
#include <sys/prctl.h>

namespace bridgetest
{
    namespace
    {
        constexpr int streamSeconds = 12;
        constexpr int messagesPerSecondPerInput = 400;

        class HotPlugStress  : public BridgeTest {};

        /** Message n of input device d: a note on of channel d whose two data bytes count n. */
        Bytes messageOf (int device, int n)
        {
            return { (uint8_t) (0x90 | device), (uint8_t) ((n >> 7) & 0x7f), (uint8_t) (n & 0x7f) };
        }

        std::vector<std::string> inputNamesOf (const juce::var& entries)
        {
            std::vector<std::string> names;

            if (const auto* array = entries.getArray())
                for (const auto& entry : *array)
                    names.push_back (entry["name"].toString().toStdString());

            return names;
        }
    }

    TEST_F (HotPlugStress, StreamingInputsSurviveRepeatedRebuildsWithTheirIndexes)
    {
        // Inputs 0 and 1 stay; 2 to 4 come and go. Outputs come and go too.
        const std::vector<std::string> inputNames { "Steady 0", "Steady 1", "Flap 2", "Flap 3", "Flap 4" };
        std::vector<int> inputs;

        for (const auto& name : inputNames)
            inputs.push_back (virtualmidi::addInputDevice (name));

        const std::vector<int> outputs { virtualmidi::addOutputDevice ("Out 0"), virtualmidi::addOutputDevice ("Flap Out 1") };

        openEditor (PluginMode::standalone);

        // The page opens every input it is told of, at start and after every change.
        ASSERT_TRUE ((bool) pageValue (R"(
            (function () {
                var backend = window.__JUCE__.backend;
                function openAll (list) {
                    list.forEach (function (entry) { backend.emitEvent ("midiOpenInput", { port: entry.id }); });
                }
                backend.addEventListener ("midiPortsChanged", function (payload) { openAll (payload.inputs); });
                openAll (_juceMidiInputPorts);
                return true;
            })()
        )"));

        const auto initialInputs = inputNamesOf (pageValue ("_juceMidiInputPorts"));
        ASSERT_EQ (initialInputs, inputNames);

        // One thread per input device, each injecting at its own steady rate until told to stop.
        std::atomic<bool> streaming { false };
        std::vector<std::thread> streamers;

        const auto startStreaming = [&]
        {
            streaming = true;

            for (size_t d = 0; d < inputs.size(); ++d)
            {
                streamers.emplace_back ([&, d]
                {
                    const auto period = std::chrono::microseconds (1000000 / messagesPerSecondPerInput);
                    auto next = std::chrono::steady_clock::now();

                    // Counts fill the two data bytes; they stop short of wrapping (41 s at this
                    // rate), so that any two counts compare however slow the machine is.
                    for (int n = 0; streaming && n <= 0x3fff; ++n)
                    {
                        virtualmidi::inject (inputs[d], messageOf ((int) d, n));
                        next += period;
                        std::this_thread::sleep_until (next);
                    }
                });
            }
        };

        const auto stopStreaming = [&]
        {
            streaming = false;

            for (auto& streamer : streamers)
                streamer.join();

            streamers.clear();
        };

        startStreaming();
        std::atomic<bool> plugging { true };

        std::thread plugger ([&]
        {
            std::mt19937 random (12345);
            std::set<size_t> unplugged;
            bool outputGone = false;

            while (plugging)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (150 + (int) (random() % 500)));

                const auto d = 2 + (size_t) (random() % 3);

                if (unplugged.erase (d) > 0)
                    virtualmidi::restoreDevice (inputs[d]);
                else if (unplugged.insert (d).second)
                    virtualmidi::removeDevice (inputs[d]);

                if ((random() % 3) == 0)
                {
                    outputGone ? virtualmidi::restoreDevice (outputs[1]) : virtualmidi::removeDevice (outputs[1]);
                    outputGone = ! outputGone;
                }
            }

            for (const auto d : unplugged)
                virtualmidi::restoreDevice (inputs[d]);

            virtualmidi::restoreDevice (outputs[1]);
        });

        gorveltest::runMessageLoopFor (streamSeconds * 1000);
        plugging = false;
        plugger.join();
        gorveltest::runMessageLoopFor (oneFullPollMs);   // one more poll with every device present
        stopStreaming();

        // Let the page take in everything still on its way, then read it compactly.
        const auto pageCount = [&]
        {
            return (int) pageValue ("window.__gvFixture.events.length");
        };

        for (int previous = -1, now = pageCount(); now != previous; previous = now, now = pageCount())
            gorveltest::runMessageLoopFor (500);

        const auto read = [&] (const juce::String& eventId, const juce::String& map)
        {
            const auto result = pageValue ("window.__gvFixture.events.filter (function (e) { return e.id === '"
                                           + eventId + "'; }).map (function (e) { return " + map + "; })",
                                           gorveltest::hangGuardMs (60000));
            EXPECT_TRUE (result.isArray()) << eventId;
            return result.isArray() ? *result.getArray() : juce::Array<juce::var>();
        };

        std::vector<juce::var> changes;

        for (const auto& change : read ("midiPortsChanged", "e.payload"))
            changes.push_back (change);

        std::vector<PageMidi> received;

        for (const auto& entry : read ("midiReceive", "[e.payload.port].concat (e.payload.data)"))
        {
            ASSERT_TRUE (entry.isArray() && entry.size() == 4) << juce::JSON::toString (entry, true);
            Bytes data;

            for (int i = 1; i < entry.size(); ++i)
                data.push_back ((uint8_t) (int) entry[i]);

            received.push_back ({ (int) entry[0], data });
        }

        // Close the editor while the inputs stream again.
        startStreaming();
        juce::Thread::sleep (300);
        deleteEditor();
        stopStreaming();
        gorveltest::runMessageLoopFor (200);

        // Every index each input's slot ever had, from the injected list and every change.
        std::map<std::string, std::set<int>> indexesOf;
        const auto noteIndexes = [&] (const std::vector<std::string>& names)
        {
            for (size_t i = 0; i < names.size(); ++i)
                indexesOf[names[i]].insert ((int) i);
        };

        noteIndexes (initialInputs);

        for (const auto& change : changes)
            noteIndexes (inputNamesOf (change["inputs"]));

        EXPECT_GE (changes.size(), 3u) << "the lists were hardly ever rebuilt";

        std::map<int, int> lastCount;
        std::map<int, int> deliveries;

        for (const auto& message : received)
        {
            ASSERT_EQ (message.data.size(), 3u);
            const auto device = message.data[0] & 0x0f;
            ASSERT_LT (device, (int) inputNames.size());

            const auto& allowed = indexesOf[inputNames[(size_t) device]];
            EXPECT_EQ (allowed.count (message.port), 1u)
                << inputNames[(size_t) device] << " delivered under index " << message.port << ", which its slot never had";

            // Counts go up; messages sent while a device was unplugged are missing.
            const auto count = (message.data[1] << 7) | message.data[2];

            if (lastCount.count (device) != 0)
            {
                EXPECT_GT (count, lastCount[device]) << inputNames[(size_t) device] << " delivered message "
                                                     << count << " after " << lastCount[device];
            }

            lastCount[device] = count;
            ++deliveries[device];
        }

        // A flapping input that was unplugged and plugged in again between two polls keeps its
        // slot but lost its connection, so only the steady ones must have delivered.
        EXPECT_GT (deliveries[0], 0) << "Steady 0 delivered nothing";
        EXPECT_GT (deliveries[1], 0) << "Steady 1 delivered nothing";

        for (const auto handle : inputs)
            EXPECT_EQ (virtualmidi::connectionCount (handle), 0) << "an input left open";

        RecordProperty ("messages", (int) received.size());
        RecordProperty ("rebuilds", (int) changes.size());
        std::cout << "[ figures  ] " << received.size() << " messages reached the page across "
                  << changes.size() << " rebuilds" << std::endl;
    }
}

int main (int argc, char** argv)
{
    if (gorveltest::isWebViewChildProcess (argc, argv))
    {
        // The web view's child would keep running if this process died (a crash under a sanitizer).
        ::prctl (PR_SET_PDEATHSIG, SIGKILL);

        return gorveltest::runWebViewChildProcess (argc, argv);
    }

    gorveltest::prepareProcessForWebViews();
    ::testing::InitGoogleTest (&argc, argv);

    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
