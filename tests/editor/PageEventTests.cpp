// Events across the web view's bridge: the page's "gvStateChanged" into the processor, ids and
// payloads that the editor must ignore, and events from the editor to the page's listeners.

#include "EditorTestSupport.h"

#include <initializer_list>
#include <iterator>
#include <utility>
#include "MachineSpeed.h"

namespace gorveltest
{
    namespace
    {
        // Shares EditorTest's setup, including the virtual MIDI devices and the fixture page that
        // HostedEditor waits for.
        class PageEvents  : public EditorTest {};

        /** A per-instance state whose note-thru port is the output of that name. */
        juce::String stateNamingThruPort (const juce::String& portName, int serial)
        {
            // The serial keeps each state text distinct, so two states naming the same port still
            // differ and a wait for the new one cannot match the old. For example ("Thru", 2)
            // gives {"ports":{"outputs":[{"portName":"Thru"}]},"n":2}.
            return R"({"ports":{"outputs":[{"portName":)" + jsString (portName) + "}]},\"n\":" + juce::String (serial) + "}";
        }

        // Ids are list positions, read from entries.size() before each add, matching the id fields
        // in the editor's own port lists.
        juce::var portList (const juce::StringArray& names)
        {
            juce::Array<juce::var> entries;

            for (const auto& name : names)
            {
                auto entry = std::make_unique<juce::DynamicObject>();
                entry->setProperty ("id", entries.size());
                entry->setProperty ("name", name);
                // The var takes the DynamicObject over. The unique_ptr only guards it until then.
                entries.add (juce::var (entry.release()));
            }

            return entries;
        }

        juce::var portsChangedPayload (const juce::StringArray& outputs, const juce::StringArray& inputs)
        {
            auto payload = std::make_unique<juce::DynamicObject>();
            payload->setProperty ("outputs", portList (outputs));
            payload->setProperty ("inputs", portList (inputs));
            return juce::var (payload.release());
        }

        /** The "name" of each entry of a page-side port list. */
        juce::StringArray namesIn (const juce::var& portList)
        {
            juce::StringArray names;

            // A value that is not an array gives an empty list instead of failing, so a malformed
            // payload shows up as a mismatch of names.
            if (const auto* entries = portList.getArray())
                for (const auto& entry : *entries)
                    names.add (entry["name"].toString());

            return names;
        }

        // The bytes become plain numbers in a JSON array under "data", next to the port number,
        // the shape compared against what the page receives.
        juce::var midiReceivePayload (int port, std::initializer_list<int> bytes)
        {
            juce::Array<juce::var> data;

            for (auto b : bytes)
                data.add (b);

            auto payload = std::make_unique<juce::DynamicObject>();
            payload->setProperty ("port", port);
            payload->setProperty ("data", data);
            return juce::var (payload.release());
        }
    }

