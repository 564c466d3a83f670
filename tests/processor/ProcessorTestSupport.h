#pragma once

// Helpers shared by the processor tests: making a processor in a given mode, building MIDI
// blocks, saving and restoring state as bytes, and watching the virtual MIDI outputs.

#include "PluginProcessor.h"
#include "VirtualMidi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace processortest
{
    using Bytes = std::vector<uint8_t>;
    using Processor = GORVELTESKAudioProcessor;

    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;

    /** A processor created as the given wrapper creates it, primed as a host primes it
        (48 kHz, 512-sample blocks unless told otherwise). */
    inline std::unique_ptr<Processor> makeProcessor (juce::AudioProcessor::WrapperType type = juce::AudioProcessor::wrapperType_VST3,
                                                     double rate = sampleRate, int maximumBlockSize = blockSize)
    {
        juce::AudioProcessor::setTypeOfNextNewPlugin (type);
        auto processor = std::make_unique<Processor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);

        processor->setRateAndBufferSizeDetails (rate, maximumBlockSize);
        processor->prepareToPlay (rate, maximumBlockSize);
        return processor;
    }

    struct TimedBytes
    {
        Bytes bytes;
        int samplePosition = 0;

        bool operator== (const TimedBytes& other) const
        {
            return bytes == other.bytes && samplePosition == other.samplePosition;
        }
    };

    inline juce::MidiBuffer makeMidi (const std::vector<TimedBytes>& events)
    {
        juce::MidiBuffer midi;

        for (const auto& event : events)
            midi.addEvent (juce::MidiMessage (event.bytes.data(), (int) event.bytes.size(), 0.0), event.samplePosition);

        return midi;
    }

    inline std::vector<TimedBytes> eventsOf (const juce::MidiBuffer& midi)
    {
        std::vector<TimedBytes> events;

        for (const auto metadata : midi)
            events.push_back ({ Bytes (metadata.data, metadata.data + metadata.numBytes), metadata.samplePosition });

        return events;
    }

    /** Runs one stereo block whose output starts full of noise; returns the output. */
    inline juce::AudioBuffer<float> runBlock (Processor& processor, juce::MidiBuffer& midi, int samples = blockSize)
    {
        juce::AudioBuffer<float> audio (2, samples);

        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
            juce::FloatVectorOperations::fill (audio.getWritePointer (channel), 0.25f, samples);

        processor.processBlock (audio, midi);
        return audio;
    }

    inline juce::AudioBuffer<float> runBlock (Processor& processor, const std::vector<TimedBytes>& events, int samples = blockSize)
    {
        auto midi = makeMidi (events);
        return runBlock (processor, midi, samples);
    }

    inline bool isSilent (const juce::AudioBuffer<float>& audio)
    {
        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
            if (audio.getMagnitude (channel, 0, audio.getNumSamples()) > 0.0f)
                return false;

        return true;
    }

    inline std::string saveState (Processor& processor)
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return { static_cast<const char*> (block.getData()), block.getSize() };
    }

    inline void restoreState (Processor& processor, const std::string& bytes)
    {
        processor.setStateInformation (bytes.data(), (int) bytes.size());
    }

    inline std::vector<Bytes> takeBytesAt (int device)
    {
        std::vector<Bytes> result;

        for (auto& message : virtualmidi::takeMessagesAt (device))
            result.push_back (std::move (message.bytes));

        return result;
    }

    /** The devices among handles that JUCE holds a connection to right now. */
    inline std::vector<int> connectedDevices (const std::vector<int>& handles)
    {
        std::vector<int> connected;

        for (const auto handle : handles)
            for (int i = 0; i < virtualmidi::connectionCount (handle); ++i)
                connected.push_back (handle);

        return connected;
    }

    /** Runs a block holding note on 0x93 60 100 and returns the messages that reached device. */
    inline std::vector<Bytes> echoOfProbeNote (Processor& processor, int device)
    {
        virtualmidi::takeMessagesAt (device);
        runBlock (processor, { { { 0x93, 60, 100 }, 0 } });
        virtualmidi::waitForMessages (device, 1);
        return takeBytesAt (device);
    }

    /** The probe note as it goes out on the note-thru channel (0: its own channel 4). */
    inline Bytes probeNoteOnChannel (int channel)
    {
        return { (uint8_t) (0x90 | (channel == 0 ? 3 : channel - 1)), 60, 100 };
    }

    /** A per-instance state text naming one output (by "portName") and a channel value. */
    inline juce::String stateNaming (const juce::String& portName, const juce::String& channelJson = "0")
    {
        return "{\"channel\": " + channelJson + ", \"ports\": {\"outputs\": [{\"portName\": \""
               + portName + "\", \"portIdx\": 0}]}}";
    }

    /** Fixture that starts and ends every test with an empty virtual MIDI system. */
    class VirtualMidiTest : public testing::Test
    {
    protected:
        VirtualMidiTest()             { virtualmidi::reset(); }
        ~VirtualMidiTest() override   { virtualmidi::reset(); }
    };
}
