// Which MIDI output the note-thru echo goes to, and on which channel, as the page's state and
// restored states choose it; observed at virtual MIDI devices.

#include "ProcessorTestSupport.h"

#include <gmock/gmock.h>

#include <atomic>
#include <map>
#include <thread>

using namespace processortest;
using testing::ElementsAre;
using testing::IsEmpty;

namespace
{
    class NoteThruTarget : public VirtualMidiTest
    {
    protected:
        // The base constructor resets the virtual MIDI system before these members are built, so
        // every test adds these six devices to an empty system. "5" lets a numeric portName be
        // matched against a device name, and "Synth" shows that matching keeps case.
        std::map<std::string, int> devices
        {
            { "A",     virtualmidi::addOutputDevice ("A") },
            { "B",     virtualmidi::addOutputDevice ("B") },
            { "C",     virtualmidi::addOutputDevice ("C") },
            { "5",     virtualmidi::addOutputDevice ("5") },
            { "Synth", virtualmidi::addOutputDevice ("Synth") },
            { "Z",     virtualmidi::addOutputDevice ("Z") },
        };

        // at() throws for a name that is not in this map, so tests that use other device names,
        // such as "Late" or "Twin", keep their own handles.
        int device (const std::string& name) const   { return devices.at (name); }

        // Handles come out in the map's key order. connectedDevices repeats a handle once for each
        // open connection, so a port opened twice would fail ElementsAre.
        std::vector<int> allDevices() const
        {
            std::vector<int> handles;

            for (const auto& [name, handle] : devices)
                handles.push_back (handle);

            return handles;
        }

        /** Expects no open port (name empty), or the port named and the probe echoed on channel. */
        void expectNoteThru (Processor& processor, const std::string& name, int channel = 0)
        {
            // An empty name means no connection to any of the six fixture devices.
            if (name.empty())
            {
                EXPECT_THAT (connectedDevices (allDevices()), IsEmpty());
                return;
            }

            // There must be exactly one connection, to the named device, and exactly one echo of
            // the probe there. The echo is rechannelled as probeNoteOnChannel gives it; channel 0
            // keeps the probe's own channel 4.
            EXPECT_THAT (connectedDevices (allDevices()), ElementsAre (device (name)));
            EXPECT_THAT (echoOfProbeNote (processor, device (name)), ElementsAre (probeNoteOnChannel (channel)));
        }
    };

    /** A saved state as a host would hand it back, carrying the given per-instance state. */
    std::string savedStateHolding (const juce::String& perInstanceState)
    {
        // var takes ownership of the released object. The saved text holds only "state", with no
        // instance id or editor size.
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty ("state", perInstanceState);
        return juce::JSON::toString (juce::var (object.release())).toStdString();
    }
}

