// The exact text of the script that the editor injects, in both modes.

#include "EditorTestSupport.h"

#include <string>
#include <vector>

namespace gorveltest
{
    namespace
    {
        // Shares EditorTest's setup. Each test here compares the whole built script string, so one
        // stray character anywhere in it fails the case.
        class InjectedScriptText  : public EditorTest {};

        // One device setup: the names given to the virtual MIDI layer, and the exact JSON array
        // text each list must become. Ids count from 0 in the order the names are added.
        struct Devices
        {
            const char* label;
            std::vector<std::string> outputs, inputs;
            const char* outputListText;
            const char* inputListText;   // standalone mode
        };

        // Three setups: no devices (both lists "[]"), distinct names, and a repeated name. The
        // repeated name keeps separate ids 0 and 1 instead of being merged into one entry.
        const std::vector<Devices> deviceSetups
        {
            { "no devices", {}, {}, "[]", "[]" },
            { "two of each", { "Out A", "Out B" }, { "In A", "In B" },
              R"([{"id":0,"name":"Out A"},{"id":1,"name":"Out B"}])",
              R"([{"id":0,"name":"In A"},{"id":1,"name":"In B"}])" },
            { "same names twice", { "Twin", "Twin" }, { "Twin" },
              R"([{"id":0,"name":"Twin"},{"id":1,"name":"Twin"}])",
              R"([{"id":0,"name":"Twin"}])" },
        };

        // Adds outputs before inputs, each in table order, so their ids follow the order of the
        // vectors.
        void addDevices (const Devices& devices)
        {
            for (const auto& name : devices.outputs)  virtualmidi::addOutputDevice (name);
            for (const auto& name : devices.inputs)   virtualmidi::addInputDevice (name);
        }

        // The exact prefix of the polyfill script: two var declarations, each ending in ";\n". The
        // expected script is this text followed directly by the polyfill source, with nothing
        // between.
        juce::String globalsText (const juce::String& outputList, const juce::String& inputList)
        {
            return "var _juceMidiPorts = " + outputList + ";\nvar _juceMidiInputPorts = " + inputList + ";\n";
        }

        // The expected state value in the bridge script: a function called at once that
        // JSON.parses the given string literal and returns null if parsing throws. State text that
        // is not JSON, such as the "code is only text" case, therefore reaches the page as null
        // instead of running.
        juce::String parsedInPage (const juce::String& stringLiteral)
        {
            return "(function (text) { try { return JSON.parse (text); } catch (e) { return null; } })("
                   + stringLiteral + ")";
        }
    }

    // In standalone mode the device lists come from the devices present when the editor opens. A
    // restored id and state must not appear anywhere: the state bridge is the empty string.
    TEST_F (InjectedScriptText, StandaloneModeIsTheDeviceListsThenThePolyfillWithNoStateBridge)
    {
        const auto polyfill = polyfillSourceText();
        ASSERT_TRUE (polyfill.startsWithChar ('\n'));

        for (const auto& devices : deviceSetups)
        {
            SCOPED_TRACE (devices.label);
            // Each setup starts from no virtual devices, so the lists of the previous pass do not
            // add to this one.
            virtualmidi::reset();
            addDevices (devices);

            auto processor = makeProcessor (PluginMode::standalone);
            restoreState (*processor, "0123456789abcdef0123456789abcdef", R"({"kept":"out of the page"})");
            const HostedEditor hosted (*processor);

            EXPECT_EQ (webEditorOf (hosted).buildPolyfillScript(),
                       globalsText (devices.outputListText, devices.inputListText) + polyfill);
            // The id and state restored above are left out completely, not written as empty
            // values.
            EXPECT_EQ (webEditorOf (hosted).buildStateBridgeScript(), juce::String());
        }
    }

    // In plug-in mode the output list follows the devices. The input list is always the single
    // pseudo-port, whatever inputs were added.
    TEST_F (InjectedScriptText, PluginModeListsTheOutputsAndOnlyTheDawPseudoPortAsInput)
    {
        const auto polyfill = polyfillSourceText();

        for (const auto& devices : deviceSetups)
        {
            SCOPED_TRACE (devices.label);
            virtualmidi::reset();
            addDevices (devices);

            auto processor = makeProcessor (PluginMode::plugin);
            const HostedEditor hosted (*processor);

            // The ~ delimiter is needed because the expected text contains `)"` after "track",
            // which would end a plain R"( raw string early.
            EXPECT_EQ (webEditorOf (hosted).buildPolyfillScript(),
                       globalsText (devices.outputListText, R"~([{"id":0,"name":"DAW (host track)"}])~") + polyfill);
        }
    }

