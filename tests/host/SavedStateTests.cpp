// The state a host saves and restores: the plug-in's JSON (instance id, page state, editor
// size) survives the trip into a new instance, and a restored state that names a MIDI output
// makes the plug-in echo note-type MIDI there.

#include "HostSupport.h"
#include "VirtualMidi.h"

#include <gtest/gtest.h>
#include "MachineSpeed.h"

namespace gorvelhost
{
    namespace
    {
        class PluginState : public ::testing::TestWithParam<BuiltPlugin>
        {
        protected:
            void SetUp() override      { virtualmidi::reset(); }
            void TearDown() override   { virtualmidi::reset(); }
        };

        bool isInstanceId (const juce::String& text)
        {
            return text.length() == 32 && text.containsOnly ("0123456789abcdef");
        }

        TEST_P (PluginState, NewInstanceSavesAFreshIdAnEmptyPageStateAndNoEditorSize)
        {
            const auto instance = instantiate (GetParam());
            ASSERT_NE (instance, nullptr);

            const auto state = savedPluginState (GetParam(), *instance);
            ASSERT_TRUE (state.isObject());
            EXPECT_TRUE (isInstanceId (state["instanceId"].toString())) << state["instanceId"].toString();
            EXPECT_EQ (state["state"].toString(), "");
            EXPECT_EQ ((int) state["editorW"], 0);
            EXPECT_EQ ((int) state["editorH"], 0);
        }

        TEST_P (PluginState, RestoredIntoANewInstanceKeepsIdPageStateAndEditorSize)
        {
            const auto& plugin = GetParam();
            // Quotes, backslashes, line ends, a tab and characters beyond ASCII.
            const juce::String pageState (juce::CharPointer_UTF8 ("{\"channel\":3,\r\n\t\"note\":\"a \\\"quoted\\\" \\\\ text\","
                                                                  "\"name\":\"Gr\xc3\xbc\xc3\x9f" "e \xe2\x99\xab\"}"));

            const auto first = instantiate (plugin);
            ASSERT_NE (first, nullptr);
            const auto firstId = savedPluginState (plugin, *first)["instanceId"].toString();

            restorePluginState (plugin, *first, pluginStateJson (firstId, pageState, 1000, 700));

            juce::MemoryBlock hostState;
            first->getStateInformation (hostState);

            const auto second = instantiate (plugin);
            ASSERT_NE (second, nullptr);
            EXPECT_NE (savedPluginState (plugin, *second)["instanceId"].toString(), firstId);

            second->setStateInformation (hostState.getData(), (int) hostState.getSize());

            const auto restored = savedPluginState (plugin, *second);
            EXPECT_EQ (restored["instanceId"].toString(), firstId);
            EXPECT_EQ (restored["state"].toString(), pageState);
            EXPECT_EQ ((int) restored["editorW"], 1000);
            EXPECT_EQ ((int) restored["editorH"], 700);
        }

        TEST_P (PluginState, NamingAVirtualOutputEchoesNoteTypeMidiThereOnTheChosenChannel)
        {
            const auto& plugin = GetParam();
            const auto echoOutput = virtualmidi::addOutputDevice ("Gorvel Echo Out");
            const auto otherOutput = virtualmidi::addOutputDevice ("Another Synth");

            auto instance = instantiate (plugin, 48000.0, 512);
            ASSERT_NE (instance, nullptr);

            const auto pageState = R"({"channel":10,"ports":{"outputs":[{"portName":"Another Synth","portIdx":1},)"
                                   R"({"portName":"Gorvel Echo Out","portIdx":0}]}})";
            restorePluginState (plugin, *instance, pluginStateJson ("0123456789abcdef0123456789abcdef", pageState, 0, 0));

            // The plug-in found the virtual device by name among its MIDI outputs and opened it.
            EXPECT_EQ (virtualmidi::connectionCount (echoOutput), 1);
            EXPECT_EQ (virtualmidi::connectionCount (otherOutput), 0);

            juce::AudioBuffer<float> audio;
            auto midi = toMidiBuffer ({
                { { 0x90, 60, 100 },   0 },
                { { 0xB0, 7, 90 },    100 },   // not note-type: not echoed
                { { 0xE3, 0, 64 },    200 },
                { { 0xB1, 64, 127 },  300 },
                { { 0x80, 60, 0 },    400 },
            });
            runBlock (*instance, audio, midi, 512);

            const std::vector<Bytes> expected {
                { 0x99, 60, 100 },
                { 0xE9, 0, 64 },
                { 0xB9, 64, 127 },
                { 0x89, 60, 0 },
                { 0x99, 127, 1 },
            };

            // Then one more block with a note of its own: the port sends in time order, so once
            // its echo is there, anything extra from the first block would be too.
            ASSERT_TRUE (virtualmidi::waitForMessages (echoOutput, expected.size() - 1, gorveltest::hangGuardMs (10000)));
            auto fence = toMidiBuffer ({ { { 0x90, 127, 1 }, 0 } });
            runBlock (*instance, audio, fence, 512);
            ASSERT_TRUE (virtualmidi::waitForMessages (echoOutput, expected.size(), gorveltest::hangGuardMs (10000)));

            std::vector<Bytes> received;
            for (const auto& message : virtualmidi::messagesAt (echoOutput))
                received.push_back (message.bytes);

            EXPECT_EQ (received, expected);
            EXPECT_TRUE (virtualmidi::messagesAt (otherOutput).empty());

            // Deleting the instance closes the port.
            instance.reset();
            EXPECT_EQ (virtualmidi::connectionCount (echoOutput), 0);
        }

        INSTANTIATE_TEST_SUITE_P (Formats, PluginState, ::testing::ValuesIn (builtPlugins()),
                                  [] (const auto& info) { return std::string (info.param.formatName); });
    }
}
