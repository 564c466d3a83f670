// The page's "midiSend" to MIDI output devices: which payloads reach which device, with which
// bytes, and when a device is opened. Sending works alike in both modes, so the table runs in both.

#include "BridgeTestSupport.h"

namespace bridgetest
{
    namespace
    {
        // Builds the page-side text of a JavaScript array literal from the bytes, e.g. { 240, 1,
        // 247 } becomes "[240,1,247]", so the 300-byte system exclusive message can be spliced
        // into a payload expression.
        juce::String jsArray (const Bytes& bytes)
        {
            juce::StringArray items;

            for (const auto b : bytes)
                items.add (juce::String ((int) b));

            return "[" + items.joinIntoString (",") + "]";
        }

        // A snapshot of one output, taken before and compared after each row, to show that a row
        // left every output but its own untouched.
        struct DeviceState
        {
            int opens = 0, connections = 0;
            size_t messages = 0;

            bool operator== (const DeviceState& other) const
            {
                return opens == other.opens && connections == other.connections && messages == other.messages;
            }
        };

        // Reads the device's open count, live connection count and number of received messages
        // from virtualmidi.
        DeviceState stateOf (int handle)
        {
            return { virtualmidi::totalOpens (handle), virtualmidi::connectionCount (handle),
                     virtualmidi::messagesAt (handle).size() };
        }

        // Parameterised by PluginMode, so each test body runs once per mode listed at the
        // instantiation below.
        class MidiSend  : public BridgeTest,
                          public ::testing::WithParamInterface<PluginMode>
        {
        };
    }

    TEST_P (MidiSend, PagePayloadsReachTheirOutputExactlyOrNotAtAll)
    {
        struct SendCase
        {
            const char* behaviour;
            juce::String payload;          // page-side expression: $PORT is the row's own output, $COUNT the number of outputs
            bool hasOwnOutput;             // the payload addresses an output of its own (output 0 for the first row)
            bool opensIt;                  // that output is open afterwards
            std::vector<Bytes> arriving;   // what reaches that output, as the device receives it
        };

        // Rows run in order against one editor, so an output opened by one row stays open for the
        // rows after it; each row gets a fresh output of its own so that this carries no effect
        // between rows.
        const SendCase cases[]
        {
            { "no port: output 0",                  "{ data: [144, 60, 100] }",                   true,  true,  { { 144, 60, 100 } } },
            { "port -1",                            "{ port: -1, data: [144, 60, 100] }",         false, false, {} },
            { "port past the end",                  "{ port: $COUNT, data: [144, 60, 100] }",     false, false, {} },
            { "data missing",                       "{ port: $PORT }",                            true,  false, {} },
            { "data null",                          "{ port: $PORT, data: null }",                true,  false, {} },
            { "data a number",                      "{ port: $PORT, data: 144 }",                 true,  false, {} },
            { "data a text",                        "{ port: $PORT, data: '[144, 60, 100]' }",    true,  false, {} },
            { "data an object (a typed array)",     "{ port: $PORT, data: new Uint8Array([144, 60, 100]) }", true, false, {} },
            { "empty array: opens, sends nothing",  "{ port: $PORT, data: [] }",                  true,  true,  {} },
            { "fractions truncated",                "{ port: $PORT, data: [144.9, 60.5, 100.99] }", true, true, { { 144, 60, 100 } } },
            { "-1 is 255",                          "{ port: $PORT, data: [-1] }",                true,  true,  { { 255 } } },
            { "300 is 44, 256 is 0",                "{ port: $PORT, data: [144, 300, 256] }",     true,  true,  { { 144, 44, 0 } } },
            { "text '144', true and null",          "{ port: $PORT, data: ['144', true, null] }", true,  true,  { { 144, 1, 0 } } },
            { "port as text",        "{ port: '$PORT', data: [192, 5] }",          true,  true,  { { 192, 5 } } },
            { "port with a fraction",               "{ port: $PORT + 0.75, data: [208, 40] }",    true,  true,  { { 208, 40 } } },
            { "extra properties ignored",           "{ port: $PORT, data: [176, 7, 99], more: { x: 1 } }", true, true, { { 176, 7, 99 } } },
            { "six bytes, in order",                "{ port: $PORT, data: [144, 60, 100, 128, 60, 0] }", true, true, { { 144, 60, 100 }, { 128, 60, 0 } } },
            { "running status kept: one unsplit message", "{ port: $PORT, data: [144, 60, 100, 62, 101] }", true, true, { { 144, 60, 100 }, { 144, 62, 101 } } },
            { "system exclusive of 300 bytes",      "{ port: $PORT, data: " + jsArray (sysex (300)) + " }", true, true, { sysex (300) } },
        };

        // outputOf has one entry per row; outputs holds only real handles, in creation order, so a
        // handle's position there matches the number in its "Out N" name.
        std::vector<int> outputOf;   // the row's output handle, or 0
        std::vector<int> outputs;

        for (const auto& c : cases)
        {
            // Every row's output is added before openEditor, so the row count never changes the
            // device list mid-table.
            outputOf.push_back (c.hasOwnOutput ? virtualmidi::addOutputDevice ("Out " + std::to_string (outputs.size())) : 0);

            if (c.hasOwnOutput)
                outputs.push_back (outputOf.back());
        }

        openEditor (GetParam());

        for (size_t row = 0; row < std::size (cases); ++row)
        {
            const auto& c = cases[row];
            SCOPED_TRACE (c.behaviour);

            const auto own = outputOf[row];
            // The handle's position in outputs is the port the page addresses; the first row gets
            // 0, matching its "no port" payload. For a row without an output, own is 0, find
            // reaches the end and ownIndex equals outputs.size(), but such rows do not use $PORT.
            const auto ownIndex = (int) (std::find (outputs.begin(), outputs.end(), own) - outputs.begin());

            // Taken just before the send, so outputs opened or written by earlier rows count as
            // their starting state.
            std::vector<DeviceState> before;

            for (const auto handle : outputs)
                before.push_back (stateOf (handle));

            // With 17 rows owning an output, $COUNT becomes 17, one past the last valid port 16,
            // which is what the "port past the end" row needs.
            emitFromPage ("midiSend", c.payload.replace ("$PORT", juce::String (ownIndex))
                                               .replace ("$COUNT", juce::String ((int) outputs.size())));

            if (own != 0)
            {
                // Rows expecting nothing wait for zero messages, and the next check then requires
                // that none have arrived so far.
                EXPECT_TRUE (waitForMessagesAt (own, c.arriving.size()));
                EXPECT_EQ (messagesAt (own), c.arriving);
                // A connection count of 1 together with an open count of 1 means the output was
                // opened exactly once and is still open.
                EXPECT_EQ (virtualmidi::connectionCount (own), c.opensIt ? 1 : 0);
                EXPECT_EQ (virtualmidi::totalOpens (own), c.opensIt ? 1 : 0);
            }

            for (size_t i = 0; i < outputs.size(); ++i)
            {
                // Outputs other than the row's own must keep their counters, including those left
                // open by earlier rows.
                if (outputs[i] != own)
                {
                    EXPECT_EQ (stateOf (outputs[i]), before[i]) << "output " << i << " was touched";
                }
            }
        }
    }

