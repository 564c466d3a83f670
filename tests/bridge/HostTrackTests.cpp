// Plug-in mode: the host track's MIDI reaches the page through the processor's queue, drained
// every 16 ms as "midiReceive" on port 0, the host-track pseudo-port.

#include "BridgeTestSupport.h"

#include <algorithm>
#include <iostream>

namespace bridgetest
{
    namespace
    {
        class HostTrack  : public BridgeTest {};

        std::vector<PageMidi> onPortZero (const std::vector<Bytes>& messages)
        {
            std::vector<PageMidi> result;

            for (const auto& message : messages)
                result.push_back ({ 0, message });

            return result;
        }

        /** A host-track message that none of these tests sends otherwise: once the page has it,
            everything the host sent before it has been drained and handled. */
        const Bytes fence { 0xf2, 0x7f, 0x7f };

        std::vector<PageMidi> andFence (std::vector<PageMidi> messages)
        {
            messages.push_back ({ 0, fence });
            return messages;
        }
    }

    TEST_F (HostTrack, QueuedMessagesArriveOnePerEventOldestFirstOnPortZero)
    {
        openEditor (PluginMode::plugin);

        const std::vector<Bytes> block { { 0x90, 60, 100 }, { 0xb0, 64, 127 }, { 0xd0, 40 }, { 0xf8 } };
        runHostBlock (block);
        runHostBlock ({ fence });

        // Further drains find nothing more and emit nothing: the fence follows at once.
        waitForMidiReceived (block.size() + 1);
        EXPECT_EQ (midiReceived(), andFence (onPortZero (block)));
    }

    TEST_F (HostTrack, OnlyMessagesOfOneToThreeBytesReachThePage)
    {
        openEditor (PluginMode::plugin);

        runHostBlock ({ sysex (6), { 0xf0, 0xf7 }, sysex (3), { 0x90, 61, 1 } });
        runHostBlock ({ sysex (300) });
        runHostBlock ({ { 0x80, 61, 0 } });
        runHostBlock ({ fence });

        waitForMidiReceived (5);
        EXPECT_EQ (midiReceived(), andFence (onPortZero ({ { 0xf0, 0xf7 }, sysex (3), { 0x90, 61, 1 }, { 0x80, 61, 0 } })));
    }

    TEST_F (HostTrack, OpeningTheHostTrackPortOpensNothingAndItKeepsDelivering)
    {
        const auto device = virtualmidi::addInputDevice ("In 0");
        openEditor (PluginMode::plugin);

        emitFromPage ("midiOpenInput", "{ port: 0 }");
        emitFromPage ("midiOpenInput", "{ port: 1 }");
        EXPECT_EQ (virtualmidi::totalOpens (device), 0);

        virtualmidi::inject (device, { 0x90, 1, 1 });
        runHostBlock ({ { 0x90, 2, 2 } });
        runHostBlock ({ fence });

        waitForMidiReceived (2);
        EXPECT_EQ (midiReceived(), andFence (onPortZero ({ { 0x90, 2, 2 } })));
    }

