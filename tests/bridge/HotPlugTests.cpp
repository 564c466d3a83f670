// Devices plugged in, unplugged or renamed while the editor is open: the 2-second poll rebuilds
// the lists, keeps open devices working under their new ids, closes vanished ones and tells the
// page once with "midiPortsChanged".

#include "BridgeTestSupport.h"

#include <functional>
#include <map>
#include <optional>

namespace bridgetest
{
    namespace
    {
        // Never added to a Rig, so nameOf answers for it instead of looking it up; a case's
        // expected lists use it as the plug-in-mode input list.
        constexpr const char* hostTrack = "DAW";   // key of the host-track pseudo-port in plug-in mode

        /** The virtual devices of one case, by key; a device's key is its first name. */
        struct Rig
        {
            // Each device's handle is filed under its key, and the key is appended to outputKeys
            // or inputKeys, so those keep the order of adding.
            void addOutput (const std::string& key)    { add (key, virtualmidi::addOutputDevice (key), true); }
            void addInput (const std::string& key)     { add (key, virtualmidi::addInputDevice (key), false); }
            // Both look the key up with at, so an unknown key throws; the handle stays in the map
            // after a removal, so restore and the final checks still find it.
            void remove (const std::string& key)       { virtualmidi::removeDevice (handles.at (key)); }
            void restore (const std::string& key)      { virtualmidi::restoreDevice (handles.at (key)); }

            // Only the displayed name changes: the key stays the same, so a case can still say "B"
            // after B was renamed "B renamed".
            void rename (const std::string& key, const std::string& newName)
            {
                virtualmidi::renameDevice (handles.at (key), newName);
                names[key] = newName;
            }

            // The host-track key is answered before names.at, which would throw for it since it
            // has no entry.
            std::string nameOf (const std::string& key) const
            {
                return key == hostTrack ? "DAW (host track)" : names.at (key);
            }

            // Turns key lists into the names the page is expected to show, in the same order, for
            // comparison with a "midiPortsChanged" payload.
            std::vector<std::string> namesOf (const std::vector<std::string>& keys) const
            {
                std::vector<std::string> result;

                for (const auto& key : keys)
                    result.push_back (nameOf (key));

                return result;
            }

            // A repeated key overwrites the handle and name but is appended to the key list a
            // second time.
            void add (const std::string& key, int handle, bool isOutput)
            {
                handles[key] = handle;
                names[key] = key;
                (isOutput ? outputKeys : inputKeys).push_back (key);
            }

            std::map<std::string, int> handles;
            std::map<std::string, std::string> names;
            std::vector<std::string> outputKeys, inputKeys;
        };

        // Both lists are in the page's index order, so a key's position is its port index.
        struct Keys
        {
            std::vector<std::string> outputs, inputs;
        };

        struct Step
        {
            std::function<void (Rig&)> change;   // made between two polls
            // With nullopt, the test checks that a full poll ran without any event, using a marker
            // output.
            std::optional<Keys> event;           // the lists of the one "midiPortsChanged" it causes, or none
        };

        struct HotPlugCase
        {
            const char* name;
            PluginMode mode;
            std::vector<std::string> outputs, inputs;            // devices present when the editor opens, in list order
            std::vector<std::string> openOutputs, openInputs;    // opened by the page before the first step
            std::vector<Step> steps;
            std::vector<std::string> unpluggedAndBack {};        // open devices unplugged and plugged in again between polls

            // Lets googletest print a failing case by its name instead of its bytes.
            friend void PrintTo (const HotPlugCase& c, std::ostream* os)  { *os << c.name; }
        };