TEST_F (NoteThruTarget, StateChoosesPortAndChannelByTheRule)
{
    // The channel defaults to 0, which is also what expectNoteThru assumes when no port is named.
    struct Case { const char* why; std::string state; std::string port; int channel = 0; };

    // The channel is spliced in as raw JSON. The cases below show how it is read: strings and
    // numbers are read leniently (16.9 gives 16, " 3" gives 3, true gives 1, 4294967301 gives its
    // low 32 bits, 5). Values outside 1 to 16, null, arrays, hex text and an absent key all give
    // 0.
    const auto outputs = [] (const std::string& entries, const std::string& channel = "0")
    {
        return R"({"channel": )" + channel + R"(, "ports": {"outputs": [)" + entries + "]}}";
    };

    // The port rule these cases pin: the first named object entry whose portIdx reads as 0 wins (a
    // missing portIdx, null, "0" and 0.5 count as 0; -1 and "1" do not), or else the first named
    // entry wins. Non-objects and entries with empty or missing names are skipped. A chosen name
    // that matches no device opens nothing, with no fallback. Text that is not an object with an
    // object "ports" and an array "outputs" opens nothing.
    const Case cases[] =
    {
        { "entry with portIdx 0 preferred",    outputs (R"({"portName": "A", "portIdx": 1}, {"portName": "B"})", "10"), "B", 10 },
        { "else the first named entry",        outputs (R"({"portName": "A", "portIdx": 1}, {"portName": "B", "portIdx": 2})"), "A" },
        { "first of two with portIdx 0",       outputs (R"({"portName": "C", "portIdx": 2}, {"portName": "A", "portIdx": 0}, {"portName": "B", "portIdx": 0})"), "A" },
        { "entry with empty name skipped",     outputs (R"({"portName": "", "portIdx": 0}, {"portName": "C", "portIdx": 0})"), "C" },
        { "entry without name skipped",        outputs (R"({"portIdx": 0}, {"portName": "C", "portIdx": 4})"), "C" },
        { "non-object entries skipped",        outputs (R"("A", ["B"], 7, null, {"portName": "C", "portIdx": 3})"), "C" },
        { "portIdx \"0\" counts as 0",         outputs (R"({"portName": "A", "portIdx": 1}, {"portName": "B", "portIdx": "0"})"), "B" },
        { "portIdx \"1\" does not",            outputs (R"({"portName": "A", "portIdx": "1"}, {"portName": "B"})"), "B" },
        { "portIdx 0.5 counts as 0, -1 not",   outputs (R"({"portName": "A", "portIdx": -1}, {"portName": "B", "portIdx": 0.5})"), "B" },
        { "portIdx null counts as 0",          outputs (R"({"portName": "A", "portIdx": 1}, {"portName": "C", "portIdx": null})"), "C" },
        { "portName 5 names device \"5\"",     outputs (R"({"portName": 5})"), "5" },
        { "names compared with their case",    outputs (R"({"portName": "synth"})"), "" },
        { "exact name opens",                  outputs (R"({"portName": "Synth"})"), "Synth" },
        { "name of no present device",         outputs (R"({"portName": "Nowhere"})"), "" },
        { "chosen name absent: no fallback",   outputs (R"({"portName": "Nowhere"}, {"portName": "A", "portIdx": 1})"), "" },
        { "no entries",                        outputs (""), "" },
        { "same port, new channel",            outputs (R"({"portName": "Z"})", "9"), "Z", 9 },

        { "channel 0",       outputs (R"({"portName": "A"})", "0"),      "A", 0 },
        { "channel 1",       outputs (R"({"portName": "A"})", "1"),      "A", 1 },
        { "channel 16",      outputs (R"({"portName": "A"})", "16"),     "A", 16 },
        { "channel 17",      outputs (R"({"portName": "A"})", "17"),     "A", 0 },
        { "channel -1",      outputs (R"({"portName": "A"})", "-1"),     "A", 0 },
        { "channel null",    outputs (R"({"portName": "A"})", "null"),   "A", 0 },
        { "channel \"16\"",  outputs (R"({"portName": "A"})", R"("16")"), "A", 16 },
        { "channel 16.9",    outputs (R"({"portName": "A"})", "16.9"),   "A", 16 },
        { "channel true",    outputs (R"({"portName": "A"})", "true"),   "A", 1 },
        { "channel \" 3\"",  outputs (R"({"portName": "A"})", R"(" 3")"), "A", 3 },
        { "channel \"0x10\"", outputs (R"({"portName": "A"})", R"("0x10")"), "A", 0 },
        { "channel [5]",     outputs (R"({"portName": "A"})", "[5]"),    "A", 0 },
        { "channel 4294967301 (low 32 bits 5)", outputs (R"({"portName": "A"})", "4294967301"), "A", 5 },
        { "channel absent",  R"({"ports": {"outputs": [{"portName": "A"}]}})", "A", 0 },

        { "ports is an array",    R"({"channel": 4, "ports": [{"portName": "A"}]})", "" },
        { "outputs is an object", R"({"channel": 4, "ports": {"outputs": {"portName": "A"}}})", "" },
        { "no ports",             R"({"channel": 4})", "" },
        { "empty text",           "", "" },
        { "array text",           R"([{"ports": {"outputs": [{"portName": "A"}]}}])", "" },
        { "number text",          "42", "" },
        { "syntax error",         R"({"ports": {"outputs": [{"portName": "A"}]})", "" },
    };

    for (const auto& c : cases)
    {
        // Failures inside the loop, including those raised in expectNoteThru, carry this case's
        // reason.
        SCOPED_TRACE (c.why);

        // Every case starts with port "Z" open on channel 2, so a case that names no port shows it closing.
        const auto processor = makeProcessor();
        // Each case gets a fresh processor, so no case inherits another's port. Asserting that "Z"
        // is open first lets the cases that name no port show the old port closing.
        processor->setPerInstanceState (stateNaming ("Z", "2"));
        ASSERT_THAT (connectedDevices (allDevices()), ElementsAre (device ("Z")));

        processor->setPerInstanceState (c.state);
        expectNoteThru (*processor, c.port, c.channel);
    }
}

