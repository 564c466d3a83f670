// processBlock as a host sees it: silent output, MIDI passed through untouched, and the
// note-type messages echoed to the note-thru port, observed at a virtual MIDI device.

#include "MachineSpeed.h"
#include "ProcessorTestSupport.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <future>
#include <thread>

using namespace processortest;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace
{
    using WrapperType = juce::AudioProcessor::WrapperType;

    class BlockProcessing : public VirtualMidiTest
    {
    protected:
        const int out = virtualmidi::addOutputDevice ("Out");

        std::unique_ptr<Processor> processorEchoingOn (int channel, WrapperType type = juce::AudioProcessor::wrapperType_VST3,
                                                       double rate = sampleRate, int maximumBlockSize = blockSize)
        {
            auto processor = makeProcessor (type, rate, maximumBlockSize);
            processor->setPerInstanceState (stateNaming ("Out", juce::String (channel)));
            EXPECT_EQ (virtualmidi::connectionCount (out), 1);
            return processor;
        }
    };

    /** Note off on the top key, sent after the message under test: its arrival shows the echo is complete. */
    TimedBytes sentinelAt (int samplePosition)        { return { { 0x80, 0x7f, 0x00 }, samplePosition }; }
    Bytes sentinelOnChannel (int channel)              { return { (uint8_t) (0x80 | (channel == 0 ? 0 : channel - 1)), 0x7f, 0x00 }; }

    // processBlock only tries the note-thru lock, and no public call holds that lock for as long as a
    // test needs. Explicit instantiation is exempt from access checks, which lets the test hold it.
    struct NoteThruLockTag
    {
        using Type = juce::CriticalSection Processor::*;
        friend Type memberPointer (NoteThruLockTag);
    };

    template <typename Tag, typename Tag::Type member>
    struct ExposePrivateMember
    {
        friend typename Tag::Type memberPointer (Tag)   { return member; }
    };

    template struct ExposePrivateMember<NoteThruLockTag, &Processor::noteThruLock>;
}

TEST_F (BlockProcessing, EchoesOnlyNoteTypeMessagesOnTheChosenChannel)
{
    struct Case { const char* why; int channel; Bytes in; Bytes echoed; };

    const Case cases[] =
    {
        { "note on, own channel",            0,  { 0x93, 60, 100 },  { 0x93, 60, 100 } },
        { "note on, channel 16",             16, { 0x93, 60, 100 },  { 0x9f, 60, 100 } },
        { "pitch wheel, channel 1",          1,  { 0xe5, 0, 64 },    { 0xe0, 0, 64 } },
        { "note off",                        0,  { 0x82, 60, 0 },    { 0x82, 60, 0 } },
        { "note on with velocity 0",         0,  { 0x90, 60, 0 },    { 0x90, 60, 0 } },
        { "note on with velocity 0, ch 2",   2,  { 0x90, 60, 0 },    { 0x91, 60, 0 } },
        { "polyphonic aftertouch, ch 4",     4,  { 0xa1, 60, 30 },   { 0xa3, 60, 30 } },
        { "channel pressure",                0,  { 0xd2, 40 },       { 0xd2, 40 } },
        { "channel pressure, ch 9",          9,  { 0xd2, 40 },       { 0xd8, 40 } },
        { "sustain 127, ch 10",              10, { 0xb0, 64, 127 },  { 0xb9, 64, 127 } },
        { "sustain 0",                       0,  { 0xb0, 64, 0 },    { 0xb0, 64, 0 } },
        { "sostenuto 1",                     0,  { 0xb3, 66, 1 },    { 0xb3, 66, 1 } },
        { "sostenuto 127",                   0,  { 0xb3, 66, 127 },  { 0xb3, 66, 127 } },
        { "soft pedal 100",                  0,  { 0xb4, 67, 100 },  { 0xb4, 67, 100 } },
        { "soft pedal 0, ch 16",             16, { 0xb4, 67, 0 },    { 0xbf, 67, 0 } },
        { "all sound off",                   0,  { 0xb0, 120, 0 },   { 0xb0, 120, 0 } },
        { "all notes off",                   0,  { 0xb5, 123, 0 },   { 0xb5, 123, 0 } },
        { "all notes off, value 5, ch 1",    1,  { 0xb5, 123, 5 },   { 0xb0, 123, 5 } },

        { "modulation",                      0,  { 0xb0, 1, 64 },    {} },
        { "volume",                          0,  { 0xb0, 7, 100 },   {} },
        { "portamento (65)",                 0,  { 0xb0, 65, 127 },  {} },
        { "reset all controllers",           0,  { 0xb0, 121, 0 },   {} },
        { "local control (124)",             0,  { 0xb0, 124, 0 },   {} },
        { "program change",                  0,  { 0xc0, 5 },        {} },
        { "program change, ch 3",            3,  { 0xc0, 5 },        {} },
        { "timing clock",                    0,  { 0xf8 },           {} },
        { "song position",                   0,  { 0xf2, 0, 4 },     {} },
        { "system exclusive",                0,  { 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7 }, {} },
    };

    const auto processor = makeProcessor();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.why);
        processor->setPerInstanceState (stateNaming ("Out", juce::String (c.channel)));
        virtualmidi::takeMessagesAt (out);

        runBlock (*processor, { { c.in, 0 }, sentinelAt (1) });

        std::vector<Bytes> expected;
        if (! c.echoed.empty())
            expected.push_back (c.echoed);
        expected.push_back (sentinelOnChannel (c.channel));

        virtualmidi::waitForMessages (out, expected.size());
        EXPECT_THAT (takeBytesAt (out), ElementsAreArray (expected));
    }
}