        // In OpenOutputRemovedLaterOnesMoveDown, for example, B and C open at 1 and 2; once B is
        // gone, the expected outputs are A and C, so C must still work at index 1 without being
        // opened again.
        const HotPlugCase hotPlugCases[]
        {
            { "UnchangedLists", PluginMode::standalone, { "A", "B" }, { "X", "Y" }, { "A" }, { "Y" },
              { { [] (Rig&) {}, std::nullopt } } },

            { "NameChangeOnlyIsNoChangeUntilSomethingElseChanges", PluginMode::standalone, { "A", "B" }, { "X" }, { "B" }, {},
              { { [] (Rig& r) { r.rename ("B", "B renamed"); }, std::nullopt },
                { [] (Rig& r) { r.addOutput ("C"); }, Keys { { "A", "B", "C" }, { "X" } } } } },

            { "OpenOutputRemovedLaterOnesMoveDown", PluginMode::standalone, { "A", "B", "C" }, { "X" }, { "B", "C" }, {},
              { { [] (Rig& r) { r.remove ("B"); }, Keys { { "A", "C" }, { "X" } } } } },

            { "AllOutputsRemoved", PluginMode::standalone, { "A", "B" }, { "X" }, { "A" }, {},
              { { [] (Rig& r) { r.remove ("A"); r.remove ("B"); }, Keys { {}, { "X" } } } } },

            { "OpenInputRemovedOutputsKeepTheirDevices", PluginMode::standalone, { "A" }, { "X", "Y", "Z" }, { "A" }, { "X", "Z" },
              { { [] (Rig& r) { r.remove ("X"); }, Keys { { "A" }, { "Y", "Z" } } } } },

            { "DevicesAddedStayClosedUntilUsed", PluginMode::standalone, { "A" }, { "X" }, { "A" }, { "X" },
              { { [] (Rig& r) { r.addOutput ("B"); r.addInput ("Y"); }, Keys { { "A", "B" }, { "X", "Y" } } } } },

            { "ReplugUnderANewIdentifierComesLast", PluginMode::standalone, { "A", "B" }, { "X", "Y" }, { "B" }, { "Y" },
              { { [] (Rig& r) { r.remove ("A"); r.addOutput ("A again"); r.remove ("X"); r.addInput ("X again"); },
                  Keys { { "B", "A again" }, { "Y", "X again" } } } } },

            { "RemovedAndRestoredBetweenPollsIsNoChange", PluginMode::standalone, { "A", "B" }, { "X" }, { "B" }, { "X" },
              { { [] (Rig& r) { r.remove ("B"); r.restore ("B"); r.remove ("X"); r.restore ("X"); }, std::nullopt } },
              { "B", "X" } },

            { "PluginModeIgnoresInputsAndAlwaysListsTheHostTrack", PluginMode::plugin, { "A", "B" }, { "X" }, { "A", "B" }, {},
              { { [] (Rig& r) { r.addInput ("Y"); r.remove ("X"); }, std::nullopt },
                { [] (Rig& r) { r.remove ("A"); r.addOutput ("C"); }, Keys { { "B", "C" }, { hostTrack } } } } },
        };

