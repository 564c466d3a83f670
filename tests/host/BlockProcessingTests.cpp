// Audio blocks as a host runs them: the output is silent and the block's MIDI comes back from
// the plug-in unchanged, at every usual sample rate and at block sizes from 1 to 4096.

#include "HostSupport.h"

#include <gtest/gtest.h>

#include <optional>

namespace gorvelhost
{
    namespace
    {
        class PluginBlocks : public ::testing::TestWithParam<BuiltPlugin> {};

        struct MidiCase
        {
            Bytes in;
            std::optional<Bytes> vst3Out;   // what VST3's event model makes of it (nullopt: not carried)
        };

        // LV2 carries every message as raw bytes. VST3 has no note-on with velocity 0 (it becomes
        // a note off) and no system real-time events; JUCE's VST3 hosting and wrapper carry the
        // rest, controllers included, through the format's own records.
        const std::vector<MidiCase>& midiCases()
        {
            static const std::vector<MidiCase> cases {
                { { 0x90, 60, 100 },           Bytes { 0x90, 60, 100 } },
                { { 0x8F, 60, 64 },            Bytes { 0x8F, 60, 64 } },
                { { 0x93, 61, 0 },             Bytes { 0x83, 61, 0 } },
                { { 0xA1, 60, 30 },            Bytes { 0xA1, 60, 30 } },
                { { 0xB0, 64, 127 },           Bytes { 0xB0, 64, 127 } },
                { { 0xB2, 7, 100 },            Bytes { 0xB2, 7, 100 } },
                { { 0xB5, 123, 0 },            Bytes { 0xB5, 123, 0 } },
                { { 0xC0, 5 },                 Bytes { 0xC0, 5 } },
                { { 0xD9, 40 },                Bytes { 0xD9, 40 } },
                { { 0xE0, 0, 64 },             Bytes { 0xE0, 0, 64 } },
                { { 0xEF, 0x12, 0x34 },        Bytes { 0xEF, 0x12, 0x34 } },
                { { 0xF0, 0x7D, 0x01, 0xF7 },  Bytes { 0xF0, 0x7D, 0x01, 0xF7 } },
                { { 0xF8 },                    std::nullopt },
            };
            return cases;
        }

        bool isSilent (const juce::AudioBuffer<float>& audio, int numSamples)
        {
            for (int channel = 0; channel < audio.getNumChannels(); ++channel)
                if (audio.getMagnitude (channel, 0, numSamples) != 0.0f)
                    return false;

            return true;
        }

        TEST_P (PluginBlocks, AreSilentAndGiveBackTheirMidiAtEveryRateAndBlockSize)
        {
            const auto& plugin = GetParam();
            const auto& cases = midiCases();

            for (const auto sampleRate : { 44100.0, 48000.0, 96000.0 })
            {
                const auto instance = instantiate (plugin, sampleRate, 4096);
                ASSERT_NE (instance, nullptr);

                for (const auto blockSize : { 1, 2, 3, 32, 64, 127, 128, 256, 480, 512, 1000, 1024, 2048, 4096 })
                {
                    SCOPED_TRACE (testing::Message() << sampleRate << " Hz, " << blockSize << " samples");

                    // Every message of the table, spread over as many blocks as it takes to give
                    // each one its own sample position.
                    for (size_t first = 0; first < cases.size(); first += (size_t) blockSize)
                    {
                        const auto count = juce::jmin (cases.size() - first, (size_t) blockSize);
                        std::vector<TimedMidi> in, expected;

                        for (size_t i = 0; i < count; ++i)
                        {
                            const auto& c = cases[first + i];
                            const auto position = (int) (i * (size_t) blockSize / count);
                            in.push_back ({ c.in, position });

                            if (plugin.kind == PluginKind::lv2)
                                expected.push_back ({ c.in, position });
                            else if (c.vst3Out.has_value())
                                expected.push_back ({ *c.vst3Out, position });
                        }

                        juce::AudioBuffer<float> audio;
                        auto midi = toMidiBuffer (in);
                        runBlock (*instance, audio, midi, blockSize);

                        EXPECT_EQ (audio.getNumChannels(), 2);
                        EXPECT_TRUE (isSilent (audio, blockSize));
                        EXPECT_EQ (eventsOf (midi), expected);
                    }
                }
            }
        }

        TEST_P (PluginBlocks, WithoutMidiGiveSilenceAndNoMidi)
        {
            const auto instance = instantiate (GetParam(), 48000.0, 512);
            ASSERT_NE (instance, nullptr);

            for (int block = 0; block < 50; ++block)
            {
                juce::AudioBuffer<float> audio;
                juce::MidiBuffer midi;
                runBlock (*instance, audio, midi, 512);

                ASSERT_TRUE (isSilent (audio, 512)) << "block " << block;
                ASSERT_TRUE (midi.isEmpty()) << "block " << block;
            }
        }

        INSTANTIATE_TEST_SUITE_P (Formats, PluginBlocks, ::testing::ValuesIn (builtPlugins()),
                                  [] (const auto& info) { return std::string (info.param.formatName); });
    }
}
