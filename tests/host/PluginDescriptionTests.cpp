// What a host learns about the plug-in when it loads the bundle: name, MIDI, buses and the
// layouts that it may ask for.

#include "HostSupport.h"

#include <gtest/gtest.h>

namespace gorvelhost
{
    namespace
    {
        class LoadedPlugin : public ::testing::TestWithParam<BuiltPlugin> {};

        juce::AudioProcessor::BusesLayout outputLayout (const juce::AudioChannelSet& set)
        {
            juce::AudioProcessor::BusesLayout layout;
            layout.outputBuses.add (set);
            return layout;
        }

        TEST_P (LoadedPlugin, IsNamedGorvelTESKAndTakesAndGivesMidi)
        {
            const auto description = describe (GetParam());
            EXPECT_EQ (description.name, "Gorvel TESK");
            EXPECT_EQ (description.pluginFormatName, GetParam().formatName);
            EXPECT_TRUE (description.isInstrument);

            const auto instance = instantiate (GetParam());
            ASSERT_NE (instance, nullptr);
            EXPECT_EQ (instance->getName(), "Gorvel TESK");
            EXPECT_TRUE (instance->acceptsMidi());
            EXPECT_TRUE (instance->producesMidi());
            EXPECT_TRUE (instance->hasEditor());
        }

        TEST_P (LoadedPlugin, HasOneStereoOutputBusAndNoInputBus)
        {
            const auto instance = instantiate (GetParam());
            ASSERT_NE (instance, nullptr);

            EXPECT_EQ (instance->getBusCount (true), 0);
            ASSERT_EQ (instance->getBusCount (false), 1);
            EXPECT_EQ (instance->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());
            EXPECT_EQ (instance->getTotalNumInputChannels(), 0);
            EXPECT_EQ (instance->getTotalNumOutputChannels(), 2);
        }

        TEST_P (LoadedPlugin, AcceptsMonoOrStereoOutputAndRefuses51)
        {
            const auto instance = instantiate (GetParam());
            ASSERT_NE (instance, nullptr);

            // A host asks about layouts while the plug-in is not playing.
            instance->releaseResources();

            // LV2 fixes the port list in the bundle: a host can only use the stereo pair.
            const auto monoPossible = GetParam().kind == PluginKind::vst3;

            struct Case { juce::AudioChannelSet set; bool supported; };
            const Case cases[] {
                { juce::AudioChannelSet::stereo(),        true },
                { juce::AudioChannelSet::mono(),          monoPossible },
                { juce::AudioChannelSet::create5point1(), false },
            };

            for (const auto& c : cases)
            {
                SCOPED_TRACE (c.set.getDescription());
                EXPECT_EQ (instance->checkBusesLayoutSupported (outputLayout (c.set)), c.supported);
            }

            // A refused layout leaves the plug-in on stereo; an accepted one is applied.
            EXPECT_FALSE (instance->setBusesLayout (outputLayout (juce::AudioChannelSet::create5point1())));
            EXPECT_EQ (instance->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());

            EXPECT_EQ (instance->setBusesLayout (outputLayout (juce::AudioChannelSet::mono())), monoPossible);
            EXPECT_EQ (instance->getChannelLayoutOfBus (false, 0),
                       monoPossible ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
        }

        INSTANTIATE_TEST_SUITE_P (Formats, LoadedPlugin, ::testing::ValuesIn (builtPlugins()),
                                  [] (const auto& info) { return std::string (info.param.formatName); });
    }
}