        // Each instance gets one HotPlugCase through GetParam.
        class HotPlug  : public BridgeTest,
                         public ::testing::WithParamInterface<HotPlugCase>
        {
        protected:
            // Returns -1 for an absent key; the position doubles as the page's port index.
            static int indexOf (const std::vector<std::string>& keys, const std::string& key)
            {
                const auto found = std::find (keys.begin(), keys.end(), key);
                return found == keys.end() ? -1 : (int) (found - keys.begin());
            }

            static bool contains (const std::vector<std::string>& keys, const std::string& key)
            {
                return indexOf (keys, key) >= 0;
            }

            // The second data byte is port + 1, so a message sent to port 1 is 0x90 2 99, and the
            // last message at the device shows which port the page used.
            void expectOutputWorksAt (int handle, int port)
            {
                const auto before = messagesAt (handle).size();
                const Bytes message { 0x90, (uint8_t) (port + 1), 99 };
                emitFromPage ("midiSend", "{ port: " + juce::String (port) + ", data: [144, " + juce::String (port + 1) + ", 99] }");

                ASSERT_TRUE (waitForMessagesAt (handle, before + 1));
                EXPECT_EQ (messagesAt (handle).back(), message);
            }

            /** Shows that the poll ran since the last change without telling the page anything: an
                output plugged in now is reported by the next "midiPortsChanged", and nothing came
                before it. Unplugged again afterwards (one more event) when asked. */
            void expectNoEventUntilAMarkerIsPluggedIn (const Rig& rig, const Keys& lists, size_t& events, bool unplugAfterwards)
            {
                // The event count goes into the name, so each marker in one run has a name of its
                // own.
                const auto markerName = "Marker " + std::to_string (events);
                const auto marker = virtualmidi::addOutputDevice (markerName);

                auto withMarker = rig.namesOf (lists.outputs);
                withMarker.push_back (markerName);

                // Waits until events + 1 events have come, that is, one more than this test has
                // seen so far.
                auto changes = waitForPageEvents ("midiPortsChanged", (int) events + 1, pollPeriodMs + gorveltest::hangGuardMs (3000));
                ASSERT_EQ ((size_t) changes.size(), events + 1) << "no poll ran";
                // Indexing at events reads the newest event; the marker is expected last, after
                // every listed output.
                EXPECT_EQ (portListsOf (changes.getReference ((int) events)), (PortLists { withMarker, rig.namesOf (lists.inputs) }))
                    << "the first event since is the marker's";
                ++events;

                if (! unplugAfterwards)
                    return;

                // Removing the marker brings the lists back to the expected ones, which costs one
                // more event; a following step depends on that.
                virtualmidi::removeDevice (marker);
                changes = waitForPageEvents ("midiPortsChanged", (int) events + 1, pollPeriodMs + gorveltest::hangGuardMs (3000));
                ASSERT_EQ ((size_t) changes.size(), events + 1) << "the marker's removal was not reported";
                EXPECT_EQ (portListsOf (changes.getReference ((int) events)), (PortLists { rig.namesOf (lists.outputs), rig.namesOf (lists.inputs) }));
                ++events;
            }

            // Injected at the device as 0x91 with port + 1 as its note, so the page entry shows
            // both the message and the index it arrived under.
            void expectInputWorksAt (int handle, int port)
            {
                const auto before = midiReceived().size();
                const Bytes message { 0x91, (uint8_t) (port + 1), 98 };
                virtualmidi::inject (handle, message);

                const auto received = waitForMidiReceived (before + 1);
                ASSERT_EQ (received.size(), before + 1);
                EXPECT_EQ (received.back(), (PageMidi { port, message }));
            }
        };
    }

