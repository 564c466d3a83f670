// The bridge under load and at faults: the host track's queue flooded while nothing drains it,
// outputs that vanish or never open while MIDI streams to them, an opened input flooding the
// page, and the web view's helper process stopped in the middle of a large page message. Every
// stream is made of keyedMessage()s, so order and bytes are checked message by message where a
// user sees them: at the device, or in the page.
// Sanitizer builds run smaller loads, each still many times what the fault needs to show, and
// waits that only guard against a hang stretch with the machine (MachineSpeed.h).

#include "BridgeTestSupport.h"
#include "MachineSpeed.h"
#include "ProcessStats.h"

#include <csignal>
#include <fstream>
#include <iostream>

namespace bridgetest
{
    namespace
    {
        /** The queue keeps one slot free to tell full from empty. */
        constexpr int queueCapacity = GORVELTESKAudioProcessor::midiQueueSize - 1;

        std::vector<PageMidi> onPort (int port, const std::vector<Bytes>& messages)
        {
            std::vector<PageMidi> result;

            for (const auto& message : messages)
                result.push_back ({ port, message });

            return result;
        }

        std::vector<int> keysAt (int outputHandle)
        {
            std::vector<int> keys;

            for (const auto& message : virtualmidi::messagesAt (outputHandle))
                keys.push_back (keyOf (message.bytes));

            return keys;
        }

        /** first, first + 1, … count keys. */
        std::vector<int> keyRun (int first, size_t count)
        {
            std::vector<int> keys (count);

            for (size_t i = 0; i < count; ++i)
                keys[i] = first + (int) i;

            return keys;
        }

        /** The bytes as a page-side array literal. */
        juce::String jsArray (const Bytes& bytes)
        {
            juce::StringArray items;

            for (const auto b : bytes)
                items.add (juce::String ((int) b));

            return "[" + items.joinIntoString (",") + "]";
        }

        /** Runs the blocks back to back on a thread of their own, as a host's audio thread does,
            while this (the message) thread waits for it: no drain can run meanwhile. Returns the
            longest processBlock in ms. */
        double runBlocksOnAudioThread (juce::AudioProcessor& processor, std::vector<juce::MidiBuffer>& blocks)
        {
            double longest = 0;

            std::thread audio ([&]
            {
                juce::AudioBuffer<float> buffer (2, 512);

                for (auto& block : blocks)
                {
                    const auto start = juce::Time::getMillisecondCounterHiRes();
                    processor.processBlock (buffer, block);
                    longest = std::max (longest, juce::Time::getMillisecondCounterHiRes() - start);
                }
            });

            audio.join();
            return longest;
        }

        /** The page's per-instance state naming the note-thru output. */
        juce::String noteThruStatePayload (const juce::String& portName)
        {
            const auto state = R"({"ports":{"outputs":[{"portName":)" + juce::JSON::toString (portName) + R"(,"portIdx":0}]}})";
            return "{ state: " + juce::JSON::toString (state) + " }";
        }

        /** This process's web view helpers: JUCE runs WebKitGTK in a child process per web view,
            started from this executable again (WebKit's own processes below it have other names). */
        std::vector<pid_t> webViewHelpers()
        {
            std::ifstream comm ("/proc/self/comm");
            std::string ownName;
            std::getline (comm, ownName);

            std::vector<pid_t> helpers;

            for (const auto& process : gorvelhost::descendantProcesses())
                if (process.name == ownName && ! process.isZombie())
                    helpers.push_back (process.pid);

            return helpers;
        }

        class HostTrackLoad  : public BridgeTest {};
        class OutputFaults   : public BridgeTest {};
        class InputFlood     : public BridgeTest {};
        class WebViewHelper  : public BridgeTest {};
    }

    //==============================================================================
    TEST_F (HostTrackLoad, AFloodThatNothingDrainsKeepsTheFirst2047AndLaterBlocksStillArrive)
    {
        struct FloodCase
        {
            const char* behaviour;
            int blocks, perBlock;
            bool editorOpen;    // an editor with its page loaded, its message thread held meanwhile; or none
        };

        // 100,000 messages, in one block or in blocks of 10; 20,000 under a sanitizer.
        constexpr int flood = gorveltest::releaseOrSanitizerFigure (100000, 20000);

        const FloodCase cases[]
        {
            { "the flood in one block, editor open",       1,           flood, true },
            { "the flood in blocks of 10, editor open",    flood / 10,  10,    true },
            { "the flood in one block, no editor",         1,           flood, false },
            { "the flood in blocks of 10, no editor",      flood / 10,  10,    false },
        };

        const auto kept = onPort (0, keyedMessages (0, queueCapacity));
        const auto later = keyedMessages (1 << 19, 6);
        const Bytes probe { 0xfe }, fence { 0xf2, 0x7f, 0x7f };   // no keyed messages

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.behaviour);

