// What a page loaded in the editor's real web view finds: the device lists, the instance id and
// the state, before its own first script runs; and that the native bridge still works.

#include "EditorTestSupport.h"

#include <iterator>

namespace gorveltest
{
    namespace
    {
        // Each test sets up virtual MIDI devices and a processor in one mode, then hosts the
        // processor's editor in a real web view and waits for the fixture page to load. It then
        // reads the page's globals, either as JSON text through valueAsJson or as values through
        // evaluate. The device lists, the instance id and the per-instance state are all set
        // before the editor is constructed, so each one is already present when the page is
        // injected. Each case ends with expectBridgeWorks, which checks that an event sent from
        // the page still reaches the processor.
        class PageGlobals  : public EditorTest {};

        /** The page's own event reaches the processor: the bridge survived the injected script. */
        void expectBridgeWorks (const HostedEditor& hosted, const GORVELTESKAudioProcessor& processor)
        {
            // The fixture page records what emitEvent was when its first script ran, so a JSON
            // string "function" means the bridge's emitter was already in place at that point.
            EXPECT_EQ (hosted.valueAsJson ("window.__gvFixture.firstScript.emitEvent"), "\"function\"");

            // A distinctive state text, so that waitForState can only succeed because this event
            // arrived.
            const juce::String probe ("bridge probe");
            // jsString turns the probe into a script literal; the page emits gvStateChanged, and
            // waitForState waits until the processor holds that state.
            emitFromPage (hosted, "gvStateChanged", "{ state: " + jsString (probe) + " }");
            EXPECT_TRUE (waitForState (processor, probe)) << "the page's event did not reach the processor";
        }
    }