    TEST_P (HotPlug, PollRebuildsListsKeepsOpenDevicesAndTellsThePageOnce)
    {
        const auto& c = GetParam();
        const auto plugin = c.mode == PluginMode::plugin;

        Rig rig;

        for (const auto& key : c.outputs)
            rig.addOutput (key);

        for (const auto& key : c.inputs)
            rig.addInput (key);

        openEditor (c.mode);

        // An empty send is enough to open the output, since only the device's opening is being
        // checked here.
        for (const auto& key : c.openOutputs)
            emitFromPage ("midiSend", "{ port: " + juce::String (indexOf (c.outputs, key)) + ", data: [] }");

        for (const auto& key : c.openInputs)
            emitFromPage ("midiOpenInput", "{ port: " + juce::String (indexOf (c.inputs, key)) + " }");

        // Every device the case opened must have exactly one connection before any step changes
        // anything.
        for (const auto& key : c.openOutputs)
            ASSERT_EQ (virtualmidi::connectionCount (rig.handles.at (key)), 1) << key;

        for (const auto& key : c.openInputs)
            ASSERT_EQ (virtualmidi::connectionCount (rig.handles.at (key)), 1) << key;

        // In plug-in mode the page is only told of the host track as input, whatever input devices
        // exist.
        Keys lists { c.outputs, plugin ? std::vector<std::string> { hostTrack } : c.inputs };
        // The number of "midiPortsChanged" events the page has received so far, including marker
        // events.
        size_t events = 0;

        for (size_t s = 0; s < c.steps.size(); ++s)
        {
            SCOPED_TRACE ("step " + std::to_string (s + 1));
            const auto& step = c.steps[s];
            step.change (rig);

            if (! step.event.has_value())
            {
                // One full poll gives a change a chance to be reported, and the marker then shows
                // that nothing was; the marker is unplugged again so that the next step starts
                // from the expected lists.
                gorveltest::runMessageLoopFor (oneFullPollMs);
                expectNoEventUntilAMarkerIsPluggedIn (rig, lists, events, true);
                continue;
            }

            const auto changes = waitForPageEvents ("midiPortsChanged", (int) events + 1, pollPeriodMs + gorveltest::hangGuardMs (3000));
            ASSERT_EQ ((size_t) changes.size(), events + 1) << "no event for this step";

            // Later steps and the final checks use these lists, so indexes follow each rebuild.
            lists = *step.event;
            EXPECT_EQ (portListsOf (changes.getReference ((int) events)),
                       (PortLists { rig.namesOf (lists.outputs), rig.namesOf (lists.inputs) }));
            ++events;
        }

        // Open devices: kept (never opened again) and working under their new ids, or closed.
        for (const auto& key : c.openOutputs)
        {
            SCOPED_TRACE ("open output " + key);
            const auto handle = rig.handles.at (key);

            // A device unplugged and plugged back between polls is only checked for not being
            // opened again; it is not expected to work.
            if (contains (c.unpluggedAndBack, key))
                EXPECT_EQ (virtualmidi::totalOpens (handle), 1) << "the slot kept its device object";
            else if (contains (lists.outputs, key))
                expectOutputWorksAt (handle, indexOf (lists.outputs, key));
            else
                EXPECT_EQ (virtualmidi::connectionCount (handle), 0) << "a vanished output is closed";

            // This holds on every branch: kept, moved or closed, the device object is opened at
            // most once.
            EXPECT_EQ (virtualmidi::totalOpens (handle), 1) << "never opened again";
        }

        for (const auto& key : c.openInputs)
        {
            SCOPED_TRACE ("open input " + key);
            const auto handle = rig.handles.at (key);

            if (contains (c.unpluggedAndBack, key))
                EXPECT_EQ (virtualmidi::totalOpens (handle), 1) << "the slot kept its device object";
            else if (contains (lists.inputs, key))
                expectInputWorksAt (handle, indexOf (lists.inputs, key));
            else
                EXPECT_EQ (virtualmidi::connectionCount (handle), 0) << "a vanished input is stopped and closed";

            EXPECT_EQ (virtualmidi::totalOpens (handle), 1) << "never opened again";
        }

        // Listed devices that the page never used have no device until the page uses them.
        for (int port = 0; port < (int) lists.outputs.size(); ++port)
        {
            const auto& key = lists.outputs[(size_t) port];

            if (! contains (c.openOutputs, key))
            {
                SCOPED_TRACE ("unused output " + key);
                EXPECT_EQ (virtualmidi::totalOpens (rig.handles.at (key)), 0);
                // Sending through the page opens the output on first use, at its current index.
                expectOutputWorksAt (rig.handles.at (key), port);
            }
        }

        // Skipped in plug-in mode: the only listed input there is the host track, which has no
        // handle.
        for (int port = 0; port < (int) lists.inputs.size() && ! plugin; ++port)
        {
            const auto& key = lists.inputs[(size_t) port];

            if (! contains (c.openInputs, key))
            {
                SCOPED_TRACE ("unused input " + key);
                EXPECT_EQ (virtualmidi::totalOpens (rig.handles.at (key)), 0);
                // Unlike outputs, an input only opens when asked for, so it is opened before
                // injecting.
                emitFromPage ("midiOpenInput", "{ port: " + juce::String (port) + " }");
                expectInputWorksAt (rig.handles.at (key), port);
            }
        }

        for (const auto& key : rig.inputKeys)
        {
            if (plugin)
            {
                // This covers inputs added during the steps too, such as Y in the plug-in case.
                EXPECT_EQ (virtualmidi::totalOpens (rig.handles.at (key)), 0) << "plug-in mode opens no input device";
            }
        }

        // One event per change, and none after the last.
        gorveltest::runMessageLoopFor (oneFullPollMs);
        // The marker stays plugged in, since no step follows that needs the lists as they were.
        expectNoEventUntilAMarkerIsPluggedIn (rig, lists, events, false);
    }

    // The test instances are named after the cases, so their names must be valid googletest names.
    static std::string caseName (const ::testing::TestParamInfo<HotPlugCase>& hotPlugCase)
    {
        return hotPlugCase.param.name;
    }

    INSTANTIATE_TEST_SUITE_P (Cases, HotPlug, ::testing::ValuesIn (hotPlugCases), caseName);
}