TEST_F (NoteThruTarget, SameTargetKeepsThePortOpenAndUpdatesOnlyTheChannel)
{
    const auto processor = makeProcessor();

    // Sending identical state twice, and then the same port with a new channel, must not reopen A;
    // totalOpens checks this at the end.
    processor->setPerInstanceState (stateNaming ("A", "3"));
    processor->setPerInstanceState (stateNaming ("A", "3"));
    expectNoteThru (*processor, "A", 3);

    processor->setPerInstanceState (stateNaming ("A", "12"));
    expectNoteThru (*processor, "A", 12);

    EXPECT_EQ (virtualmidi::totalOpens (device ("A")), 1);
}

TEST_F (NoteThruTarget, DeviceThatFailedToOpenIsTriedAgainByTheNextEvaluation)
{
    const auto processor = makeProcessor();

    // While opening "A" fails, no port connects. After the failure is cleared, the identical state
    // is evaluated afresh and opens A, so a failed open is not remembered as done.
    virtualmidi::setFailOpen ("A", true);
    processor->setPerInstanceState (stateNaming ("A", "6"));
    expectNoteThru (*processor, "");

    virtualmidi::setFailOpen ("A", false);
    processor->setPerInstanceState (stateNaming ("A", "6"));
    expectNoteThru (*processor, "A", 6);
}

TEST_F (NoteThruTarget, DeviceConnectedLaterOpensWhenTheSameStateArrivesAgain)
{
    const auto processor = makeProcessor();

    // No device named "Late" exists yet, so nothing connects. Once the device is added, resending
    // the same text opens it on the default channel 0.
    processor->setPerInstanceState (stateNaming ("Late"));
    EXPECT_THAT (connectedDevices (allDevices()), IsEmpty());

    const auto late = virtualmidi::addOutputDevice ("Late");
    processor->setPerInstanceState (stateNaming ("Late"));

    EXPECT_EQ (virtualmidi::connectionCount (late), 1);
    EXPECT_THAT (echoOfProbeNote (*processor, late), ElementsAre (probeNoteOnChannel (0)));
}

TEST_F (NoteThruTarget, UnpluggedPortIsNotReopenedByAStateNamingIt)
{
    const auto processor = makeProcessor();
    const auto a = device ("A");

    // After A is unplugged, a state naming A again, even with a new channel, does not reopen it.
    // Bringing the device back does not either, so there is one open ever and no connection now.
    processor->setPerInstanceState (stateNaming ("A"));
    virtualmidi::removeDevice (a);
    processor->setPerInstanceState (stateNaming ("A", "4"));
    virtualmidi::restoreDevice (a);

    EXPECT_EQ (virtualmidi::connectionCount (a), 0);
    EXPECT_EQ (virtualmidi::totalOpens (a), 1);

    // Naming another port and then this one again opens it afresh.
    processor->setPerInstanceState (stateNaming ("B"));
    // Naming B in between makes A a new target, so naming it again opens it afresh and applies
    // channel 4.
    processor->setPerInstanceState (stateNaming ("A", "4"));
    expectNoteThru (*processor, "A", 4);
}

TEST_F (NoteThruTarget, OnlyTheFirstOfTwoDevicesWithOneNameIsUsed)
{
    // These two devices share one name and are added after the fixture's six.
    const auto first = virtualmidi::addOutputDevice ("Twin");
    const auto second = virtualmidi::addOutputDevice ("Twin");
    const auto processor = makeProcessor();

    processor->setPerInstanceState (stateNaming ("Twin", "8"));

    EXPECT_EQ (virtualmidi::connectionCount (first), 1);
    EXPECT_EQ (virtualmidi::totalOpens (second), 0);
    EXPECT_THAT (echoOfProbeNote (*processor, first), ElementsAre (probeNoteOnChannel (8)));
    EXPECT_TRUE (virtualmidi::messagesAt (second).empty());

    // When the name cannot be opened, nothing is opened.
    const auto other = makeProcessor();
    // The second processor finds the name failing to open. Neither twin gains an open, and the
    // earlier open of first stays counted at 1, so a failure on the first device does not fall
    // through to the second.
    virtualmidi::setFailOpen ("Twin", true);
    other->setPerInstanceState (stateNaming ("Twin"));
    EXPECT_EQ (virtualmidi::totalOpens (first), 1);
    EXPECT_EQ (virtualmidi::totalOpens (second), 0);
}

