#pragma once

// Shared set-up of the MIDI bridge tests: a real editor in a real web view on a fixture page
// served from 127.0.0.1, JUCE's real MIDI code on the virtual MIDI system, and helpers that act
// as the page (events it emits, events its listeners recorded), as the host (blocks of host-track
// MIDI) and as the user plugging devices in and out.
//
// The tests run on the message thread. While a test is not pumping the message loop, no timer,
// page event or posted delivery of the editor can run: device changes made in between are
// atomic as far as the device-list poll is concerned.

#include "EditorHost.h"
#include "LoopbackHttpServer.h"
#include "MachineSpeed.h"
#include "MessageLoop.h"
#include "PageAccess.h"
#include "PluginProcessor.h"
#include "ProductPageSeam.h"
#include "VirtualMidi.h"
#include "VirtualMidiTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace bridgetest
{
    using Bytes = std::vector<uint8_t>;
    using gorveltest::PluginMode;

    /** The period of the editor's device-list poll, and a wait that always spans one poll. */
    constexpr int pollPeriodMs = 2000;
    constexpr int oneFullPollMs = 2500;

    /** One "midiReceive" as the page got it. */
    struct PageMidi
    {
        int port = -1;
        Bytes data;

        bool operator== (const PageMidi& other) const  { return port == other.port && data == other.data; }
    };

    void PrintTo (const PageMidi&, std::ostream*);

    /** The "outputs" and "inputs" names of one "midiPortsChanged", checked to carry ids 0, 1, 2… */
    struct PortLists
    {
        std::vector<std::string> outputs, inputs;

        bool operator== (const PortLists& other) const  { return outputs == other.outputs && inputs == other.inputs; }
    };

    void PrintTo (const PortLists&, std::ostream*);

    /** A system-exclusive message of the given total length, F0 and F7 included. */
    using virtualmidi::testsupport::sysex;

    /** Message number key of a stream whose order and bytes a test checks: a three-byte
        note-type message (note off, note on, polyphonic aftertouch or pitch wheel by the key's
        two low bits, all echoed by the note-thru port) whose channel and data bytes carry the
        rest of the key. Distinct for keys below 2^20. */
    Bytes keyedMessage (int key);

    /** The key of a message made by keyedMessage, or -1 when it is not one. */
    int keyOf (const Bytes& message);

    /** keyedMessage of firstKey, firstKey + 1, … count of them. */
    std::vector<Bytes> keyedMessages (int firstKey, int count);

    /** One host block: the messages in their order, spread over the first samples of the block
        (a single sample: all at its start). Quick at any size. */
    juce::MidiBuffer hostBlock (const std::vector<Bytes>& messages, int samples = 512);

    /** What the page's key check (BridgeTest::startPageKeyCheck) has seen so far. */
    struct PageKeyCheck
    {
        int count = 0;          // "midiReceive" events
        int outOfOrder = 0;     // keys not above the one before (late, repeated)
        int malformed = 0;      // messages that are no keyedMessage
        int otherPort = 0;      // events from another port than the checked one
        int first = -1, last = -1;
        std::vector<double> longGaps;          // gaps between arrivals over 4 ms, page clock ms
        std::vector<double> portsChangedAt;    // arrival of each "midiPortsChanged", page wall clock ms
    };

    /** Calls tick (0), tick (1)… from a thread of its own, one call per millisecond, until
        ticks calls were made (a negative count: until stop()). A late thread catches up without
        sleeping, so the average rate holds. */
    class MillisecondTicker
    {
    public:
        MillisecondTicker (std::function<void (int)> tick, int ticks = -1);
        ~MillisecondTicker();

        void stop();
        bool finished() const           { return done.load(); }
        int ticksDone() const           { return count.load(); }

        /** When the thread began and ended its ticks (juce::Time::getMillisecondCounterHiRes). */
        double startedAt() const        { return started.load(); }
        double finishedAt() const       { return ended.load(); }

    private:
        std::atomic<bool> running { true }, done { false };
        std::atomic<int> count { 0 };
        std::atomic<double> started { 0 }, ended { 0 };
        std::thread thread;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MillisecondTicker)
    };

    /** Shows when JUCE's MIDI thread has handed on everything injected before: an input device
        of its own, opened through JUCE by the test. JUCE has one MIDI thread for all its inputs
        and it delivers their events in the order the system queued them, so once a marker
        injected here has reached this input's callback, every message injected anywhere before
        it has reached its own input's callback (or was lost by the system, see
        sequencerEventsLost). Make it before the editor opens: the device is listed among the
        inputs, after the others made before it.
    */
    class MidiThreadFence final : private juce::MidiInputCallback
    {
    public:
        static constexpr const char* deviceName = "MIDI thread fence";

        MidiThreadFence();
        ~MidiThreadFence() override;

        /** Injects a marker and waits, without running the message loop, until it is delivered.
            A marker that finds the system's queue full is lost: another follows each second. */
        bool pass (int timeoutMs = gorveltest::hangGuardMs (10000));

        /** Markers that the system lost; counts every marker injected before the last pass. */
        int markersLost() const     { return markersInjected - markersDelivered.load(); }

    private:
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&) override;

        const int device;
        std::unique_ptr<juce::MidiInput> input;
        int markersInjected = 0;                    // the test's thread only
        std::atomic<int> markersDelivered { 0 };    // written by JUCE's MIDI thread
        std::atomic<int> lastDelivered { -1 };      // written by JUCE's MIDI thread
        juce::WaitableEvent delivered;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiThreadFence)
    };

    /** Events that the sequencer dropped because a client's input queue was full (ALSA's
        "events lost" count), summed over every client of this process. */
    int sequencerEventsLost();

    /** Base of the bridge tests: a fixture server for the suite, the shared fixture page as the
        product page, and an empty virtual MIDI system at the start and end of every test.
    */
    class BridgeTest  : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite();
        static void TearDownTestSuite();
        void SetUp() override;
        void TearDown() override;

        /** A processor made by the mode's wrapper, and its editor on screen with the fixture page
            loaded. The devices that the editor lists are the ones present now. */
        void openEditor (PluginMode mode, const juce::String& page = "product-page.html");

        /** Deletes the editor as a host closing its window does; the processor stays. */
        void deleteEditor();

        /** A new editor for the same processor, on the same page, as a host opening it again does. */
        void reopenEditor();

        GORVELTESKAudioProcessor& processor() const      { return *audioProcessor; }
        gorveltest::HostedEditor& hosted() const         { return *host; }

        //==============================================================================
        // The page's side.

        /** The value of a page expression, read reliably: JUCE 8.0.6's Linux web view answers every
            script it runs, emitted events included, and hands the answers to the waiting callers
            in turn, so a read made while events are in flight can get another script's answer.
            The expression runs once and its value waits in the page under a token; reads of that
            value are repeated until the answer with the token comes back. */
        juce::var pageValue (const juce::String& expression, int timeoutMs = gorveltest::hangGuardMs (30000)) const;

        /** The page emits a page-to-native event: emitEvent(eventId, <payload expression>).
            Returns once the page has run it; the editor has handled it by then (the page's events
            and the script's answer travel the same ordered channel to the message thread). */
        void emitFromPage (const juce::String& eventId, const juce::String& payloadExpression) const;

        /** Payloads of the native-to-page events with this id that the page's listener got. */
        juce::Array<juce::var> pageEvents (const juce::String& eventId) const;

        /** Waits, pumping the message loop, until the page holds at least count such events. */
        juce::Array<juce::var> waitForPageEvents (const juce::String& eventId, int count, int timeoutMs = gorveltest::hangGuardMs (10000)) const;

        std::vector<PageMidi> midiReceived() const;
        std::vector<PageMidi> waitForMidiReceived (size_t count, int timeoutMs = gorveltest::hangGuardMs (10000)) const;

        std::vector<PortLists> portsChanged() const;

        /** Forgets what the page has recorded so far. */
        void clearPageEvents() const;

        /** The ids of every recorded event, in the order the page got them. */
        std::vector<std::string> pageEventOrder() const;

        /** From now on the page checks every "midiReceive" against keyedMessage: from the given
            port, well formed, keys rising. It keeps counts, not the messages, so a flood costs the
            page no memory. Also gives the page __gvKeyed (key), keyedMessage's bytes as an array.
            Once per page. */
        void startPageKeyCheck (int port) const;
        PageKeyCheck pageKeyCheck (int timeoutMs = gorveltest::hangGuardMs (30000)) const;

        //==============================================================================
        // The host's side (plug-in mode): one block of host-track MIDI through processBlock.
        void runHostBlock (const std::vector<Bytes>& messages) const;

        /** Runs host blocks of the probe until the page gets it. A probe that finds the host-track
            queue full is dropped, so its arrival shows that the editor's drains have emptied the
            queue since. False when none arrived in time. */
        bool pushUntilThePageGets (const Bytes& probe, int timeoutMs = gorveltest::hangGuardMs (20000)) const;

        //==============================================================================
        /** Runs the message loop until everything posted to it so far has been dispatched. */
        static bool dispatchEverythingPostedSoFar (int timeoutMs = gorveltest::hangGuardMs (20000));

        //==============================================================================
        // The devices' side; every wait pumps the message loop.
        static bool waitForMessagesAt (int outputHandle, size_t count, int timeoutMs = gorveltest::hangGuardMs (5000));
        static bool waitForConnections (int handle, int count, int timeoutMs = gorveltest::hangGuardMs (5000));
        static std::vector<Bytes> messagesAt (int outputHandle);

        static juce::String pageUrl (const juce::String& page);

    private:
        std::unique_ptr<GORVELTESKAudioProcessor> audioProcessor;
        std::unique_ptr<gorveltest::HostedEditor> host;
    };

    /** The bytes of a page-side "data" array. */
    Bytes bytesOf (const juce::var& data);

    /** Reads a "midiPortsChanged" payload; fails the test when an id is not its index. */
    PortLists portListsOf (const juce::var& payload);

    /** Checks what the page got from the host track after a backlog went to an editor whose
        page was still loading: the newest part of the backlog (none of it, some or all), then
        one probe or more (BridgeTest::pushUntilThePageGets), then exactly the later messages.
        Returns how many of the backlog the page got. */
    size_t expectBacklogTailThenProbesThenLater (const std::vector<PageMidi>& received, const std::vector<Bytes>& backlog,
                                                 const Bytes& probe, const std::vector<Bytes>& later);
}
