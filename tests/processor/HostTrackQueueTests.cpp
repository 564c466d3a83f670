// The host track's MIDI as the editor drains it from the processor: what is queued, in what
// order, and what happens at the queue's bound and when its positions wrap.

#include "ProcessorTestSupport.h"

using namespace processortest;

namespace
{
    /** A distinct three-byte message for each index, so order faults show. */
    Bytes numberedMessage (int index)
    {
        return { (uint8_t) (0x90 | (index & 0x0f)), (uint8_t) ((index >> 4) & 0x7f), (uint8_t) ((index >> 11) + 1) };
    }

    /** Runs blocks of up to 100 messages, numbered from first on, through the processor. */
    void queueNumbered (Processor& processor, int first, int count)
    {
        for (int start = first; start < first + count; start += 100)
        {
            std::vector<TimedBytes> events;

            for (int i = start; i < std::min (start + 100, first + count); ++i)
                events.push_back ({ numberedMessage (i), i - start });

            runBlock (processor, events);
        }
    }

    std::vector<Bytes> numbered (int first, int count)
    {
        std::vector<Bytes> messages;

        for (int i = first; i < first + count; ++i)
            messages.push_back (numberedMessage (i));

        return messages;
    }
}

TEST (HostTrackQueue, DrainReturnsEachShortMessageOfABlockInOrderWithoutTiming)
{
    struct Case { const char* why; std::vector<TimedBytes> block; std::vector<Bytes> drained; };

    const Case cases[] =
    {
        { "three, two and one byte",  { { { 0x90, 60, 100 }, 0 }, { { 0xd0, 40 }, 0 }, { { 0xf8 }, 0 } },
                                      { { 0x90, 60, 100 }, { 0xd0, 40 }, { 0xf8 } } },
        { "positions 0 and 500",      { { { 0x90, 60, 100 }, 0 }, { { 0x80, 60, 0 }, 500 } },
                                      { { 0x90, 60, 100 }, { 0x80, 60, 0 } } },
        { "six-byte sysex skipped",   { { { 0xb0, 7, 1 }, 0 }, { { 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7 }, 1 }, { { 0xc0, 5 }, 2 } },
                                      { { 0xb0, 7, 1 }, { 0xc0, 5 } } },
        { "two-byte sysex queued",    { { { 0xf0, 0xf7 }, 0 } },
                                      { { 0xf0, 0xf7 } } },
        { "no MIDI",                  {}, {} },
    };

    for (const auto& c : cases)
    {
        const auto processor = makeProcessor();
        runBlock (*processor, c.block);

        EXPECT_EQ (processor->drainMidiInput(), c.drained) << c.why;
        EXPECT_TRUE (processor->drainMidiInput().empty()) << c.why;
    }
}

TEST (HostTrackQueue, MessagesOfSeveralBlocksWaitForOneDrain)
{
    const auto processor = makeProcessor();

    queueNumbered (*processor, 0, 250);

    EXPECT_EQ (processor->drainMidiInput(), numbered (0, 250));
}

TEST (HostTrackQueue, Holds2047MessagesDropsLaterOnesAndTakesMoreAfterADrain)
{
    const auto processor = makeProcessor();

    queueNumbered (*processor, 0, 2100);
    EXPECT_EQ (processor->drainMidiInput(), numbered (0, 2047));

    queueNumbered (*processor, 5000, 3);
    EXPECT_EQ (processor->drainMidiInput(), numbered (5000, 3));
}

TEST (HostTrackQueue, OneDrainReturnsMessagesAcrossTheWrapInOrder)
{
    const auto processor = makeProcessor();

    queueNumbered (*processor, 0, 2000);
    ASSERT_EQ (processor->drainMidiInput().size(), 2000u);

    // The next 100 positions run past the end of the storage and continue at its start.
    queueNumbered (*processor, 3000, 100);
    EXPECT_EQ (processor->drainMidiInput(), numbered (3000, 100));

    queueNumbered (*processor, 4000, 2047);
    EXPECT_EQ (processor->drainMidiInput(), numbered (4000, 2047));
}

TEST (HostTrackQueue, StandaloneModeQueuesNothing)
{
    const auto processor = makeProcessor (juce::AudioProcessor::wrapperType_Standalone);

    queueNumbered (*processor, 0, 10);

    EXPECT_TRUE (processor->drainMidiInput().empty());
}