TEST_F (BlockProcessing, EchoesAreScheduledAtTheirSamplePositionsAtTheHostsSampleRate)
{
    // One block with a note on at its first sample, a controller (not echoed) in the middle and
    // a note off at its last sample. Each echo is due when the block is processed plus its
    // sample position at the host's rate: never sent before that, in any try. A busy machine
    // may send it late (on two cores shared with builds, up to about 20 ms; on two cores that
    // busy loops saturate, JUCE's sending thread is 25 to 90 ms late in most tries), so being
    // on time, within lateAllowanceMs, needs to show in only one of several tries. An echo sent
    // 100 ms late, or timed at 48 kHz while the host runs at 96 kHz (the note off then comes
    // 85 ms late), is late in every try; timed at 48 kHz at 44.1 kHz, the note off comes 15 ms
    // early.
    constexpr int samples = 8192;
    constexpr int tries = 20;
    constexpr double earlyAllowanceMs = 1.0;   // JUCE sends at whole milliseconds, rounded
    constexpr double lateAllowanceMs = 60.0;

    for (const auto rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (testing::Message() << rate << " Hz");
        const auto processor = processorEchoingOn (0, juce::AudioProcessor::wrapperType_VST3, rate, samples);
        const auto noteOffDueMs = 1000.0 * (samples - 1) / rate;
        std::vector<double> lateness;

        for (int attempt = 0; attempt < tries; ++attempt)
        {
            virtualmidi::takeMessagesAt (out);

            // The processor reads the clock for the block's start between these two readings.
            const auto beforeBlock = juce::Time::getMillisecondCounterHiRes();
            runBlock (*processor, { { { 0x90, 60, 100 }, 0 }, { { 0xb0, 7, 100 }, samples / 2 }, { { 0x80, 60, 0 }, samples - 1 } },
                      samples);
            const auto afterBlock = juce::Time::getMillisecondCounterHiRes();

            ASSERT_TRUE (virtualmidi::waitForMessages (out, 2));
            const auto received = virtualmidi::takeMessagesAt (out);

            ASSERT_EQ (received.size(), 2u);
            EXPECT_EQ (received[0].bytes, (Bytes { 0x90, 60, 100 }));
            EXPECT_EQ (received[1].bytes, (Bytes { 0x80, 60, 0 }));

            const auto noteOn = received[0].arrivalMs, noteOff = received[1].arrivalMs;
            EXPECT_GE (noteOn - beforeBlock, -earlyAllowanceMs) << "the note on was echoed before its block";
            EXPECT_GE (noteOff - beforeBlock, noteOffDueMs - earlyAllowanceMs) << "the note off was echoed early";

            lateness.push_back (std::max (noteOn - afterBlock, noteOff - afterBlock - noteOffDueMs));

            if (lateness.back() <= lateAllowanceMs)
                break;
        }

        EXPECT_LE (*std::min_element (lateness.begin(), lateness.end()), lateAllowanceMs)
            << "no try echoed on time; ms late in each: " << testing::PrintToString (lateness);
    }
}

