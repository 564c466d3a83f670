// Cost of the processor's audio-thread work: processBlock against a bare buffer clear, the
// host-track queue's push against a plain store of the same slots, and the editor's drain.

#include "PluginProcessor.h"
#include "virtual_midi/VirtualMidi.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
    using Processor = GORVELTESKAudioProcessor;

    constexpr int blockSize = 512;
    constexpr double sampleRate = 48000.0;

    // Messages pushed between two drains stay below the queue's bound of 2047.
    constexpr int messagesBetweenDrains = 1792;

    std::unique_ptr<Processor> makeProcessor()
    {
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_VST3);
        auto processor = std::make_unique<Processor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        processor->setRateAndBufferSizeDetails (sampleRate, blockSize);
        processor->prepareToPlay (sampleRate, blockSize);
        return processor;
    }

    /** Note ons and offs spread evenly over one block: every one of them is echoed. */
    juce::MidiBuffer notes (int count)
    {
        juce::MidiBuffer midi;

        for (int i = 0; i < count; ++i)
        {
            const auto key = 36 + i % 48;
            const auto message = i % 2 == 0 ? juce::MidiMessage::noteOn (1, key, (juce::uint8) 100)
                                            : juce::MidiMessage::noteOff (1, key);
            midi.addEvent (message, i * blockSize / count);
        }

        return midi;
    }

    using Clock = std::chrono::steady_clock;

    double secondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double> (Clock::now() - start).count();
    }

    //==============================================================================
    void BM_BufferClear (benchmark::State& state)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);

        for (auto _ : state)
        {
            buffer.setNotClear();   // the buffer skips clearing when it knows it is already clear
            buffer.clear();
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
            benchmark::ClobberMemory();
        }
    }

    /** The same clear inside the denormal guard that processBlock sets up for every block. */
    void BM_BufferClearWithDenormalGuard (benchmark::State& state)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);

        for (auto _ : state)
        {
            const juce::ScopedNoDenormals noDenormals;
            buffer.setNotClear();
            buffer.clear();
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
            benchmark::ClobberMemory();
        }
    }

    /** processBlock with no note-thru port; in plug-in mode every event is queued. */
    void BM_ProcessBlock (benchmark::State& state)
    {
        const auto numEvents = (int) state.range (0);
        const auto processor = makeProcessor();
        juce::AudioBuffer<float> buffer (2, blockSize);
        auto midi = notes (numEvents);
        const auto blocksBetweenDrains = numEvents > 0 ? messagesBetweenDrains / numEvents : 0;
        int blocksSinceDrain = 0;

        for (auto _ : state)
        {
            buffer.setNotClear();
            processor->processBlock (buffer, midi);
            benchmark::ClobberMemory();

            if (numEvents > 0 && ++blocksSinceDrain == blocksBetweenDrains)
            {
                state.PauseTiming();
                processor->drainMidiInput();
                blocksSinceDrain = 0;
                state.ResumeTiming();
            }
        }

        state.SetItemsProcessed (state.iterations() * numEvents);
    }

    /** processBlock with a note-thru port open on a virtual device. Between blocks the output's
        thread sends the echoes, as it would in the time a host leaves between blocks; only the
        call itself is timed. */
    void BM_ProcessBlockEchoing (benchmark::State& state)
    {
        const auto numEvents = (int) state.range (0);
        virtualmidi::reset();
        const auto device = virtualmidi::addOutputDevice ("Bench Out");
        const auto processor = makeProcessor();
        processor->setPerInstanceState (R"({"channel": 5, "ports": {"outputs": [{"portName": "Bench Out", "portIdx": 0}]}})");

        if (virtualmidi::connectionCount (device) != 1)
        {
            state.SkipWithError ("the note-thru port did not open");
            return;
        }

        juce::AudioBuffer<float> buffer (2, blockSize);
        auto midi = notes (numEvents);

        for (auto _ : state)
        {
            buffer.setNotClear();
            const auto start = Clock::now();
            processor->processBlock (buffer, midi);
            state.SetIterationTime (secondsSince (start));

            processor->drainMidiInput();

            if (numEvents > 0)
            {
                virtualmidi::waitForMessages (device, (size_t) numEvents);
                virtualmidi::takeMessagesAt (device);
            }
        }

        state.SetItemsProcessed (state.iterations() * numEvents);
        virtualmidi::reset();
    }

    //==============================================================================
    /** The queue's push, per message (items), in blocks of 256 messages. */
    void BM_QueuePush (benchmark::State& state)
    {
        constexpr int numEvents = 256;
        const auto processor = makeProcessor();
        const auto midi = notes (numEvents);
        int blocksSinceDrain = 0;

        for (auto _ : state)
        {
            processor->pushMidiInput (midi);
            benchmark::ClobberMemory();

            if (++blocksSinceDrain == messagesBetweenDrains / numEvents)
            {
                state.PauseTiming();
                processor->drainMidiInput();
                blocksSinceDrain = 0;
                state.ResumeTiming();
            }
        }

        state.SetItemsProcessed (state.iterations() * numEvents);
    }

    /** Baseline for the push: the same slots stored into a plain array, with no queue. */
    void BM_PlainSlotStore (benchmark::State& state)
    {
        constexpr int numEvents = 256;
        const auto midi = notes (numEvents);
        std::array<Processor::PackedMidiMessage, Processor::midiQueueSize> slots {};
        size_t index = 0;

        for (auto _ : state)
        {
            for (const auto metadata : midi)
            {
                const auto size = metadata.numBytes;
                if (size < 1 || size > 3)
                    continue;

                Processor::PackedMidiMessage packed;
                packed.length = (uint8_t) size;
                for (int i = 0; i < size; ++i)
                    packed.bytes[(size_t) i] = metadata.data[i];

                slots[index++ % slots.size()] = packed;
            }

            benchmark::DoNotOptimize (slots.data());
            benchmark::ClobberMemory();
        }

        state.SetItemsProcessed (state.iterations() * numEvents);
    }

    /** The editor's drain of n waiting messages, result freed included; the pushes between
        drains are not timed. */
    void BM_QueueDrain (benchmark::State& state)
    {
        const auto numMessages = (int) state.range (0);
        const auto processor = makeProcessor();
        juce::MidiBuffer midi;

        for (int i = 0; i < numMessages; ++i)
            midi.addEvent (juce::MidiMessage::noteOn (1, 36 + i % 48, (juce::uint8) 100), i % blockSize);

        for (auto _ : state)
        {
            processor->pushMidiInput (midi);

            const auto start = Clock::now();
            {
                const auto drained = processor->drainMidiInput();
                benchmark::DoNotOptimize (drained.data());
            }
            state.SetIterationTime (secondsSince (start));
        }

        state.SetItemsProcessed (state.iterations() * numMessages);
    }
}

BENCHMARK (BM_BufferClear);
BENCHMARK (BM_BufferClearWithDenormalGuard);
BENCHMARK (BM_ProcessBlock)->Arg (0)->Arg (16)->Arg (256);
BENCHMARK (BM_ProcessBlockEchoing)->Arg (0)->Arg (16)->Arg (256)->UseManualTime()->Iterations (2000);
BENCHMARK (BM_QueuePush);
BENCHMARK (BM_PlainSlotStore);
BENCHMARK (BM_QueueDrain)->Arg (1)->Arg (16)->Arg (256)->Arg (2047)->UseManualTime();

BENCHMARK_MAIN();
