// What hosts read from the processor: its description, bus layouts, instance id and the
// values of a new processor.

#include "ProcessorTestSupport.h"
#include "ProductPageAddress.h"

#include <set>

using namespace processortest;

using ProcessorLifecycle = VirtualMidiTest;

// The processor both takes and emits MIDI, yet it reports that it is not a MIDI effect; it keeps
// exactly one enabled stereo output bus, no input bus, no parameters and no tail.
TEST (ProcessorDescription, DescribesAMidiProcessingPluginWithOneSilentStereoOutput)
{
    const auto processor = makeProcessor();

    EXPECT_EQ (processor->getName(), "Gorvel TESK");
    EXPECT_TRUE (processor->acceptsMidi());
    EXPECT_TRUE (processor->producesMidi());
    EXPECT_FALSE (processor->isMidiEffect());
    EXPECT_EQ (processor->getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (processor->hasEditor());

    EXPECT_EQ (processor->getBusCount (true), 0);
    // ASSERT rather than EXPECT, because the next three checks dereference getBus (false, 0),
    // which would be null if there were no output bus.
    ASSERT_EQ (processor->getBusCount (false), 1);
    EXPECT_EQ (processor->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (processor->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (processor->getBus (false, 0)->isEnabled());
    EXPECT_EQ (processor->getParameters().size(), 0);
}

TEST (ProcessorDescription, HasOneUnnamedProgramThatCannotBeChanged)
{
    const auto processor = makeProcessor();

    EXPECT_EQ (processor->getNumPrograms(), 1);
    // An index past the only program, such as 5, also reads back as an empty name rather than
    // failing.
    EXPECT_EQ (processor->getProgramName (0), "");
    EXPECT_EQ (processor->getProgramName (5), "");

    // Neither call has any visible effect: asking for program 3 leaves the current program at 0,
    // and renaming program 0 leaves its name empty.
    processor->setCurrentProgram (3);
    processor->changeProgramName (0, "Renamed");

    EXPECT_EQ (processor->getCurrentProgram(), 0);
    EXPECT_EQ (processor->getProgramName (0), "");
}

TEST (ProcessorBusLayout, AcceptsOnlyAMonoOrStereoMainOutput)
{
    using Set = juce::AudioChannelSet;

    // The cases show that only the main output decides: it must exist and be mono or stereo, while
    // inputs of any number and shape, and a second output of any shape, are accepted.
    struct Case { const char* name; juce::Array<Set> inputs, outputs; bool supported; };

    const Case cases[] =
    {
        { "mono output",                       {},                             { Set::mono() },                  true  },
        { "stereo output",                     {},                             { Set::stereo() },                true  },
        { "5.1 output",                        {},                             { Set::create5point1() },         false },
        { "disabled output",                   {},                             { Set::disabled() },              false },
        { "no output bus",                     {},                             {},                               false },
        { "no output bus, stereo input",       { Set::stereo() },              {},                               false },
        { "stereo output, mono input",         { Set::mono() },                { Set::stereo() },                true  },
        { "stereo output, two 5.1 inputs",     { Set::create5point1(), Set::create5point1() }, { Set::stereo() }, true  },
        { "mono output, quad input",           { Set::quadraphonic() },        { Set::mono() },                  true  },
        { "stereo main, 5.1 second output",    {},                             { Set::stereo(), Set::create5point1() }, true },
        { "5.1 main, stereo second output",    {},                             { Set::create5point1(), Set::stereo() }, false },
    };

    const auto processor = makeProcessor();

    for (const auto& c : cases)
    {
        // A default BusesLayout has no buses, so each case carries exactly the listed buses;
        // streaming the case name makes a failure say which layout broke.
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses = c.inputs;
        layout.outputBuses = c.outputs;
        EXPECT_EQ (processor->isBusesLayoutSupported (layout), c.supported) << c.name;
    }
}

TEST (ProcessorBusLayout, HostCanSwitchTheOutputBetweenStereoAndMono)
{
    const auto processor = makeProcessor();

    // This is the path a host takes to change the layout: mono is accepted and the output channel
    // count drops to 1, 5.1 is refused as in the table above, and stereo brings the count back to
    // 2.
    EXPECT_TRUE (processor->setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::mono()));
    EXPECT_EQ (processor->getTotalNumOutputChannels(), 1);
    EXPECT_FALSE (processor->setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::create5point1()));
    EXPECT_TRUE (processor->setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::stereo()));
    EXPECT_EQ (processor->getTotalNumOutputChannels(), 2);
}

TEST (ProcessorInstanceId, IsARandomVersion4UuidInLowercaseHexWithoutHyphens)
{
    // Without hyphens, a version 4 UUID is 32 hex digits, with the version digit '4' at index 12
    // and the variant digit, one of 8, 9, a or b, at index 16. Twenty new processors must also
    // give twenty distinct ids.
    std::set<juce::String> seen;

    for (int i = 0; i < 20; ++i)
    {
        const auto id = makeProcessor()->getInstanceId();

        // ASSERT on the length, so that reading indices 12 and 16 never goes past the end of a
        // short id.
        ASSERT_EQ (id.length(), 32) << id;
        EXPECT_TRUE (id.containsOnly ("0123456789abcdef")) << id;
        EXPECT_EQ (id[12], '4') << id;
        EXPECT_TRUE (juce::String ("89ab").containsChar (id[16])) << id;
        EXPECT_TRUE (seen.insert (id).second) << "repeated id " << id;
    }
}

TEST_F (ProcessorLifecycle, NewProcessorHoldsNothingAndOpensNoDevice)
{
    // The device exists before the processor is made, so a port opened during construction would
    // show up as a nonzero open count.
    const auto device = virtualmidi::addOutputDevice ("Synth");
    const auto processor = makeProcessor();

    EXPECT_EQ (processor->getEditorWidth(), 0);
    EXPECT_EQ (processor->getEditorHeight(), 0);
    EXPECT_EQ (processor->getPerInstanceState(), "");
    EXPECT_TRUE (processor->drainMidiInput().empty());
    EXPECT_EQ (virtualmidi::totalOpens (device), 0);
}

TEST_F (ProcessorLifecycle, DestroyingTheProcessorClosesItsNoteThruPort)
{
    const auto device = virtualmidi::addOutputDevice ("Synth");
    auto processor = makeProcessor();

    // Naming the device in the per-instance state opens a note-thru port to it; the ASSERT makes
    // sure there is a connection for the destruction to close.
    processor->setPerInstanceState (stateNaming ("Synth"));
    ASSERT_EQ (virtualmidi::connectionCount (device), 1);

    // Resetting the unique_ptr destroys the processor, and that alone has to bring the device's
    // connection count back to zero.
    processor.reset();
    EXPECT_EQ (virtualmidi::connectionCount (device), 0);
}

// This executable links the shipped definition of the address (the web tests replace it with
// their fixture pages'), which every editor opens and whose origin alone its web view allows.
TEST (ProductPage, TheShippedEditorOpensTheProductPageAndNoOther)
{
    // The match is exact, so any change to the address, even a trailing slash, fails here.
    EXPECT_EQ (getProductPageAddress(), "https://gorvel.com/tesk/app/");
}