    TEST_F (InjectedScriptText, DeviceNamesAreWrittenAsJsonStringContent)
    {
        struct NameCase { const char* name; const char* written; };

        const NameCase names[]
        {
            { "Out A",               R"("Out A")" },
            { "Say \"hi\"",          R"("Say \"hi\"")" },
            { "C:\\dir\\",           R"("C:\\dir\\")" },
            { "\\\"",                R"("\\\"")" },
            { "It's <b>&</b>",       R"("It's <b>&</b>")" },
            { "Line\nBreak",         R"("Line\nBreak")" },
            { "CR\rTab\t",           R"("CR\rTab\t")" },
            { "\b\f",                R"("\b\f")" },
            { "\x01-\x1f-\x7f",      R"("\u0001-\u001f-\u007f")" },
        };

        juce::StringArray entries;

        for (const auto& n : names)
        {
            virtualmidi::addOutputDevice (n.name);
            // entries.size() is read before add, so ids run from 0 for "Out A" to 8 for the last
            // name, the same order the devices were added.
            entries.add ("{\"id\":" + juce::String (entries.size()) + ",\"name\":" + n.written + "}");
        }

        auto processor = makeProcessor (PluginMode::standalone);
        const HostedEditor hosted (*processor);

        EXPECT_EQ (webEditorOf (hosted).buildPolyfillScript(),
                   globalsText ("[" + entries.joinIntoString (",") + "]", "[]") + polyfillSourceText());
    }

    // The bridge script is exactly two var lines. The id is always a JSON string literal, and the
    // state is either null or the parse of its text passed as a string literal, so no state text
    // is ever spliced in as code.
    TEST_F (InjectedScriptText, PluginModeStateBridgeCarriesTheIdAndTheStateAsStringData)
    {
        struct BridgeCase
        {
            const char* label;
            juce::String restoredId;       // empty: the processor's own fresh id
            juce::String state;
            juce::String idLiteral;        // empty: the fresh id in double quotes
            juce::String stateValue;
        };

        // Built from explicit UTF-8 bytes. The expected literal of the "line separators and
        // controls" case shows how each of these characters, and the trailing \x01, must be
        // written.
        const juce::String separators (juce::CharPointer_UTF8 ("{\"s\":\"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\"}"));

        const BridgeCase cases[]
        {
            { "fresh instance", {}, {}, {}, "null" },
            { "whitespace only", {}, " \n\t\r ", {}, "null" },
            { "a JSON object", {}, R"({"channel":1})", {}, parsedInPage (R"("{\"channel\":1}")") },
            { "whitespace around it stays", {}, "\n {\"a\":1} \r\n", {}, parsedInPage (R"("\n {\"a\":1} \r\n")") },
            { "code is only text", {}, "(function(){window.pwned=1})()", {},
              parsedInPage (R"~("(function(){window.pwned=1})()")~") },
            { "a closing script tag", {}, "</script><script>window.pwned=1</script>", {},
              parsedInPage (R"("</script><script>window.pwned=1</script>")") },
            { "line separators and controls", {}, separators + "\x01", {},
              parsedInPage (R"("{\"s\":\"a\u2028b\u2029c\"}\u0001")") },
            { "restored id that is not hex", "Not \"hex\" \\ id\n", {}, R"("Not \"hex\" \\ id\n")", "null" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.label);

            auto processor = makeProcessor (PluginMode::plugin);

            // An empty restoredId means no restore: the state is set directly and the processor
            // keeps the id it made itself. Otherwise restoreState sets both, and even a non-hex id
            // with quotes, a backslash and a newline must come out escaped.
            if (c.restoredId.isNotEmpty())
                restoreState (*processor, c.restoredId, c.state);
            else
                processor->setPerInstanceState (c.state);

            // The fresh id is read from the processor before the editor is made, and quoted()
            // wraps it in double quotes to match the literal in the script.
            const auto idLiteral = c.idLiteral.isNotEmpty() ? c.idLiteral : processor->getInstanceId().quoted();
            const HostedEditor hosted (*processor);

            EXPECT_EQ (webEditorOf (hosted).buildStateBridgeScript(),
                       "\nvar _gvInstanceId = " + idLiteral + ";\nvar _gvInstanceState = " + c.stateValue + ";\n");
        }
    }
}