    TEST_F (PageEvents, StateFromThePageReachesTheProcessorAsText)
    {
        struct StateCase
        {
            const char* payload;        // page-side expression
            juce::String stored;
        };

        // Non-string states are stored as their text: true as "1", false as "0", numbers as their
        // digits. Null, a missing state, a payload that is not an object, and an array all store
        // the empty string, and extra properties are ignored.
        const StateCase cases[]
        {
            { R"({ state: "{\"channel\":2,\"ports\":{}}" })",                       R"({"channel":2,"ports":{}})" },
            { R"({ state: "  spaced\n\ttext, \"quoted\", back\\slash " })", "  spaced\n\ttext, \"quoted\", back\\slash " },
            { R"({ state: "" })",            "" },
            { R"({ state: null })",          "" },
            { R"({})",                       "" },
            { R"({ other: "x" })",           "" },
            { R"("not an object")",          "" },
            { R"([1, 2])",                   "" },
            { R"({ state: true })",          "1" },
            { R"({ state: false })",         "0" },
            { R"({ state: 7 })",             "7" },
            { R"({ state: -12 })",           "-12" },
            { R"({ state: "x", more: 1 })",  "x" },
        };

        // An output used only as a fence for the two-in-a-row check at the end of each mode.
        const auto fenceOutput = virtualmidi::addOutputDevice ("Fence");

        for (const auto mode : { PluginMode::standalone, PluginMode::plugin })
        {
            SCOPED_TRACE (toString (mode));

            auto processor = makeProcessor (mode);
            const HostedEditor hosted (*processor);
            ASSERT_TRUE (hosted.waitForFixturePage());

            for (const auto& c : cases)
            {
                SCOPED_TRACE (c.payload);
                // Each case starts from a text different from every expected result, so the wait
                // below ends exactly when this event has been stored.
                const juce::String before ("state before the event");
                processor->setPerInstanceState (before);

                ASSERT_TRUE (emitFromPage (hosted, "gvStateChanged", c.payload).succeeded);
                EXPECT_TRUE (runMessageLoopUntil ([&] { return processor->getPerInstanceState() != before; }, gorveltest::hangGuardMs (10000)));
                // Checked after the wait, so a value that differs from both the old text and the
                // expected one fails here, not as a timeout.
                EXPECT_EQ (processor->getPerInstanceState(), c.stored);
            }

            // Two in a row: both are taken in turn and the second stays. The page's events are
            // handled in order, so once the "midiSend" after them reaches its device, both were.
            virtualmidi::takeMessagesAt (fenceOutput);
            // Two states and a midiSend in one script, emitted back to back with no waiting
            // between them.
            ASSERT_TRUE (hosted.evaluate (R"(window.__JUCE__.backend.emitEvent("gvStateChanged", { state: "first" });
                                             window.__JUCE__.backend.emitEvent("gvStateChanged", { state: "second" });
                                             window.__JUCE__.backend.emitEvent("midiSend", { port: 0, data: [0xf8] }); true)").succeeded);
            // The fence's record was emptied just before the script, so any message now at the
            // fence comes from this script's midiSend.
            EXPECT_TRUE (runMessageLoopUntil ([&] { return ! virtualmidi::messagesAt (fenceOutput).empty(); }, gorveltest::hangGuardMs (10000)));
            EXPECT_EQ (processor->getPerInstanceState(), "second");
        }
    }

    TEST_F (PageEvents, WrongCaseIdsAndEventsWithoutPayloadDoNothing)
    {
        // Seen at the virtual MIDI outputs: a state that reached the processor would open its
        // note-thru port ("Wrong"), or (an empty state) close "Thru", which the next state reopens;
        // a "midiSend" that was taken would reach "Wrong" (port 1).
        const auto thru = virtualmidi::addOutputDevice ("Thru");
        const auto wrong = virtualmidi::addOutputDevice ("Wrong");
        // jsString makes the state text one JS string literal, which goes into the payload
        // expression as its state property.
        const auto wrongState = jsString (stateNamingThruPort ("Wrong", 0));

        // Ids differing from the real ones only in case or by a trailing space, and a
        // gvStateChanged with an empty or undefined payload, must all be ignored.
        const juce::String ignored[][2]
        {
            { "gvstatechanged",  "{ state: " + wrongState + " }" },
            { "GvStateChanged",  "{ state: " + wrongState + " }" },
            { "GVSTATECHANGED",  "{ state: " + wrongState + " }" },
            { "gvStateChanged ", "{ state: " + wrongState + " }" },
            { "gvStateChanged",  "" },
            { "gvStateChanged",  "undefined" },
            { "midisend",        "{ port: 1, data: [144, 60, 100] }" },
            { "MidiSend",        "{ port: 1, data: [144, 60, 100] }" },
        };

        for (const auto mode : { PluginMode::standalone, PluginMode::plugin })
        {
            SCOPED_TRACE (toString (mode));

            auto processor = makeProcessor (mode);
            // The starting state names "Thru", so that output is open with exactly one connection
            // before the editor exists.
            processor->setPerInstanceState (stateNamingThruPort ("Thru", 0));
            ASSERT_EQ (virtualmidi::connectionCount (thru), 1);

            const HostedEditor hosted (*processor);
            ASSERT_TRUE (hosted.waitForFixturePage());

            // Raised for each fence, so each fence state differs from the previous one and
            // waitForState cannot be satisfied early.
            int serial = 0;

            for (const auto& event : ignored)
            {
                SCOPED_TRACE ((event[0] + " " + event[1]).toStdString());
                // Open counts are taken per event, so one event that slipped through shows as a
                // raised count here rather than in a later case.
                const auto thruOpensBefore = virtualmidi::totalOpens (thru);
                const auto wrongOpensBefore = virtualmidi::totalOpens (wrong);
                // Empties the record of "Wrong", so the empty check below sees only what arrived
                // during this event.
                virtualmidi::takeMessagesAt (wrong);

                ASSERT_TRUE (emitFromPage (hosted, event[0], event[1]).succeeded);

                // The page's events are handled in order: once this one is stored, the one above was seen.
                const auto fence = stateNamingThruPort ("Thru", ++serial);
                ASSERT_TRUE (emitFromPage (hosted, "gvStateChanged", "{ state: " + jsString (fence) + " }").succeeded);
                // Waits until the processor holds this exact fence text, which the ordering in the
                // comment above makes proof that the ignored event was handled.
                ASSERT_TRUE (waitForState (*processor, fence));

                EXPECT_EQ (virtualmidi::totalOpens (wrong), wrongOpensBefore);
                EXPECT_TRUE (virtualmidi::messagesAt (wrong).empty());
                EXPECT_EQ (virtualmidi::totalOpens (thru), thruOpensBefore);
                // Thru still has exactly one connection, so no event opened it a second time or
                // left it closed.
                EXPECT_EQ (virtualmidi::connectionCount (thru), 1);
            }
        }
    }

    // Payloads with quotes, backslashes, line breaks, a closing script tag, empty lists and two
    // byte lists must reach the page's listeners unchanged and in the order sent, in both modes.
    TEST_F (PageEvents, EventsFromTheEditorReachPageListenersUnchanged)
    {
        const std::pair<const char*, juce::var> events[]
        {
            { "midiPortsChanged", portsChangedPayload ({ "Quote \" here", "Back\\slash \\\\ two", "It's 'single'" },
                                                       { "DAW (host track)" }) },
            { "midiPortsChanged", portsChangedPayload ({ "Line\nBreak\r\n", "\\n is not a break", "</script>" }, {}) },
            { "midiPortsChanged", portsChangedPayload ({}, {}) },
            { "midiReceive", midiReceivePayload (0, { 0x90, 60, 127 }) },
            { "midiReceive", midiReceivePayload (0, { 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7 }) },
        };

        for (const auto mode : { PluginMode::standalone, PluginMode::plugin })
        {
            SCOPED_TRACE (toString (mode));

            auto processor = makeProcessor (mode);
            const HostedEditor hosted (*processor);
            ASSERT_TRUE (hosted.waitForFixturePage());

            // Made after the page is ready and before the editor emits anything, so it catches
            // every event sent below.
            const PageEventRecorder recorder (hosted.getWebView());

            // All five are sent at once without waiting, so the order of arrival is the editor's
            // order.
            for (const auto& [eventId, payload] : events)
                hosted.getWebView().emitEventIfBrowserIsVisible (eventId, payload);

            const auto received = recorder.waitForEvents ((int) std::size (events));
            ASSERT_EQ (received.size(), (int) std::size (events));

            for (int i = 0; i < received.size(); ++i)
            {
                EXPECT_EQ (received[i]["id"].toString(), juce::String (events[i].first));
                // Both sides are written as single-line JSON, so values, property order and
                // escaping must all match.
                EXPECT_EQ (juce::JSON::toString (received[i]["payload"], true), juce::JSON::toString (events[i].second, true));
            }
        }
    }

    TEST_F (PageEvents, NonAsciiTextCrossesTheBridgeBothWays)
    {
        // Built from explicit UTF-8 bytes, so the same text is used for both directions of the
        // bridge.
        const juce::String text (juce::CharPointer_UTF8 ("Kl\xc3\xa4nge \xe2\x82\xac \xe2\x80\xa8 \xf0\x9f\x8e\xb9"));

        auto processor = makeProcessor (PluginMode::plugin);
        const HostedEditor hosted (*processor);
        ASSERT_TRUE (hosted.waitForFixturePage());

        // Page to processor: the text goes in as a JS string literal inside a gvStateChanged
        // payload.
        ASSERT_TRUE (emitFromPage (hosted, "gvStateChanged", "{ state: " + jsString (text) + " }").succeeded);
        EXPECT_TRUE (waitForState (*processor, text));

        // The editor's own event: a device plugged in under a non-ASCII name reaches the page
        // through the device poll, with its name unchanged.
        const PageEventRecorder recorder (hosted.getWebView());
        // Processor to page: a device added under the text as its name, which the editor's poll
        // then reports.
        virtualmidi::addOutputDevice (text.toStdString());

        // Only one event is expected, the poll's midiPortsChanged, so the wait covers at least one
        // poll.
        const auto received = recorder.waitForEvents (1, gorveltest::hangGuardMs (10000));
        ASSERT_EQ (received.size(), 1);
        EXPECT_EQ (received[0]["id"].toString(), "midiPortsChanged");
        EXPECT_EQ (juce::JSON::toString (received[0]["payload"], true),
                   juce::JSON::toString (portsChangedPayload ({ text }, { "DAW (host track)" }), true));
    }

    TEST_F (PageEvents, ADeviceNameThatIsNotUtf8ReachesThePageOneCharacterPerByte)
    {
        // Older drivers name their ports in Latin-1. A name that is not well-formed UTF-8 is
        // shown one character per byte, and reading it stays within the name.
        const std::pair<std::string, juce::String> names[]
        {
            { "Synth \xe9t\xe9",   juce::CharPointer_UTF8 ("Synth \xc3\xa9t\xc3\xa9") },
            { "Lead \xc3" "A",      juce::CharPointer_UTF8 ("Lead \xc3\x83" "A") },
            { "Cut \xe2\x82",       juce::CharPointer_UTF8 ("Cut \xc3\xa2\xc2\x82") },
            { "Long \xc0\xaf",      juce::CharPointer_UTF8 ("Long \xc3\x80\xc2\xaf") },
        };

        auto processor = makeProcessor (PluginMode::plugin);
        const HostedEditor hosted (*processor);
        ASSERT_TRUE (hosted.waitForFixturePage());

        // One recorder for all four names, so the n-th event it holds must list the first n names.
        const PageEventRecorder recorder (hosted.getWebView());
        juce::StringArray listed;

        for (const auto& [raw, shown] : names)
        {
            SCOPED_TRACE (shown);
            virtualmidi::addOutputDevice (raw);
            listed.add (shown);

            // Each name is added alone and waited for before the next, so every poll adds exactly
            // one name and only the last event is compared.
            const auto received = recorder.waitForEvents (listed.size(), gorveltest::hangGuardMs (10000));
            ASSERT_EQ (received.size(), listed.size());
            EXPECT_EQ (juce::JSON::toString (received.getLast()["payload"], true),
                       juce::JSON::toString (portsChangedPayload (listed, { "DAW (host track)" }), true));
        }
    }

    TEST_F (PageEvents, DeviceNamesOfAnyTextReachThePageInTheEditorsOwnEvents)
    {
        // The editor's own events to the page: "midiPortsChanged" when a device is plugged in
        // (its poll), "midiReceive" from an opened input (standalone) or the host track (plug-in).
        // Each name joins the lists on a poll of its own, so each event is checked in turn; an
        // event that the page could not evaluate never arrives.
        const std::pair<const char*, juce::String> names[]
        {
            { "apostrophe",     "Bob's Keys" },
            { "double quotes",  "The \"Red\" One" },
            { "backslashes",    "C:\\Synth\\" },
            { "script end tag", "</script><script>throw 1</script>" },
            { "line break",     "Upper\nLower" },
            { "beyond ASCII",   juce::CharPointer_UTF8 ("T\xc3\xb3ne \xe2\x80\x93 \xe9\x8d\xb5\xe7\x9b\xa4 \xf0\x9f\x8e\xb9") },
        };

        for (const auto mode : { PluginMode::standalone, PluginMode::plugin })
        {
            SCOPED_TRACE (toString (mode));
            // Each mode starts with no devices, so the lists hold only names added in this pass.
            virtualmidi::reset();

            auto processor = makeProcessor (mode);
            const HostedEditor hosted (*processor);
            ASSERT_TRUE (hosted.waitForFixturePage());

            const PageEventRecorder recorder (hosted.getWebView());
            juce::StringArray listed;
            // Events expected so far: two per name, a ports change and then a receive, so after
            // name i the recorder holds 2(i+1).
            int eventCount = 0;

            for (int i = 0; i < (int) std::size (names); ++i)
            {
                const auto& [label, name] = names[i];
                SCOPED_TRACE (label);

                virtualmidi::addOutputDevice (name.toStdString());
                // An input of the same name. In standalone mode it joins the inputs list and is
                // opened as port i below.
                const auto input = virtualmidi::addInputDevice (name.toStdString());

                listed.add (name);

                auto events = recorder.waitForEvents (++eventCount);
                ASSERT_EQ (events.size(), eventCount) << "the page got no \"midiPortsChanged\"";
                const auto portsChanged = events.getLast();
                EXPECT_EQ (portsChanged["id"].toString(), "midiPortsChanged");
                EXPECT_EQ (namesIn (portsChanged["payload"]["outputs"]), listed);
                // Standalone lists the added inputs by name. Plug-in lists only the pseudo-port,
                // whatever inputs exist.
                EXPECT_EQ (namesIn (portsChanged["payload"]["inputs"]),
                           mode == PluginMode::standalone ? listed : juce::StringArray { "DAW (host track)" });

                // The note number is the name's index, so each receive is distinct. With six names
                // it stays a valid data byte.
                const std::initializer_list<int> note { 0x90, i, 100 };

                if (mode == PluginMode::standalone)
                {
                    // JUCE's web view may hand the answer of an event in flight to this script's
                    // caller: the open is awaited, not taken for done when the script returns.
                    ASSERT_TRUE (emitFromPage (hosted, "midiOpenInput", "{ port: " + juce::String (i) + " }").succeeded);
                    // Exactly one connection means the editor has opened this input, so the
                    // injected note has a listener.
                    ASSERT_TRUE (runMessageLoopUntil ([&] { return virtualmidi::connectionCount (input) == 1; }, gorveltest::hangGuardMs (10000)));
                    virtualmidi::inject (input, std::vector<uint8_t> (note.begin(), note.end()));
                }
                else
                {
                    juce::AudioBuffer<float> audio (2, 64);
                    juce::MidiBuffer midi;
                    midi.addEvent (juce::MidiMessage::noteOn (1, i, (juce::uint8) 100), 0);
                    // A note-on at sample 0 in one block stands for the host track's MIDI reaching
                    // the plug-in.
                    processor->processBlock (audio, midi);
                }

                events = recorder.waitForEvents (++eventCount);
                ASSERT_EQ (events.size(), eventCount) << "the page got no \"midiReceive\"";
                EXPECT_EQ (events.getLast()["id"].toString(), "midiReceive");
                EXPECT_EQ (juce::JSON::toString (events.getLast()["payload"], true),
                           juce::JSON::toString (midiReceivePayload (mode == PluginMode::standalone ? i : 0, note), true));
            }
        }
    }
}