TEST_F (NoteThruTarget, RestoredStateOpensThePortItNames)
{
    const auto processor = makeProcessor();

    // Restoring a saved object sets the note-thru target from its "state" just as
    // setPerInstanceState does; a "state" of empty text closes the port again.
    restoreState (*processor, savedStateHolding (stateNaming ("B", "9")));
    expectNoteThru (*processor, "B", 9);

    restoreState (*processor, savedStateHolding (""));
    expectNoteThru (*processor, "");
}

TEST_F (NoteThruTarget, StateNestedDeeperThan512LevelsCountsAsTextThatDoesNotParse)
{
    const auto repeated = [] (const char* text, int times) { return juce::String::repeatedString (text, times); };
    // arrays (d) builds d nested empty arrays, so it adds d levels of depth.
    const auto arrays = [&] (int depth) { return repeated ("[", depth) + repeated ("]", depth); };

    // A state naming port "A" on channel 7, with "x" nesting further; the object is the first level.
    const juce::String naming = R"({"channel": 7, "ports": {"outputs": [{"portName": "A"}]}, "x": )";

    struct Case { const char* label; juce::String state; std::string port; int channel; };

    // Counting the object as level 1, arrays (510) makes 511 levels. Up to 512 levels parse and
    // open A on channel 7, and 513 does not. The broken shapes, 200,000 levels deep, must also be
    // rejected as text that does not parse.
    const Case cases[] =
    {
        { "511 levels",                             naming + arrays (510) + "}",          "A", 7 },
        { "512 levels",                             naming + arrays (511) + "}",          "A", 7 },
        { "513 levels",                             naming + arrays (512) + "}",          "",  0 },
        { "minus, double quote, 200,000 brackets",  naming + "[-\"," + repeated ("[", 200000),   "", 0 },
        { "minus, single quote, 200,000 objects",   naming + "[-',"  + repeated ("{\"a\":", 200000), "", 0 },
        { "minus and bracket, 200,000 times",       naming + repeated ("[-],", 200000),    "", 0 },
        { "the same shapes alone",                  "[-\"," + repeated ("[", 200000),      "", 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto processor = makeProcessor();
        // B is open on channel 3 first, so a rejected state shows up as B closing with no port
        // opened in its place.
        processor->setPerInstanceState (stateNaming ("B", "3"));

        // The state as the processor writes it, so that it must save back byte for byte.
        const auto saved = "{\r\n  \"instanceId\": \"0123456789abcdef0123456789abcdef\",\r\n  \"state\": "
                           + juce::JSON::toString (juce::var (c.state)).toStdString()
                           + ",\r\n  \"editorW\": 640,\r\n  \"editorH\": 480\r\n}";

        restoreState (*processor, saved);

        expectNoteThru (*processor, c.port, c.channel);
        EXPECT_EQ (processor->getPerInstanceState(), c.state);
        // Because == is compared inside EXPECT_TRUE, a mismatch prints only the message and not
        // the very long texts.
        EXPECT_TRUE (saveState (*processor) == saved) << "the state did not save back as it was restored";
    }
}

TEST_F (NoteThruTarget, RestoreOfTextThatIsNotAnObjectReevaluatesTheHeldState)
{
    // An empty text comes as data holding only a NUL or white space: data of size 0 is no restore at all.
    const std::string texts[] = { std::string (1, '\0'), " ", "[]", "42", R"({"state": )" };

    for (const auto& text : texts)
    {
        SCOPED_TRACE (text);
        const auto processor = makeProcessor();

        // Because A fails at first, the state is held but its port is not open. Restoring each
        // text that is not an object keeps the held state and evaluates it again, which now opens
        // A on channel 5.
        virtualmidi::setFailOpen ("A", true);
        processor->setPerInstanceState (stateNaming ("A", "5"));
        virtualmidi::setFailOpen ("A", false);
        const auto opensBefore = virtualmidi::totalOpens (device ("A"));

        restoreState (*processor, text);
        expectNoteThru (*processor, "A", 5);

        // With the named port already open, it stays open without being reopened.
        restoreState (*processor, text);
        expectNoteThru (*processor, "A", 5);
        // Over the two restores, exactly one new open of A happened.
        EXPECT_EQ (virtualmidi::totalOpens (device ("A")), opensBefore + 1);
    }
}

TEST_F (NoteThruTarget, RestoreOfMissingDataLeavesPortAndChannelAlone)
{
    const auto processor = makeProcessor();
    // This is a full saved state naming B on channel 1; it must never take effect.
    const auto naming = savedStateHolding (stateNaming ("B", "1"));

    const auto restoreMissingData = [&]
    {
        // Null data, size 0 and size -1 all count as missing data. None of the three calls
        // replaces the held state or evaluates it again, so B is never opened.
        processor->setStateInformation (nullptr, (int) naming.size());
        processor->setStateInformation (naming.data(), 0);
        processor->setStateInformation (naming.data(), -1);
    };

    // A held state whose device failed to open is not tried again...
    virtualmidi::setFailOpen ("A", true);
    processor->setPerInstanceState (stateNaming ("A", "5"));
    virtualmidi::setFailOpen ("A", false);
    restoreMissingData();
    // A is still closed, because missing data does not retry the open that failed.
    expectNoteThru (*processor, "");

    // ...and an open port stays open on its channel.
    processor->setPerInstanceState (stateNaming ("A", "5"));
    restoreMissingData();
    expectNoteThru (*processor, "A", 5);
    // A was opened only once, by the setPerInstanceState above; the missing-data restores did not
    // reopen it.
    EXPECT_EQ (virtualmidi::totalOpens (device ("A")), 1);
}

TEST_F (NoteThruTarget, RestoresRacingPageChangesEndOnTheLastStateWithOnePort)
{
    // Three targets, the third naming no device, so the state that lands last decides whether one
    // port or none must be open. expected maps each state text to its port and channel.
    const juce::String states[] = { stateNaming ("A", "3"), stateNaming ("B", "7"), stateNaming ("Gone", "11") };
    const std::map<juce::String, std::pair<std::string, int>> expected
    {
        { states[0], { "A", 3 } }, { states[1], { "B", 7 } }, { states[2], { "", 0 } },
    };
    constexpr int rounds = 100;

    const auto processor = makeProcessor();
    // The flag is atomic because the audio thread reads it while the main thread sets it.
    std::atomic<bool> stopAudio { false };

    // An audio thread keeps running blocks with MIDI through the whole race.
    std::thread audio ([&]
    {
        auto midi = makeMidi ({ { { 0x90, 60, 1 }, 0 } });
        juce::AudioBuffer<float> buffer (2, blockSize);

        while (! stopAudio)
        {
            // Draining after each block keeps the host-track queue from reaching its bound during
            // the race.
            processor->processBlock (buffer, midi);
            processor->drainMidiInput();
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    // The host thread restores saved states while the main thread sets page states one index
    // ahead, so at any step the two threads name different targets.
    std::thread host ([&]
    {
        for (int i = 0; i < rounds; ++i)
            restoreState (*processor, savedStateHolding (states[i % 3]));
    });

    for (int i = 0; i < rounds; ++i)
        processor->setPerInstanceState (states[(i + 1) % 3]);

    // The host thread is joined before the audio thread is stopped, so audio blocks run through
    // the whole race.
    host.join();
    stopAudio = true;
    audio.join();

    // Let the echoes of the last blocks arrive before probing.
    for (bool quiet = false; ! quiet;)
    {
        // The loop ends only when a 50 ms pause brings no message to any fixture device. Because
        // takeMessagesAt comes first in the && expression, every device is cleared on every pass.
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        quiet = true;

        for (const auto handle : allDevices())
            quiet = virtualmidi::takeMessagesAt (handle).empty() && quiet;
    }

    // Whichever call landed last, its state is the one held, and exactly its port, or none, must
    // be open on its channel; expected.at throws if the held text is none of the three.
    const auto [port, channel] = expected.at (processor->getPerInstanceState());
    expectNoteThru (*processor, port, channel);

    // After the race, a new state still switches the port and channel normally.
    processor->setPerInstanceState (states[1]);
    expectNoteThru (*processor, "B", 7);
}