            openEditor (PluginMode::plugin);

            if (! c.editorOpen)
                deleteEditor();

            std::vector<juce::MidiBuffer> blocks;

            for (int b = 0; b < c.blocks; ++b)
                blocks.push_back (hostBlock (keyedMessages (b * c.perBlock, c.perBlock)));

            const auto longest = runBlocksOnAudioThread (processor(), blocks);
            std::cout << "[ figures  ] " << c.behaviour << ": longest processBlock " << longest << " ms" << std::endl;

            if (! c.editorOpen)
                reopenEditor();

            if (c.editorOpen)
            {
                // The first drain after the flood finds the queue full: exactly the oldest messages.
                EXPECT_EQ (waitForMidiReceived (kept.size(), gorveltest::hangGuardMs (20000)), kept);
            }
            else
            {
                // The next editor's first drain takes the whole backlog while its page is still
                // loading, and what it delivers before the page listens is lost: the page gets the
                // newest part of the kept messages at most. A probe that reaches the page shows
                // the queue emptied.
                ASSERT_TRUE (pushUntilThePageGets (probe, gorveltest::hangGuardMs (20000))) << "the host-track queue stayed full";
                const auto fromBacklog = expectBacklogTailThenProbesThenLater (midiReceived(), keyedMessages (0, queueCapacity), probe, {});

                std::cout << "[ figures  ] " << c.behaviour << ": the next editor's page got " << fromBacklog
                          << " of the " << kept.size() << " kept" << std::endl;
            }

            // The queue takes messages again, each once: the fence comes right after them.
            clearPageEvents();
            runHostBlock ({ later[0], later[1], later[2] });
            runHostBlock ({ later[3], later[4], later[5] });
            runHostBlock ({ fence });
            waitForMidiReceived (later.size() + 1, gorveltest::hangGuardMs (10000));