    TEST_F (PageGlobals, FirstPageScriptSeesTheGlobalsOfItsMode)
    {
        // typesSeen is the JSON of what the first script found for each global, and inputs is the
        // input list that mode should show.
        struct ModeCase
        {
            PluginMode mode;
            const char* typesSeen;
            const char* inputs;
        };

        // In standalone mode the two instance globals are undefined. In plugin mode the input list
        // is a single host-track entry with id 0, even though two virtual inputs exist.
        const ModeCase cases[]
        {
            { PluginMode::standalone,
              R"({"_juceMidiPorts":"object","_juceMidiInputPorts":"object","_gvInstanceId":"undefined","_gvInstanceState":"undefined"})",
              R"([{"id":0,"name":"In A"},{"id":1,"name":"In B"}])" },
            { PluginMode::plugin,
              R"({"_juceMidiPorts":"object","_juceMidiInputPorts":"object","_gvInstanceId":"string","_gvInstanceState":"object"})",
              R"~([{"id":0,"name":"DAW (host track)"}])~" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (toString (c.mode));
            // Resetting before each case makes ids count from 0 in the order devices are added, so
            // Out A is 0 and Out B is 1, as the expectations assume.
            virtualmidi::reset();
            virtualmidi::addOutputDevice ("Out A");
            virtualmidi::addOutputDevice ("Out B");
            virtualmidi::addInputDevice ("In A");
            virtualmidi::addInputDevice ("In B");

            auto processor = makeProcessor (c.mode);
            const HostedEditor hosted (*processor);
            ASSERT_TRUE (hosted.waitForFixturePage());

            EXPECT_EQ (hosted.valueAsJson ("window.__gvFixture.firstScript.globals"), c.typesSeen);
            EXPECT_EQ (hosted.valueAsJson ("_juceMidiPorts"), R"([{"id":0,"name":"Out A"},{"id":1,"name":"Out B"}])");
            EXPECT_EQ (hosted.valueAsJson ("_juceMidiInputPorts"), c.inputs);

            if (c.mode == PluginMode::plugin)
            {
                EXPECT_EQ (hosted.valueAsJson ("_gvInstanceId"), processor->getInstanceId().quoted());
                // A fresh processor's state reaches the page as null, just as an empty state does
                // in the next test.
                EXPECT_EQ (hosted.valueAsJson ("_gvInstanceState"), "null");
            }

            expectBridgeWorks (hosted, *processor);
        }
    }

    TEST_F (PageGlobals, StateReachesThePageAsTheValueOfItsJsonTextAndNeverRuns)
    {
        struct StateCase
        {
            const char* label;
            juce::String state;
            juce::String valueInPage;   // JSON.stringify(_gvInstanceState)
        };

        // Valid JSON that holds a raw line separator inside a string; the page must get the same
        // text back.
        const juce::String separators (juce::CharPointer_UTF8 ("{\"s\":\"a\xe2\x80\xa8" "b\"}"));

        // Any text that is not exactly one JSON value, such as broken JSON, code, trailing code or
        // a script tag, must become null. A JSON string that merely contains code stays a string.
        const StateCase cases[]
        {
            { "empty", "", "null" },
            { "whitespace only", "  \n\t\r\n ", "null" },
            { "object with whitespace around", "\n  {\"a\":1, \"b\":[true,null]}  \r\n", R"({"a":1,"b":[true,null]})" },
            { "note-thru keys", R"({"channel":3,"ports":{"outputs":[{"portName":"X","portIdx":0}]}})",
                                R"({"channel":3,"ports":{"outputs":[{"portName":"X","portIdx":0}]}})" },
            { "array", R"([1,"two"])", R"([1,"two"])" },
            { "string", R"("text")", R"("text")" },
            { "line separator inside", separators, separators },
            { "broken JSON", "{\"a\":", "null" },
            { "function call", "(function(){window.pwned=1})()", "null" },
            { "assignment", "window.pwned=1", "null" },
            { "JSON then code", "{\"a\":1};window.pwned=1", "null" },
            { "a JSON string with code in it", "\";window.pwned=1;\"", R"(";window.pwned=1;")" },
            { "breaks out of a string", "x\");window.pwned=1;//", "null" },
            { "closing script tag", "</script><script>window.pwned=1</script>", "null" },
            { "line comment", "1//\nwindow.pwned=1", "null" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.label);

            auto processor = makeProcessor (PluginMode::plugin);
            // The state is set before the editor exists, so it is already part of the injected
            // globals.
            processor->setPerInstanceState (c.state);
            const HostedEditor hosted (*processor);
            ASSERT_TRUE (hosted.waitForFixturePage());

            EXPECT_EQ (hosted.valueAsJson ("_gvInstanceState"), c.valueInPage);
            // Still undefined means that no case's code ran in the page.
            EXPECT_EQ (hosted.valueAsJson ("window.pwned"), "undefined");
            EXPECT_EQ (hosted.valueAsJson ("_gvInstanceId"), processor->getInstanceId().quoted());
            expectBridgeWorks (hosted, *processor);
        }
    }

    TEST_F (PageGlobals, RestoredInstanceIdReachesThePageUnchecked)
    {
        // None of these ids is in hex form, and each must reach the page exactly as it was
        // restored.
        const juce::String ids[]
        {
            "NOT-A-HEX-ID",
            "quote \" backslash \\ apostrophe '",
            "line\nbreak\ttab",
            juce::CharPointer_UTF8 ("sep\xe2\x80\xa8" "ara\xe2\x80\xa9" "tors"),
        };

        for (const auto& id : ids)
        {
            SCOPED_TRACE (id.toStdString());

            auto processor = makeProcessor (PluginMode::plugin);
            restoreState (*processor, id, R"({"a":1})");
            ASSERT_EQ (processor->getInstanceId(), id);

            const HostedEditor hosted (*processor);
            ASSERT_TRUE (hosted.waitForFixturePage());

            // Reading the value with evaluate, not valueAsJson, compares the raw characters rather
            // than their JSON escapes.
            EXPECT_EQ (hosted.evaluate ("_gvInstanceId").value.toString(), id);
            EXPECT_EQ (hosted.valueAsJson ("_gvInstanceState"), R"({"a":1})");
        }
    }

    TEST_F (PageGlobals, DeviceNamesWithBreaksQuotesAndControlsReachThePageIntact)
    {
        // Twin appears twice so that duplicate names still get their own entries and ids, checked
        // index by index below.
        const char* outputNames[] { "Line\nBreak", "Carriage\rReturn", "Tab\there", "Quote \" and \\ backslash",
                                    "It's", "\x01 controls \x1f\x7f", "Twin", "Twin" };
        const char* inputNames[] { "In\nput", "In \"2\"" };

        // Devices are added once, outside the mode loop, so both modes see the same lists.
        for (const auto* name : outputNames)  virtualmidi::addOutputDevice (name);
        for (const auto* name : inputNames)   virtualmidi::addInputDevice (name);

        for (const auto mode : { PluginMode::standalone, PluginMode::plugin })
        {
            SCOPED_TRACE (toString (mode));

            auto processor = makeProcessor (mode);
            const HostedEditor hosted (*processor);
            ASSERT_TRUE (hosted.waitForFixturePage());

            const auto outputs = hosted.evaluate ("_juceMidiPorts").value;
            // Asserting the count first keeps the index loop from reading past the list.
            ASSERT_EQ (outputs.size(), (int) std::size (outputNames));

            for (int i = 0; i < outputs.size(); ++i)
            {
                // The ids are the indices in the order the devices were added.
                EXPECT_EQ ((int) outputs[i]["id"], i);
                EXPECT_EQ (outputs[i]["name"].toString(), juce::String (outputNames[i]));
            }

            if (mode == PluginMode::standalone)
            {
                const auto inputs = hosted.evaluate ("_juceMidiInputPorts").value;
                ASSERT_EQ (inputs.size(), (int) std::size (inputNames));

                for (int i = 0; i < inputs.size(); ++i)
                    EXPECT_EQ (inputs[i]["name"].toString(), juce::String (inputNames[i]));
            }
            else
            {
                // In plugin mode the two inputs are ignored, and only the host-track entry is
                // shown.
                EXPECT_EQ (hosted.valueAsJson ("_juceMidiInputPorts"), R"~([{"id":0,"name":"DAW (host track)"}])~");
            }

            expectBridgeWorks (hosted, *processor);
        }
    }

    TEST_F (PageGlobals, NonAsciiTextReachesThePageIntact)
    {
        // A device name in UTF-8, as ALSA reports it; the page gets the same text.
        virtualmidi::addOutputDevice ("Piano \xc3\xbc");

        // Mixes two-, three- and four-byte UTF-8 sequences.
        const juce::String text (juce::CharPointer_UTF8 ("Kl\xc3\xa4nge \xe2\x82\xac \xf0\x9f\x8e\xb9"));
        auto processor = makeProcessor (PluginMode::plugin);
        // juce::JSON::toString quotes and escapes the text, so the state is valid JSON and its
        // name field holds the text unchanged.
        restoreState (*processor, "id " + text, "{\"name\":" + juce::JSON::toString (text) + "}");

        const HostedEditor hosted (*processor);
        ASSERT_TRUE (hosted.waitForFixturePage());

        // Index 0 assumes that this device is the first output listed.
        EXPECT_EQ (hosted.evaluate ("_juceMidiPorts[0].name").value.toString(), juce::String (juce::CharPointer_UTF8 ("Piano \xc3\xbc")));
        EXPECT_EQ (hosted.evaluate ("_gvInstanceId").value.toString(), "id " + text);
        EXPECT_EQ (hosted.evaluate ("_gvInstanceState.name").value.toString(), text);
        expectBridgeWorks (hosted, *processor);
    }
}
