// Plug-in mode: the host track's MIDI reaches the page through the processor's queue, drained
// every 16 ms as "midiReceive" on port 0, the host-track pseudo-port.

#include "BridgeTestSupport.h"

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
    }

    TEST_F (HostTrack, QueuedMessagesArriveOnePerEventOldestFirstOnPortZero)
    {
        openEditor (PluginMode::plugin);

        const std::vector<Bytes> block { { 0x90, 60, 100 }, { 0xb0, 64, 127 }, { 0xd0, 40 }, { 0xf8 } };
        runHostBlock (block);

        waitForMidiReceived (block.size());
        gorveltest::runMessageLoopFor (200);   // further drains find nothing and emit nothing
        EXPECT_EQ (midiReceived(), onPortZero (block));
    }

    TEST_F (HostTrack, OnlyMessagesOfOneToThreeBytesReachThePage)
    {
        openEditor (PluginMode::plugin);

        runHostBlock ({ sysex (6), { 0xf0, 0xf7 }, sysex (3), { 0x90, 61, 1 } });
        runHostBlock ({ sysex (300) });
        runHostBlock ({ { 0x80, 61, 0 } });

        waitForMidiReceived (4);
        gorveltest::runMessageLoopFor (200);
        EXPECT_EQ (midiReceived(), onPortZero ({ { 0xf0, 0xf7 }, sysex (3), { 0x90, 61, 1 }, { 0x80, 61, 0 } }));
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

        waitForMidiReceived (1);
        gorveltest::runMessageLoopFor (200);
        EXPECT_EQ (midiReceived(), onPortZero ({ { 0x90, 2, 2 } }));
    }

    TEST_F (HostTrack, MessagesQueuedWhileNoEditorExistedAreTakenByTheNextEditorsFirstDrains)
    {
        openEditor (PluginMode::plugin);
        deleteEditor();

        // More than the queue holds: unless the next editor empties it at once, later messages
        // find it full and are dropped. Its first drains run while its page is still loading, so
        // the backlog is mostly lost; whatever of it the page does get comes first, in order.
        std::vector<Bytes> backlog;

        for (int i = 0; i < GORVELTESKAudioProcessor::midiQueueSize + 100; ++i)
        {
            backlog.push_back ({ 0xb0, (uint8_t) (i & 0x7f), (uint8_t) ((i >> 7) & 0x7f) });
            runHostBlock ({ backlog.back() });
        }

        backlog.resize (GORVELTESKAudioProcessor::midiQueueSize - 1);   // what the full queue kept
        reopenEditor();

        const std::vector<Bytes> later { { 0x90, 70, 1 }, { 0x80, 70, 0 } };
        runHostBlock (later);

        auto received = waitForMidiReceived (later.size());
        gorveltest::runMessageLoopUntil ([&]
        {
            received = midiReceived();
            return received.size() >= later.size() && received.back() == PageMidi { 0, later.back() };
        }, 5000);

        ASSERT_GE (received.size(), later.size());
        const auto fromBacklog = received.size() - later.size();

        EXPECT_EQ (std::vector<PageMidi> (received.begin() + (std::ptrdiff_t) fromBacklog, received.end()), onPortZero (later));

        if (fromBacklog > 0)
        {
            const auto firstSeen = std::find (backlog.begin(), backlog.end(), received.front().data);
            ASSERT_NE (firstSeen, backlog.end()) << "the page got something that was never queued";
            const std::vector<Bytes> run (firstSeen, std::min (backlog.end(), firstSeen + (std::ptrdiff_t) fromBacklog));
            EXPECT_EQ (std::vector<PageMidi> (received.begin(), received.begin() + (std::ptrdiff_t) fromBacklog), onPortZero (run))
                << "the part of the backlog that the page got is a run of it, oldest first";
        }
    }
}