            auto expected = onPort (0, later);
            expected.push_back ({ 0, fence });
            EXPECT_EQ (midiReceived(), expected);
        }
    }

    //==============================================================================
    TEST_F (OutputFaults, TheNoteThruOutputVanishingMidStreamStopsNothingAndANewOneChosenGetsTheEcho)
    {
        const auto first = virtualmidi::addOutputDevice ("Echo Out");
        openEditor (PluginMode::plugin);

        emitFromPage ("gvStateChanged", noteThruStatePayload ("Echo Out"));
        ASSERT_EQ (virtualmidi::connectionCount (first), 1);

        // The host's audio thread: one block a millisecond, two note-type messages at its start
        // (so that the scheduled echo keeps their order even when a late block follows at once).
        // Every block's messages also go to the page, as host-track MIDI: under a sanitizer, where
        // the page cannot take in 2,000 a second, a block comes every 4 ms.
        constexpr int msPerBlock = gorveltest::releaseOrSanitizerFigure (1, 4);
        std::atomic<int> blocksDone { 0 };
        MillisecondTicker audioThread ([this, &blocksDone, audio = juce::AudioBuffer<float> (2, 48)] (int tick) mutable
        {
            if (tick % msPerBlock != 0)
                return;

            const auto block = blocksDone.load();
            auto midi = hostBlock (keyedMessages (block * 2, 2), 1);
            processor().processBlock (audio, midi);
            ++blocksDone;
        });

        ASSERT_TRUE (waitForMessagesAt (first, 200));
        virtualmidi::removeDevice (first);

        const auto blocksAtRemoval = blocksDone.load();
        EXPECT_TRUE (gorveltest::runMessageLoopUntil ([&] { return blocksDone.load() > blocksAtRemoval + 20; }, gorveltest::hangGuardMs (10000)))
            << "blocks go on after the output vanished";

        const auto second = virtualmidi::addOutputDevice ("Echo Out 2");
        emitFromPage ("gvStateChanged", noteThruStatePayload ("Echo Out 2"));
        ASSERT_EQ (virtualmidi::connectionCount (second), 1);
        EXPECT_TRUE (waitForMessagesAt (second, 200)) << "the echo goes on at the new output";
        audioThread.stop();

        // One more block with the next two keys: the output sends in time order, so once they are
        // there, every echo before them is too.
        const auto lastBlock = blocksDone.load();
        juce::AudioBuffer<float> audio (2, 48);
        auto midi = hostBlock (keyedMessages (lastBlock * 2, 2), 1);
        processor().processBlock (audio, midi);
        EXPECT_TRUE (gorveltest::runMessageLoopUntil ([&] { const auto keys = keysAt (second);
                                                            return ! keys.empty() && keys.back() == lastBlock * 2 + 1; },
                                                      gorveltest::hangGuardMs (10000)));

        // The vanished output got the stream up to its removal; the new one a later part of it,
        // from the first block after the switch on.
        const auto before = keysAt (first);
        const auto after = keysAt (second);
        ASSERT_FALSE (before.empty());
        ASSERT_FALSE (after.empty());
        EXPECT_EQ (before, keyRun (0, before.size()));
        EXPECT_GT (after.front(), before.back());
        EXPECT_EQ (after, keyRun (after.front(), after.size()));
    }

    TEST_F (OutputFaults, ThePageSendTargetVanishingMidStreamStopsNothingAndANewOneIsReachedOnItsNewPort)
    {
        // Sent in one burst; the output vanishes once 300 of them have reached it.
        constexpr int sends = gorveltest::releaseOrSanitizerFigure (10000, 2000);
        const auto first = virtualmidi::addOutputDevice ("Out A");
        openEditor (PluginMode::standalone);
        startPageKeyCheck (0);

        // Unplugged while the message thread is busy sending the page's burst to it.
        std::thread unplug ([first]
        {
            virtualmidi::waitForMessages (first, 300, gorveltest::hangGuardMs (20000));
            virtualmidi::removeDevice (first);
        });

        EXPECT_TRUE ((bool) pageValue ("(function () { for (var key = 0; key < " + juce::String (sends) + "; ++key)"
                                       " window.__JUCE__.backend.emitEvent ('midiSend', { port: 0, data: __gvKeyed (key) });"
                                       " return true; })()", gorveltest::hangGuardMs (60000)));
        unplug.join();

        const auto before = keysAt (first);
        ASSERT_GE (before.size(), 300u);
        EXPECT_EQ (before, keyRun (0, before.size())) << "what reached the device is the burst up to the removal";
        std::cout << "[ figures  ] " << before.size() << " of the " << sends << " sends reached the device before it vanished" << std::endl;

        // Until the poll notices, sends to its port go nowhere; then the lists lose it.
        emitFromPage ("midiSend", "{ port: 0, data: __gvKeyed (" + juce::String (sends) + ") }");
        auto lists = waitForPageEvents ("midiPortsChanged", 1, gorveltest::hangGuardMs (2 * oneFullPollMs));
        ASSERT_EQ (lists.size(), 1);
        EXPECT_EQ (portListsOf (lists[0]).outputs, std::vector<std::string> {});

        const auto second = virtualmidi::addOutputDevice ("Out B");
        lists = waitForPageEvents ("midiPortsChanged", 2, gorveltest::hangGuardMs (2 * oneFullPollMs));
        ASSERT_EQ (lists.size(), 2);
        EXPECT_EQ (portListsOf (lists[1]).outputs, std::vector<std::string> { "Out B" });

        emitFromPage ("midiSend", "{ port: 0, data: __gvKeyed (" + juce::String (sends + 1) + ") }");
        ASSERT_TRUE (waitForMessagesAt (second, 1));
        gorveltest::runMessageLoopFor (100);
        EXPECT_EQ (keysAt (second), std::vector<int> { sends + 1 });
    }

    TEST_F (OutputFaults, AnOutputThatFailsEveryOpenGetsNothingAndIsTriedAgainByTheNextAttempt)
    {
        struct FailCase
        {
            const char* target;
            PluginMode mode;
            std::function<void (int key)> attempt;   // one try at sending the key there
        };

        const FailCase cases[]
        {
            { "note-thru port", PluginMode::plugin, [this] (int key)
                {
                    // The same state again: each evaluation tries a port that did not open.
                    emitFromPage ("gvStateChanged", noteThruStatePayload ("Broken Out"));
                    runHostBlock ({ keyedMessage (key) });
                } },
            { "page send target", PluginMode::standalone, [this] (int key)
                {
                    emitFromPage ("midiSend", "{ port: 0, data: " + jsArray (keyedMessage (key)) + " }");
                } },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.target);

            virtualmidi::reset();
            const auto broken = virtualmidi::addOutputDevice ("Broken Out");
            virtualmidi::setFailOpen ("Broken Out", true);
            openEditor (c.mode);

            for (int key = 0; key < 3; ++key)
                c.attempt (key);

            gorveltest::runMessageLoopFor (300);
            EXPECT_EQ (virtualmidi::totalOpens (broken), 0);
            EXPECT_TRUE (virtualmidi::messagesAt (broken).empty());

            virtualmidi::setFailOpen ("Broken Out", false);
            c.attempt (3);
            c.attempt (4);

            // What reaches the device comes in order: once 4 is there, 3 is the only one before it.
            ASSERT_TRUE (waitForMessagesAt (broken, 2));
            EXPECT_EQ (virtualmidi::connectionCount (broken), 1);
            EXPECT_EQ (keysAt (broken), (std::vector<int> { 3, 4 })) << "nothing of the failed attempts is sent later";
        }
    }

    //==============================================================================
    TEST_F (InputFlood, FiftyThousandMessagesASecondReachThePageInOrderAndTheEditorStillAnswers)
    {
        constexpr int perMillisecond = 50;
        constexpr int floodMs = gorveltest::releaseOrSanitizerFigure (2000, 500);

        const auto input = virtualmidi::addInputDevice ("Flood In");
        MidiThreadFence fence;
        openEditor (PluginMode::standalone);
        emitFromPage ("midiOpenInput", "{ port: 0 }");
        ASSERT_EQ (virtualmidi::connectionCount (input), 1);
        startPageKeyCheck (0);
        const auto lostBefore = sequencerEventsLost();

        // Each millisecond's messages reach the device as one burst of bytes, as from a port's driver.
        MillisecondTicker flood ([input] (int tick)
        {
            Bytes burst;

            for (int i = 0; i < perMillisecond; ++i)
                for (const auto b : keyedMessage (tick * perMillisecond + i))
                    burst.push_back (b);

            virtualmidi::inject (input, burst);
        }, floodMs);

        gorveltest::runMessageLoopUntil ([&] { return flood.finished(); }, gorveltest::hangGuardMs (120000));
        const auto sent = flood.ticksDone() * perMillisecond;

        // Every message that the system handed to the input reaches the page. The system's queue
        // for the plug-in's MIDI client holds 1,000 events, like ALSA's, and drops what finds it
        // full while JUCE's MIDI thread falls behind: those, and only those, are missing. Once the
        // fence has passed, JUCE's MIDI thread has posted every delivery; once the message loop
        // has dispatched them, the page has run every event before the read that follows.
        ASSERT_TRUE (fence.pass (gorveltest::hangGuardMs (60000))) << "JUCE's MIDI thread did not catch up";
        ASSERT_TRUE (dispatchEverythingPostedSoFar (gorveltest::hangGuardMs (120000)));
        const auto lost = sequencerEventsLost() - lostBefore - fence.markersLost();
        const auto check = pageKeyCheck (gorveltest::hangGuardMs (60000));

        std::cout << "[ figures  ] sent " << sent << " in " << flood.finishedAt() - flood.startedAt() << " ms; the system lost "
                  << lost << "; the page got " << check.count << " (" << 100.0 * check.count / sent << " %), all of it "
                  << juce::Time::getMillisecondCounterHiRes() - flood.finishedAt() << " ms after the flood" << std::endl;

        EXPECT_EQ (check.count, sent - lost);
        EXPECT_EQ (check.outOfOrder, 0);
        EXPECT_EQ (check.malformed, 0);
        EXPECT_EQ (check.otherPort, 0);
        EXPECT_LT (check.last, sent);

        // The poll still runs.
        clearPageEvents();
        virtualmidi::addOutputDevice ("Late Out");
        const auto lists = waitForPageEvents ("midiPortsChanged", 1, gorveltest::hangGuardMs (2 * oneFullPollMs));
        ASSERT_EQ (lists.size(), 1);
        EXPECT_EQ (portListsOf (lists[0]).outputs, std::vector<std::string> { "Late Out" });
    }

    //==============================================================================
    TEST_F (WebViewHelper, StoppedAndContinuedWhileThePageSendsLargeMessagesLeavesTheBridgeWorking)
    {
        const auto output = virtualmidi::addOutputDevice ("Out");
        openEditor (PluginMode::standalone);
        const auto helpers = webViewHelpers();
        ASSERT_EQ (helpers.size(), 1u);

        // As a terminal's Ctrl-Z and fg do to an application and its helper. Stopped while it
        // waits to write more of a message than the pipe holds, the helper's write returns with
        // only part of the message written.
        std::atomic<bool> done { false };
        std::thread stopAndContinue ([&done, helper = helpers.front()]
        {
            while (! done)
            {
                kill (helper, SIGSTOP);
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
                kill (helper, SIGCONT);
                std::this_thread::sleep_for (std::chrono::milliseconds (3));
            }
        });

        // Events that the editor ignores, each larger than the pipe between the processes.
        constexpr int largeEvents = gorveltest::releaseOrSanitizerFigure (50, 20);
        EXPECT_TRUE ((bool) pageValue ("(function () { var text = 'x'.repeat (1 << 20);"
                                       " for (var i = 0; i < " + juce::String (largeEvents) + "; ++i)"
                                       " window.__JUCE__.backend.emitEvent ('gvLarge', { text: text + i });"
                                       " return true; })()", gorveltest::hangGuardMs (60000)));
        emitFromPage ("midiSend", "{ port: 0, data: " + jsArray (keyedMessage (1)) + " }");
        const auto arrived = waitForMessagesAt (output, 1, gorveltest::hangGuardMs (30000));

        done = true;
        stopAndContinue.join();

        ASSERT_TRUE (arrived) << "the page's send after the large messages did not reach the device";
        EXPECT_EQ (keysAt (output), std::vector<int> { 1 });
    }
}