TEST_F (BlockProcessing, LeavesTheBlockMidiUnchangedAndEchoesInBothModes)
{
    const std::vector<TimedBytes> events =
    {
        { { 0x93, 60, 100 }, 0 },
        { { 0xb0, 7, 100 }, 10 },
        { { 0xf0, 1, 2, 3, 4, 0xf7 }, 20 },
        { { 0xf8 }, 30 },
        { { 0x83, 60, 0 }, 40 },
    };

    struct Case { WrapperType type; std::vector<Bytes> queued; };

    const Case cases[] =
    {
        { juce::AudioProcessor::wrapperType_VST3,       { { 0x93, 60, 100 }, { 0xb0, 7, 100 }, { 0xf8 }, { 0x83, 60, 0 } } },
        { juce::AudioProcessor::wrapperType_LV2,        { { 0x93, 60, 100 }, { 0xb0, 7, 100 }, { 0xf8 }, { 0x83, 60, 0 } } },
        { juce::AudioProcessor::wrapperType_Standalone, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::AudioProcessor::getWrapperTypeDescription (c.type));
        const auto processor = processorEchoingOn (16, c.type);
        virtualmidi::takeMessagesAt (out);

        auto midi = makeMidi (events);
        const auto audio = runBlock (*processor, midi);

        EXPECT_EQ (eventsOf (midi), events);
        EXPECT_TRUE (isSilent (audio));
        EXPECT_EQ (processor->drainMidiInput(), c.queued);

        virtualmidi::waitForMessages (out, 2);
        EXPECT_THAT (takeBytesAt (out), ElementsAre (Bytes { 0x9f, 60, 100 }, Bytes { 0x8f, 60, 0 }));
    }
}

TEST_F (BlockProcessing, BlockWithoutMidiOnlySilencesTheOutput)
{
    const auto processor = processorEchoingOn (0);
    juce::MidiBuffer empty;

    const auto audio = runBlock (*processor, empty);

    EXPECT_TRUE (isSilent (audio));
    EXPECT_TRUE (processor->drainMidiInput().empty());

    runBlock (*processor, { sentinelAt (0) });
    virtualmidi::waitForMessages (out, 1);
    EXPECT_THAT (takeBytesAt (out), ElementsAre (sentinelOnChannel (0)));
}

TEST_F (BlockProcessing, WithoutANoteThruPortMidiIsStillQueuedAndTheOutputSilenced)
{
    const auto processor = makeProcessor();

    const auto audio = runBlock (*processor, { { { 0x90, 60, 100 }, 0 } });

    EXPECT_TRUE (isSilent (audio));
    EXPECT_EQ (processor->drainMidiInput(), (std::vector<Bytes> { { 0x90, 60, 100 } }));
    EXPECT_EQ (virtualmidi::totalOpens (out), 0);
}

TEST_F (BlockProcessing, BusyNoteThruPortSkipsTheEchoButNotTheSilenceOrTheQueue)
{
    const auto processor = processorEchoingOn (0);
    virtualmidi::takeMessagesAt (out);

    std::promise<void> locked, release;
    std::thread holder ([&, releaseSignal = release.get_future()]
    {
        const juce::ScopedLock lock (processor.get()->*memberPointer (NoteThruLockTag {}));
        locked.set_value();
        releaseSignal.wait();
    });
    locked.get_future().wait();

    auto block = std::async (std::launch::async, [&] { return runBlock (*processor, { { { 0x90, 60, 100 }, 0 } }); });
    const auto finishedWithoutWaiting = block.wait_for (std::chrono::milliseconds (gorveltest::hangGuardMs (5000))) == std::future_status::ready;

    release.set_value();
    holder.join();

    ASSERT_TRUE (finishedWithoutWaiting) << "processBlock waited for the note-thru port";
    EXPECT_TRUE (isSilent (block.get()));
    EXPECT_EQ (processor->drainMidiInput(), (std::vector<Bytes> { { 0x90, 60, 100 } }));

    // The next block echoes again; the skipped message is never sent later.
    runBlock (*processor, { { { 0x91, 61, 101 }, 0 } });
    virtualmidi::waitForMessages (out, 1);
    EXPECT_THAT (takeBytesAt (out), ElementsAre (Bytes { 0x91, 61, 101 }));
}