    TEST_P (MidiSend, AnOutputThatFailedToOpenIsTriedAgainOnTheNextSend)
    {
        // Added first, so "Flaky" is port 1, and a send to port 1 that reached the wrong device
        // would show on "Steady".
        virtualmidi::addOutputDevice ("Steady");
        const auto flaky = virtualmidi::addOutputDevice ("Flaky");
        openEditor (GetParam());

        virtualmidi::setFailOpen ("Flaky", true);
        // The failed open leaves no connection; the next send must try to open it again rather
        // than give up on the device.
        emitFromPage ("midiSend", "{ port: 1, data: [144, 60, 100] }");
        EXPECT_EQ (virtualmidi::connectionCount (flaky), 0);

        virtualmidi::setFailOpen ("Flaky", false);
        // Two sends after the recovery: the second must reuse the connection the first one opened,
        // as the final open count checks.
        emitFromPage ("midiSend", "{ port: 1, data: [144, 61, 101] }");
        emitFromPage ("midiSend", "{ port: 1, data: [128, 61, 0] }");

        ASSERT_TRUE (waitForMessagesAt (flaky, 2));
        EXPECT_EQ (messagesAt (flaky), (std::vector<Bytes> { { 144, 61, 101 }, { 128, 61, 0 } }));
        EXPECT_EQ (virtualmidi::totalOpens (flaky), 1) << "opened once, then kept open";
    }

    // Names each instantiated test after its mode, through gorveltest::toString.
    static std::string modeName (const ::testing::TestParamInfo<PluginMode>& mode)
    {
        return gorveltest::toString (mode.param);
    }

    INSTANTIATE_TEST_SUITE_P (BothModes, MidiSend, ::testing::Values (PluginMode::standalone, PluginMode::plugin), modeName);
}
