// The page's "midiOpenInput" and what opened inputs deliver to the page as "midiReceive":
// one event per message with the slot's index, in arrival order, safe against device-list
// rebuilds and against the editor going away.

#include "BridgeTestSupport.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace bridgetest
{
    namespace
    {
        class MidiInput  : public BridgeTest
        {
        protected:
            /** Injects the message and waits until the page has it; returns what the page got since count. */
            std::vector<PageMidi> injectAndReceive (int inputHandle, const Bytes& message, size_t alreadyReceived)
            {
                virtualmidi::inject (inputHandle, message);
                auto received = waitForMidiReceived (alreadyReceived + 1);
                received.erase (received.begin(), received.begin() + (std::ptrdiff_t) std::min (alreadyReceived, received.size()));
                return received;
            }
        };
    }

    TEST_F (MidiInput, OpenRequestsOpenAndStartTheAddressedInputOnce)
    {
        struct OpenCase
        {
            const char* behaviour;
            const char* payload;    // page-side expression
            int requests;           // times the page sends it
            int opened;             // index of the input opened by it, or -1 for none
        };

        const OpenCase cases[]
        {
            { "port -1",              "{ port: -1 }",   1, -1 },
            { "port past the end",    "{ port: 4 }",    1, -1 },
            { "no port: input 0",     "{}",             1,  0 },
            { "port as text",         "{ port: '2' }",  1,  2 },
            { "twice: opened once",   "{ port: 1 }",    2,  1 },
            { "again after opening",  "{ port: 2 }",    3,  2 },
        };

        std::vector<int> inputs;

        for (int i = 0; i < 4; ++i)
            inputs.push_back (virtualmidi::addInputDevice ("In " + std::to_string (i)));

        openEditor (PluginMode::standalone);
        int note = 0;

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.behaviour);

            std::vector<int> opensBefore;

            for (const auto handle : inputs)
                opensBefore.push_back (virtualmidi::totalOpens (handle));

            for (int i = 0; i < c.requests; ++i)
                emitFromPage ("midiOpenInput", c.payload);

            for (size_t i = 0; i < inputs.size(); ++i)
            {
                const auto expectOpen = (int) i == c.opened || opensBefore[i] > 0;
                EXPECT_EQ (virtualmidi::connectionCount (inputs[i]), expectOpen ? 1 : 0) << "input " << i;
                EXPECT_EQ (virtualmidi::totalOpens (inputs[i]), expectOpen ? 1 : 0) << "input " << i;
            }

            if (c.opened < 0)
                continue;

            // Started, and only once: each message arrives exactly once, and the last one is
            // there only once everything before it has arrived.
            clearPageEvents();
            const Bytes first { 0x90, (uint8_t) ++note, 1 }, second { 0x80, (uint8_t) note, 0 }, last { 0xb0, 0x7f, (uint8_t) note };
            virtualmidi::inject (inputs[(size_t) c.opened], first);
            virtualmidi::inject (inputs[(size_t) c.opened], second);
            virtualmidi::inject (inputs[(size_t) c.opened], last);

            waitForMidiReceived (3);
            EXPECT_EQ (midiReceived(), (std::vector<PageMidi> { { c.opened, first }, { c.opened, second }, { c.opened, last } }));
        }
    }

    TEST_F (MidiInput, AnInputThatFailedToOpenIsTriedAgainOnTheNextRequest)
    {
        const auto flaky = virtualmidi::addInputDevice ("Flaky In");
        openEditor (PluginMode::standalone);

        virtualmidi::setFailOpen ("Flaky In", true);
        emitFromPage ("midiOpenInput", "{ port: 0 }");
        EXPECT_EQ (virtualmidi::connectionCount (flaky), 0);

        virtualmidi::setFailOpen ("Flaky In", false);
        emitFromPage ("midiOpenInput", "{ port: 0 }");
        ASSERT_EQ (virtualmidi::connectionCount (flaky), 1);

        EXPECT_EQ (injectAndReceive (flaky, { 0xb0, 1, 64 }, 0), (std::vector<PageMidi> { { 0, { 0xb0, 1, 64 } } }));
    }

    TEST_F (MidiInput, EveryMessageBecomesOneMidiReceiveWithItsSlotIndexAndAllItsBytes)
    {
        const std::vector<Bytes> messages
        {
            { 0x90, 60, 100 },          // note on
            { 0x81, 60, 64 },           // note off
            { 0xa2, 60, 30 },           // polyphonic aftertouch
            { 0xb3, 7, 99 },            // controller
            { 0xc4, 5 },                // program change
            { 0xd5, 40 },               // channel pressure
            { 0xe6, 0, 64 },            // pitch wheel
            { 0xf8 },                   // clock
            { 0xfa },                   // start
            { 0xfc },                   // stop
            { 0xfe },                   // active sensing
            { 0xf1, 0x21 },             // time code quarter frame
            { 0xf2, 0, 8 },             // song position
            { 0xf3, 3 },                // song select
            { 0xf6 },                   // tune request
            sysex (12),
            sysex (300),
            { 0xb0, 0x7f, 0x7f },       // the last: once it is there, everything before it is
        };

        virtualmidi::addInputDevice ("In 0");
        const auto input = virtualmidi::addInputDevice ("In 1");
        virtualmidi::addInputDevice ("In 2");
        openEditor (PluginMode::standalone);

        emitFromPage ("midiOpenInput", "{ port: 1 }");
        ASSERT_EQ (virtualmidi::connectionCount (input), 1);

        std::vector<PageMidi> expected;

        for (const auto& message : messages)
        {
            virtualmidi::inject (input, message);
            expected.push_back ({ 1, message });
        }

        waitForMidiReceived (expected.size());
        EXPECT_EQ (midiReceived(), expected);
    }

    TEST_F (MidiInput, MessagesFromTwoInputsReachThePageInArrivalOrder)
    {
        const auto first = virtualmidi::addInputDevice ("In 0");
        virtualmidi::addInputDevice ("In 1");
        const auto third = virtualmidi::addInputDevice ("In 2");
        openEditor (PluginMode::standalone);

        emitFromPage ("midiOpenInput", "{ port: 0 }");
        emitFromPage ("midiOpenInput", "{ port: 2 }");

        std::vector<PageMidi> expected;

        for (uint8_t i = 0; i < 40; ++i)
        {
            const auto fromThird = (i % 3) == 1;
            const Bytes message { (uint8_t) (fromThird ? 0x92 : 0x90), i, (uint8_t) (i + 1) };
            virtualmidi::inject (fromThird ? third : first, message);
            expected.push_back ({ fromThird ? 2 : 0, message });
        }

        waitForMidiReceived (expected.size());
        EXPECT_EQ (midiReceived(), expected);
    }

    TEST_F (MidiInput, AMessageThatArrivedBeforeARebuildKeepsTheIndexItArrivedWith)
    {
        const auto gone = virtualmidi::addInputDevice ("Gone");
        const auto kept = virtualmidi::addInputDevice ("Kept");
        MidiThreadFence fence;
        openEditor (PluginMode::standalone);

        emitFromPage ("midiOpenInput", "{ port: 1 }");
        ASSERT_EQ (virtualmidi::connectionCount (kept), 1);
        clearPageEvents();

        // Hold the message thread past the poll's due time, so the poll's timer message is
        // already queued; the message that arrives now is posted behind it with index 1 (the
        // fence shows when JUCE's MIDI thread has posted it). Then the device before it goes,
        // and the poll that runs first moves "Kept" to index 0.
        juce::Thread::sleep (pollPeriodMs + 500);
        virtualmidi::inject (kept, { 0x90, 1, 1 });
        ASSERT_TRUE (fence.pass()) << "JUCE's MIDI thread did not hand the message on";
        virtualmidi::removeDevice (gone);

        const auto received = waitForMidiReceived (1);
        ASSERT_EQ (received.size(), 1u);
        EXPECT_EQ (received[0], (PageMidi { 1, { 0x90, 1, 1 } })) << "the index it had when it arrived";

        ASSERT_EQ (portsChanged(), (std::vector<PortLists> { { {}, { "Kept", MidiThreadFence::deviceName } } }));
        EXPECT_EQ (pageEventOrder(), (std::vector<std::string> { "midiPortsChanged", "midiReceive" }))
            << "delivered after the rebuild that changed its index";

        EXPECT_EQ (injectAndReceive (kept, { 0x90, 2, 2 }, 1), (std::vector<PageMidi> { { 0, { 0x90, 2, 2 } } }))
            << "later messages carry the new index";
    }

    TEST_F (MidiInput, MessagesStillPostedWhenTheEditorClosesAreDropped)
    {
        const auto input = virtualmidi::addInputDevice ("In 0");
        MidiThreadFence fence;
        openEditor (PluginMode::standalone);

        emitFromPage ("midiOpenInput", "{ port: 0 }");
        ASSERT_EQ (virtualmidi::connectionCount (input), 1);

        // Not pumping: once the fence passes, all the deliveries wait on the message queue, and
        // they are dispatched after the editor has gone.
        for (uint8_t i = 0; i < 50; ++i)
            virtualmidi::inject (input, { 0x90, i, 100 });

        ASSERT_TRUE (fence.pass()) << "JUCE's MIDI thread did not hand the messages on";
        deleteEditor();
        EXPECT_TRUE (dispatchEverythingPostedSoFar());

        EXPECT_EQ (virtualmidi::connectionCount (input), 0);
    }

    TEST_F (MidiInput, ClosingTheEditorWhileInputsStreamStopsThemBeforeAnythingIsFreed)
    {
        const auto first = virtualmidi::addInputDevice ("In 0");
        const auto unopened = virtualmidi::addInputDevice ("In 1");
        const auto second = virtualmidi::addInputDevice ("In 2");
        openEditor (PluginMode::standalone);

        emitFromPage ("midiOpenInput", "{ port: 0 }");
        emitFromPage ("midiOpenInput", "{ port: 2 }");
        ASSERT_EQ (virtualmidi::connectionCount (first) + virtualmidi::connectionCount (second), 2);

        // About 40,000 messages a second, alternating between the two inputs, from before the
        // editor starts closing until after it is gone: its destructor meets deliveries in
        // progress, and the deliveries already posted find no editor.
        std::atomic<bool> streaming { true };
        std::atomic<int> injected { 0 };

        std::thread flood ([&]
        {
            for (uint8_t i = 0; streaming; ++i)
            {
                virtualmidi::inject ((i & 1) != 0 ? first : second, { 0x90, (uint8_t) (i & 0x7f), 100 });
                ++injected;

                if ((i & 7) == 0)
                    std::this_thread::sleep_for (std::chrono::microseconds (200));
            }
        });

        while (injected < 2000)
            juce::Thread::sleep (5);

        deleteEditor();

        for (const auto atDeletion = injected.load(); injected < atDeletion + 500;)
            juce::Thread::sleep (1);

        streaming = false;
        flood.join();

        EXPECT_TRUE (dispatchEverythingPostedSoFar());

        EXPECT_EQ (virtualmidi::connectionCount (first), 0);
        EXPECT_EQ (virtualmidi::connectionCount (second), 0);
        EXPECT_EQ (virtualmidi::totalOpens (unopened), 0) << "only the opened inputs were ever opened";
    }
}
