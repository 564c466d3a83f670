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
#include "MessageLoop.h"
#include "PageAccess.h"
#include "PluginProcessor.h"
#include "ProductPageSeam.h"
#include "VirtualMidi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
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
    Bytes sysex (size_t totalLength);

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
            Each read carries a token and is repeated until the answer with its token comes back. */
        juce::var pageValue (const juce::String& expression, int timeoutMs = 30000) const;

        /** The page emits a page-to-native event: emitEvent(eventId, <payload expression>).
            Returns once the page has run it; the editor has handled it by then (the page's events
            and the script's answer travel the same ordered channel to the message thread). */
        void emitFromPage (const juce::String& eventId, const juce::String& payloadExpression) const;

        /** Payloads of the native-to-page events with this id that the page's listener got. */
        juce::Array<juce::var> pageEvents (const juce::String& eventId) const;

        /** Waits, pumping the message loop, until the page holds at least count such events. */
        juce::Array<juce::var> waitForPageEvents (const juce::String& eventId, int count, int timeoutMs = 10000) const;

        std::vector<PageMidi> midiReceived() const;
        std::vector<PageMidi> waitForMidiReceived (size_t count, int timeoutMs = 10000) const;

        std::vector<PortLists> portsChanged() const;

        /** Forgets what the page has recorded so far. */
        void clearPageEvents() const;

        /** The ids of every recorded event, in the order the page got them. */
        std::vector<std::string> pageEventOrder() const;

        //==============================================================================
        // The host's side (plug-in mode): one block of host-track MIDI through processBlock.
        void runHostBlock (const std::vector<Bytes>& messages) const;

        //==============================================================================
        // The devices' side; every wait pumps the message loop.
        static bool waitForMessagesAt (int outputHandle, size_t count, int timeoutMs = 5000);
        static bool waitForConnections (int handle, int count, int timeoutMs = 5000);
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
}
