// Text from the page, however deeply it nests, never takes the host down: a message posted to
// the native side, or the value of a script that the editor runs in the page, nested deeper than
// the saved state may nest is dropped like text that does not parse, and the editor goes on
// delivering the page's later events.

#include "EditorTestSupport.h"
#include "MachineSpeed.h"

namespace gorveltest
{
    namespace
    {
        class PageMessages  : public EditorTest {};

        /** A page expression: arrays nested `depth` levels deep, as JSON text. */
        juce::String nestedArraysText (int depth)
        {
            return "('['.repeat(" + juce::String (depth) + ") + ']'.repeat(" + juce::String (depth) + "))";
        }

        /** Posts the text straight to WebKit's handler of the native bridge, as any script in the page can. */
        juce::String postStraightToHandler (const juce::String& textExpression)
        {
            return "window.webkit.messageHandlers.__JUCE__.postMessage(" + textExpression + "); true";
        }

        /** Sends a note-on for the key to output port 0 and waits until the device has it. */
        ::testing::AssertionResult midiSendArrives (const HostedEditor& hosted, int outputHandle, int key)
        {
            virtualmidi::takeMessagesAt (outputHandle);

            if (! emitFromPage (hosted, "midiSend", "{ port: 0, data: [144, " + juce::String (key) + ", 100] }").succeeded)
                return ::testing::AssertionFailure() << "the page did not answer";

            // The editor handles the page's events on the message thread, so the wait pumps it.
            if (! runMessageLoopUntil ([&] { return ! virtualmidi::messagesAt (outputHandle).empty(); }, gorveltest::hangGuardMs (10000)))
                return ::testing::AssertionFailure() << "no message reached the output";

            const auto received = virtualmidi::takeMessagesAt (outputHandle);
            const std::vector<uint8_t> expected { 0x90, (uint8_t) key, 100 };

            if (received.size() != 1 || received[0].bytes != expected)
                return ::testing::AssertionFailure() << received.size() << " messages, not the note-on sent";

            return ::testing::AssertionSuccess();
        }
    }

    TEST_F (PageMessages, DeeplyNestedMessagesAreDroppedAndLaterEventsStillArrive)
    {
        struct Message
        {
            const char* label;
            juce::String text;          // page expression
            bool stateArrives;          // a "gvStateChanged" carrying state "arrived"
        };

        const auto stateEventPadded = [] (const juce::String& padding)
        {
            return "('{\"eventId\":\"gvStateChanged\",\"payload\":{\"state\":\"arrived\",\"pad\":' + " + padding + " + '}}')";
        };

        const Message messages[]
        {
            { "event carrying arrays 500 deep",     stateEventPadded (nestedArraysText (500)),    true },
            { "arrays 200,000 deep",                nestedArraysText (200000),                    false },
            { "objects 200,000 deep",               "('{\"a\":'.repeat(200000) + '1' + '}'.repeat(200000))", false },
            { "event carrying arrays 200,000 deep", stateEventPadded (nestedArraysText (200000)), false },
            { "brackets in a string do not nest",   stateEventPadded ("'\"' + '['.repeat(200000) + '\"'"), true },

            // A minus sign followed by a quote or a closing bracket, which no bracket count reads as the parser did.
            { "minus, double quote, 200,000 arrays",  "('[-\",' + '['.repeat(200000))",                      false },
            { "minus, single quote, 200,000 objects", "(\"[-',\" + '{\"a\":'.repeat(200000))",              false },
            { "minus and bracket, 200,000 times",     "('[-],'.repeat(200000))",                              false },
            { "event carrying minus and quote",       stateEventPadded ("'[-\",' + '['.repeat(200000)"),     false },
        };

        const auto output = virtualmidi::addOutputDevice ("Out A");

        auto processor = makeProcessor (PluginMode::plugin);
        const HostedEditor hosted (*processor);
        ASSERT_TRUE (hosted.waitForFixturePage());

        int key = 40;

        for (const auto& message : messages)
        {
            SCOPED_TRACE (message.label);
            processor->setPerInstanceState ("before");

            ASSERT_TRUE (hosted.evaluate (postStraightToHandler (message.text)).succeeded);

            // The page's messages are handled in order: once this note arrives, the one above was handled.
            ASSERT_TRUE (midiSendArrives (hosted, output, ++key));
            EXPECT_EQ (processor->getPerInstanceState(), message.stateArrives ? "arrived" : "before");
        }
    }

    TEST_F (PageMessages, AStateTextOfAnyNestingIsKeptAsThePageSentIt)
    {
        // The state is a string to the bridge; the processor's note-thru rule parses it.
        const char* const states[]
        {
            "'[-\",' + '['.repeat(200000)",
            "\"[-',\" + '{\"a\":'.repeat(200000)",
            "'[-],'.repeat(200000)",
            "'{\"ports\":{\"outputs\":[{\"portName\":\"Thru\"}]},\"x\":' + '[-\",' + '['.repeat(200000)",
        };

        const auto output = virtualmidi::addOutputDevice ("Out A");
        const auto thru = virtualmidi::addOutputDevice ("Thru");

        auto processor = makeProcessor (PluginMode::plugin);
        const HostedEditor hosted (*processor);
        ASSERT_TRUE (hosted.waitForFixturePage());

        int key = 40;

        for (const auto* state : states)
        {
            SCOPED_TRACE (state);
            processor->setPerInstanceState (R"({"ports":{"outputs":[{"portName":"Thru"}]}})");
            ASSERT_EQ (virtualmidi::connectionCount (thru), 1);

            const auto expected = hosted.evaluate ("(" + juce::String (state) + ")").value.toString();
            ASSERT_GT (expected.length(), 200000);

            ASSERT_TRUE (emitFromPage (hosted, "gvStateChanged", "{ state: " + juce::String (state) + " }").succeeded);
            ASSERT_TRUE (waitForState (*processor, expected, gorveltest::hangGuardMs (10000)));

            // Text that does not parse names no port, and the page goes on working.
            EXPECT_EQ (virtualmidi::connectionCount (thru), 0);
            ASSERT_TRUE (midiSendArrives (hosted, output, ++key));
        }
    }

    TEST_F (PageMessages, ADeepValueOfAScriptThatTheEditorRunsLeavesThePageWorking)
    {
        // Each event that the editor sends to the page is a script that calls the page's
        // emitByBackend; a page that replaces it decides what value that script has.
        const auto output = virtualmidi::addOutputDevice ("Out A");

        auto processor = makeProcessor (PluginMode::plugin);
        const HostedEditor hosted (*processor);
        ASSERT_TRUE (hosted.waitForFixturePage());

        ASSERT_TRUE (hosted.evaluate ("window.__gvDeepValues = 0;"
                                      " window.__JUCE__.backend.emitByBackend = function () {"
                                      "   var value = []; for (var i = 1; i < 20000; ++i) value = [value];"
                                      "   ++window.__gvDeepValues; return value; }; true").succeeded);

        // A device plugged in: the editor sends the page the new device list with its next poll.
        virtualmidi::addOutputDevice ("Out B");
        ASSERT_TRUE (runMessageLoopUntil ([&] { return hosted.valueAsJson ("window.__gvDeepValues") == "1"; }, gorveltest::hangGuardMs (10000)));

        EXPECT_TRUE (midiSendArrives (hosted, output, 60));
    }
}