    TEST_F (HostTrack, MessagesSentSteadilyReachThePageInBurstsAbout16MsApart)
    {
        openEditor (PluginMode::plugin);

        // The page notes when each host-track message reaches it, on its own clock.
        ASSERT_TRUE ((bool) pageValue ("(function () { var arrivals = window.__gvArrivals = [];"
                                       " window.__JUCE__.backend.addEventListener ('midiReceive', function (payload) {"
                                       "   if (payload.port === 0) arrivals.push (performance.now()); });"
                                       " return true; })()"));

        // A host's audio thread: a block every 4 ms with one message each, for 4 s. Every drain
        // finds a few messages waiting, so each drain shows in the page as a burst of arrivals.
        // Small bursts keep a lagging web view from running one burst into the next.
        constexpr int msPerBlock = 4, blocks = 1000;

        MillisecondTicker audioThread ([this, audio = juce::AudioBuffer<float> (2, 192)] (int tick) mutable
        {
            if (tick % msPerBlock != 0)
                return;

            auto midi = hostBlock ({ { 0x90, 60, 100 } }, 1);
            processor().processBlock (audio, midi);
        }, msPerBlock * blocks);

        ASSERT_TRUE (gorveltest::runMessageLoopUntil ([&] { return audioThread.finished(); }, gorveltest::hangGuardMs (60000)));
        ASSERT_TRUE (gorveltest::runMessageLoopUntil ([&]
        {
            gorveltest::runMessageLoopFor (50);
            return (int) pageValue ("window.__gvArrivals.length") >= blocks;
        }, gorveltest::hangGuardMs (20000))) << "not every host-track message reached the page";

        const auto arrivals = pageValue ("window.__gvArrivals");
        ASSERT_TRUE (arrivals.isArray());

        // Inside a burst the page gets one event after another, mostly under 5 ms apart even in a
        // sanitizer build on a loaded machine; between bursts it waits the rest of the drain
        // period. A web view that lags splits or merges some bursts; the median over some 250
        // of them rides over that.
        constexpr double burstGapMs = 5.0;
        std::vector<double> burstStarts;

        for (int i = 0; i < arrivals.size(); ++i)
            if (i == 0 || (double) arrivals[i] - (double) arrivals[i - 1] > burstGapMs)
                burstStarts.push_back ((double) arrivals[i]);

        ASSERT_GE (burstStarts.size(), 50u) << "the page got the messages in too few bursts to tell their spacing";

        std::vector<double> spacings;

        for (size_t i = 1; i < burstStarts.size(); ++i)
            spacings.push_back (burstStarts[i] - burstStarts[i - 1]);

        std::sort (spacings.begin(), spacings.end());
        const auto median = spacings[spacings.size() / 2];

        std::cout << "[ figures  ] " << burstStarts.size() << " bursts, spacing median " << median << " ms (quartiles "
                  << spacings[spacings.size() / 4] << " and " << spacings[spacings.size() * 3 / 4] << " ms)" << std::endl;

        // Loose enough for a sanitizer build on a loaded machine (split bursts pull the median
        // down, merged ones up), tight enough that a drain period of twice 16 ms or more fails.
        EXPECT_GT (median, 8.0) << "the page gets host-track messages in bursts 16 ms apart";
        EXPECT_LT (median, 28.0) << "the page gets host-track messages in bursts 16 ms apart";
    }

    TEST_F (HostTrack, MessagesQueuedWhileNoEditorExistedAreTakenByTheNextEditorsFirstDrains)
    {
        openEditor (PluginMode::plugin);
        deleteEditor();

        // More than the queue holds: the queue keeps the oldest and drops the rest.
        std::vector<Bytes> backlog;

        for (int i = 0; i < GORVELTESKAudioProcessor::midiQueueSize + 100; ++i)
        {
            backlog.push_back ({ 0xb0, (uint8_t) (i & 0x7f), (uint8_t) ((i >> 7) & 0x7f) });
            runHostBlock ({ backlog.back() });
        }

        const auto capacity = (size_t) GORVELTESKAudioProcessor::midiQueueSize - 1;
        backlog.resize (capacity);
        reopenEditor();

        // The new editor's first drain takes the whole backlog at once, 16 ms after it opens,
        // while its page is still loading; the page listens only from its first script on, so
        // it gets at most the newest part. What every user sees is the queue emptied: once a
        // probe has reached the page, a full queue's worth of later messages arrives whole.
        const Bytes probe { 0xfe };
        ASSERT_TRUE (pushUntilThePageGets (probe)) << "the host-track queue stayed full";

        const auto later = keyedMessages (0, (int) capacity);
        runHostBlock (later);

        std::vector<PageMidi> received;
        ASSERT_TRUE (gorveltest::runMessageLoopUntil ([&]
        {
            received = midiReceived();
            return ! received.empty() && received.back() == PageMidi { 0, later.back() };
        }, gorveltest::hangGuardMs (20000))) << "the last of the later messages did not arrive";

        const auto fromBacklog = expectBacklogTailThenProbesThenLater (received, backlog, probe, later);
        std::cout << "[ figures  ] the next editor's page got " << fromBacklog << " of the " << capacity
                  << " kept in the backlog" << std::endl;
    }
}
