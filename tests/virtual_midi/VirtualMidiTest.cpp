// JUCE's real Linux MIDI classes running on the virtual MIDI system.
// The tests run on JUCE's message thread, as an application's MIDI device handling does: JUCE's
// AlsaClient::getInstance() is not safe against a concurrent call from the message thread.

#include "VirtualMidiTestSupport.h"

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace
{
using namespace virtualmidi::testsupport;

// Every test runs between two calls to virtualmidi::reset, so devices, fail-open names and
// recorded messages never carry over from one test to the next.
class VirtualMidiTest : public ::testing::Test
{
protected:
    void SetUp() override      { virtualmidi::reset(); }
    void TearDown() override   { virtualmidi::reset(); }
};

//==============================================================================
TEST_F (VirtualMidiTest, DevicesAreListedInOrderWithTheirIdentifiers)
{
    // Devices are added in this order, and the output list is expected in the same order, with the
    // single input in its own list.
    const auto synth = virtualmidi::addOutputDevice ("Synth A");
    const auto keys = virtualmidi::addInputDevice ("Keys");
    const auto secondSynth = virtualmidi::addOutputDevice ("Synth B");
    const auto firstTwin = virtualmidi::addOutputDevice ("Twin");
    const auto secondTwin = virtualmidi::addOutputDevice ("Twin");

    // The first device added after a reset is expected to be client 20, port 0; the two Twins must
    // still get different identifiers.
    EXPECT_EQ (virtualmidi::identifierOf (synth), "20-0");
    EXPECT_NE (virtualmidi::identifierOf (firstTwin), virtualmidi::identifierOf (secondTwin));

    // Two entries share the name "Twin", so only their identifiers tell them apart in JUCE's list.
    const DeviceList expectedOutputs { { "Synth A", virtualmidi::identifierOf (synth) },
                                       { "Synth B", virtualmidi::identifierOf (secondSynth) },
                                       { "Twin", virtualmidi::identifierOf (firstTwin) },
                                       { "Twin", virtualmidi::identifierOf (secondTwin) } };
    // listOf turns JUCE's device infos into name and identifier pairs, so whole lists compare in
    // one check.
    EXPECT_EQ (listOf (juce::MidiOutput::getAvailableDevices()), expectedOutputs);
    EXPECT_EQ (listOf (juce::MidiInput::getAvailableDevices()), (DeviceList { { "Keys", virtualmidi::identifierOf (keys) } }));
}

TEST_F (VirtualMidiTest, RemovedDevicesLeaveTheListAndComeBackUnderTheSameIdentifier)
{
    const auto first = virtualmidi::addOutputDevice ("First");
    const auto second = virtualmidi::addOutputDevice ("Second");
    const auto keys = virtualmidi::addInputDevice ("Keys");
    const DeviceList both { { "First", virtualmidi::identifierOf (first) }, { "Second", virtualmidi::identifierOf (second) } };

    // An output and an input are removed together, and only Second remains listed.
    virtualmidi::removeDevice (first);
    virtualmidi::removeDevice (keys);
    EXPECT_EQ (listOf (juce::MidiOutput::getAvailableDevices()), (DeviceList { both[1] }));
    EXPECT_TRUE (juce::MidiInput::getAvailableDevices().isEmpty());

    // Restored devices come back under the identifiers captured before removal, so the lists equal
    // the original ones.
    virtualmidi::restoreDevice (first);
    virtualmidi::restoreDevice (keys);
    EXPECT_EQ (listOf (juce::MidiOutput::getAvailableDevices()), both);
    EXPECT_EQ (listOf (juce::MidiInput::getAvailableDevices()), (DeviceList { { "Keys", virtualmidi::identifierOf (keys) } }));

    // A rename keeps the device's identifier and its place in the list; only the name changes.
    virtualmidi::renameDevice (second, "Renamed");
    EXPECT_EQ (listOf (juce::MidiOutput::getAvailableDevices()),
               (DeviceList { both[0], { "Renamed", virtualmidi::identifierOf (second) } }));
}

//==============================================================================
TEST_F (VirtualMidiTest, SentMessagesReachTheOutputDeviceExactly)
{
    const auto synth = virtualmidi::addOutputDevice ("Synth");
    const auto other = virtualmidi::addOutputDevice ("Synth");   // same name, never opened

    // Twelve messages: each channel message kind, a real-time and a system common message, and two
    // sysex lengths. Each must be recorded once, byte for byte.
    const std::vector<Bytes> messages { { 0x90, 0x3c, 0x64 },
                                        { 0x90, 0x3e, 0x64 },     // same status again: sent in full
                                        { 0x80, 0x3c, 0x40 },
                                        { 0x90, 0x40, 0x00 },     // velocity 0 stays a note-on
                                        { 0xb1, 0x07, 0x7f },
                                        { 0xc2, 0x05 },
                                        { 0xd3, 0x20 },
                                        { 0xe0, 0x00, 0x40 },
                                        { 0xf8 },
                                        { 0xf2, 0x10, 0x20 },
                                        sysex (300),
                                        sysex (5000) };          // larger than JUCE's first encoder buffer

    {
        // The inner block closes the output before the counts after it are checked. An open
        // connection shows as exactly one connection.
        const auto output = juce::MidiOutput::openDevice (virtualmidi::identifierOf (synth));
        ASSERT_NE (output, nullptr);
        EXPECT_EQ (output->getName(), "Synth");
        EXPECT_EQ (virtualmidi::connectionCount (synth), 1);

        for (const auto& message : messages)
            output->sendMessageNow (messageOf (message));

        // Delivery may finish after sendMessageNow returns, so the test waits until all twelve
        // messages are recorded.
        ASSERT_TRUE (virtualmidi::waitForMessages (synth, messages.size()));
    }

    // takeMessagesAt also clears the recording, which the next line confirms. After closing, the
    // connection count is 0 while totalOpens stays at 1.
    EXPECT_EQ (bytesOf (virtualmidi::takeMessagesAt (synth)), messages);
    EXPECT_TRUE (virtualmidi::messagesAt (synth).empty());
    EXPECT_TRUE (virtualmidi::messagesAt (other).empty());
    EXPECT_EQ (virtualmidi::connectionCount (synth), 0);
    EXPECT_EQ (virtualmidi::totalOpens (synth), 1);
    EXPECT_EQ (virtualmidi::totalOpens (other), 0);
}

TEST_F (VirtualMidiTest, ScheduledMessagesArriveAtTheirTimes)
{
    const auto synth = virtualmidi::addOutputDevice ("Synth");
    const auto output = juce::MidiOutput::openDevice (virtualmidi::identifierOf (synth));
    ASSERT_NE (output, nullptr);
    output->startBackgroundThread();

    // Each message is due at start + its offset and must never arrive earlier. How late it may come
    // depends on the machine's load (JUCE drops what is over 200 ms late), so that is not asserted.
    const std::vector<std::pair<Bytes, double>> schedule { { { 0x90, 60, 100 }, 0.0 },
                                                           { { 0x80, 60, 0 },   10.0 },
                                                           { { 0xb0, 7, 90 },   25.0 } };
    // Offsets become sample positions at 48 kHz: 10 ms is sample 480 and 25 ms is sample 1200.
    constexpr double sampleRate = 48000.0;
    juce::MidiBuffer block;

    for (const auto& [bytes, offsetMs] : schedule)
        block.addEvent (messageOf (bytes), juce::roundToInt (offsetMs * sampleRate / 1000.0));

    // The start lies 50 ms ahead, so every message, the first included, is still in the future
    // when the block is sent.
    const auto start = juce::Time::getMillisecondCounterHiRes() + 50.0;
    output->sendBlockOfMessages (block, start, sampleRate);

    ASSERT_TRUE (virtualmidi::waitForMessages (synth, schedule.size()));
    const auto received = virtualmidi::messagesAt (synth);
    ASSERT_EQ (received.size(), schedule.size());

    for (size_t i = 0; i < schedule.size(); ++i)
    {
        const auto due = start + schedule[i].second;
        EXPECT_EQ (received[i].bytes, schedule[i].first);
        // Only lateness is allowed: arrival may be at most 1 ms before the due time, and no upper
        // limit is checked.
        EXPECT_GE (received[i].arrivalMs, due - 1.0) << "message " << i << " was sent early";
    }
}

TEST_F (VirtualMidiTest, FailingDevicesCannotBeOpened)
{
    const auto synth = virtualmidi::addOutputDevice ("Broken Synth");
    const auto keys = virtualmidi::addInputDevice ("Broken Keys");
    Collector collector;

    // Failure is set by name after the devices exist. Both opens must fail while the devices stay
    // listed, and a failed open adds no opens.
    virtualmidi::setFailOpen ("Broken Synth", true);
    virtualmidi::setFailOpen ("Broken Keys", true);

    EXPECT_EQ (juce::MidiOutput::openDevice (virtualmidi::identifierOf (synth)), nullptr);
    EXPECT_EQ (juce::MidiInput::openDevice (virtualmidi::identifierOf (keys), &collector), nullptr);
    EXPECT_EQ (juce::MidiOutput::getAvailableDevices().size(), 1);   // still listed
    EXPECT_EQ (virtualmidi::totalOpens (synth) + virtualmidi::totalOpens (keys), 0);

    // Clearing the failure lets the same device open, and that counts as its first open.
    virtualmidi::setFailOpen ("Broken Synth", false);
    EXPECT_NE (juce::MidiOutput::openDevice (virtualmidi::identifierOf (synth)), nullptr);
    EXPECT_EQ (virtualmidi::totalOpens (synth), 1);
}

TEST_F (VirtualMidiTest, SendsToARemovedDeviceAreLost)
{
    const auto synth = virtualmidi::addOutputDevice ("Synth");
    const auto output = juce::MidiOutput::openDevice (virtualmidi::identifierOf (synth));
    ASSERT_NE (output, nullptr);

    // Removing the device cuts the open output's connection, so the note sent while it is gone is
    // lost.
    virtualmidi::removeDevice (synth);
    EXPECT_EQ (virtualmidi::connectionCount (synth), 0);
    output->sendMessageNow (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 1));

    // Plugged in again, the device is not connected to the old output any more.
    virtualmidi::restoreDevice (synth);
    output->sendMessageNow (juce::MidiMessage::noteOn (1, 61, (juce::uint8) 1));
    // Neither note 60 nor note 61 may arrive within 100 ms; the restored device has no connection
    // to the old output.
    EXPECT_FALSE (virtualmidi::waitForMessages (synth, 1, 100));

    // Only a new open connects again. Note 62 is then the only message recorded, and totalOpens
    // counts both opens.
    const auto reopened = juce::MidiOutput::openDevice (virtualmidi::identifierOf (synth));
    ASSERT_NE (reopened, nullptr);
    reopened->sendMessageNow (juce::MidiMessage::noteOn (1, 62, (juce::uint8) 1));
    ASSERT_TRUE (virtualmidi::waitForMessages (synth, 1));
    EXPECT_EQ (bytesOf (virtualmidi::messagesAt (synth)), (std::vector<Bytes> { { 0x90, 62, 1 } }));
    EXPECT_EQ (virtualmidi::totalOpens (synth), 2);
}

//==============================================================================
TEST_F (VirtualMidiTest, InjectedBytesReachAnOpenInputInOrderOnJucesThread)
{
    const auto keys = virtualmidi::addInputDevice ("Keys");
    // A second open input shows that injected bytes reach only the device they were injected into.
    const auto otherKeys = virtualmidi::addInputDevice ("Other Keys");
    Collector collector, otherCollector;

    const auto input = juce::MidiInput::openDevice (virtualmidi::identifierOf (keys), &collector);
    const auto otherInput = juce::MidiInput::openDevice (virtualmidi::identifierOf (otherKeys), &otherCollector);
    ASSERT_NE (input, nullptr);
    ASSERT_NE (otherInput, nullptr);
    EXPECT_EQ (input->getName(), "Keys");
    EXPECT_EQ (virtualmidi::connectionCount (keys), 1);
    input->start();
    otherInput->start();

    // Each injection is paired with the messages JUCE must deliver for it. Running status expands
    // into two full controller messages.
    const std::vector<std::pair<Bytes, std::vector<Bytes>>> injections {
        { { 0x90, 0x3c, 0x64 },             { { 0x90, 0x3c, 0x64 } } },
        { { 0xb0, 0x01, 0x10, 0x02, 0x20 }, { { 0xb0, 0x01, 0x10 }, { 0xb0, 0x02, 0x20 } } },   // running status
        { sysex (300),                      { sysex (300) } },                                  // arrives in pieces
        { { 0x80, 0x3c, 0x00 },             { { 0x80, 0x3c, 0x00 } } },
    };

    std::vector<Bytes> expected;

    for (const auto& [bytes, messages] : injections)
    {
        // The expected list is built in injection order, so the comparison also checks order
        // across injections.
        virtualmidi::inject (keys, bytes);
        expected.insert (expected.end(), messages.begin(), messages.end());
    }

    ASSERT_TRUE (collector.waitFor (expected.size()));
    EXPECT_EQ (collector.received(), expected);
    // The callback must have run only on threads other than this one, which is the message thread.
    EXPECT_FALSE (collector.calledOn (std::this_thread::get_id()));
    EXPECT_TRUE (otherCollector.received().empty());
}

TEST_F (VirtualMidiTest, ARemovedInputDeliversNothingMore)
{
    const auto keys = virtualmidi::addInputDevice ("Keys");
    Collector collector;
    const auto input = juce::MidiInput::openDevice (virtualmidi::identifierOf (keys), &collector);
    ASSERT_NE (input, nullptr);
    input->start();

    // Neither note may arrive: one is injected while the device is removed, and the other after
    // the restore has left the old input unconnected.
    virtualmidi::removeDevice (keys);
    EXPECT_EQ (virtualmidi::connectionCount (keys), 0);
    virtualmidi::inject (keys, { 0x90, 0x3c, 0x64 });

    virtualmidi::restoreDevice (keys);
    virtualmidi::inject (keys, { 0x90, 0x3d, 0x64 });
    EXPECT_FALSE (collector.waitFor (1, 200));
}

TEST_F (VirtualMidiTest, InputThroughTheSequencerApiBlocksAndBuffersAsDocumented)
{
    const auto keys = virtualmidi::addInputDevice ("Keys");
    // stoi stops at the '-' in "N-0", so it yields the device's client number.
    const auto keysClient = std::stoi (virtualmidi::identifierOf (keys));

    snd_seq_t* seq = nullptr;
    // Opened non-blocking, so a read with nothing queued returns -EAGAIN instead of waiting.
    ASSERT_EQ (snd_seq_open (&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK), 0);
    const auto closeSeq = juce::ScopeGuard { [seq] { snd_seq_close (seq); } };
    const auto port = snd_seq_create_simple_port (seq, "in", SND_SEQ_PORT_CAP_WRITE, SND_SEQ_PORT_TYPE_APPLICATION);
    ASSERT_GE (port, 0);
    ASSERT_EQ (snd_seq_connect_from (seq, port, keysClient, 0), 0);

    // Input is expected to use exactly one poll descriptor.
    ASSERT_EQ (snd_seq_poll_descriptors_count (seq, POLLIN), 1);
    pollfd descriptor {};
    ASSERT_EQ (snd_seq_poll_descriptors (seq, &descriptor, 1, POLLIN), 1);

    snd_seq_event_t* event = nullptr;
    // A read with nothing queued returns -EAGAIN and leaves event null.
    EXPECT_EQ (snd_seq_event_input (seq, &event), -EAGAIN);
    EXPECT_EQ (event, nullptr);

    const auto pollStart = juce::Time::getMillisecondCounterHiRes();
    // A poll on an empty queue must time out and return 0 after about 50 ms, not return early.
    EXPECT_EQ (poll (&descriptor, 1, 50), 0);
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - pollStart, 45.0);   // really waited

    // One injection of two messages, a note-on and then a note-off.
    virtualmidi::inject (keys, { 0x90, 0x3c, 0x64, 0x80, 0x3c, 0x00 });
    ASSERT_EQ (poll (&descriptor, 1, gorveltest::hangGuardMs (1000)), 1);
    ASSERT_GE (snd_seq_event_input (seq, &event), 0);
    EXPECT_EQ (event->type, SND_SEQ_EVENT_NOTEON);
    EXPECT_EQ (event->source.client, keysClient);
    EXPECT_EQ (event->dest.port, port);
    EXPECT_EQ (snd_seq_event_input_pending (seq, 0), 1);   // the note-off came along into the input buffer
    EXPECT_EQ (poll (&descriptor, 1, 0), 0);               // so the sequencer side is empty
    ASSERT_GE (snd_seq_event_input (seq, &event), 0);
    EXPECT_EQ (event->type, SND_SEQ_EVENT_NOTEOFF);
    // After the note-off is read, nothing is buffered or left in the queue.
    EXPECT_EQ (snd_seq_event_input_pending (seq, 1), 0);

    // A long sysex comes in pieces; each piece's data stays valid until the next input call.
    const auto message = sysex (300);
    virtualmidi::inject (keys, message);
    Bytes reassembled;

    // The non-blocking loop ends once every piece has been read, and each piece's bytes are copied
    // before the next call.
    while (snd_seq_event_input (seq, &event) >= 0)
    {
        ASSERT_EQ (event->type, SND_SEQ_EVENT_SYSEX);
        const auto* data = static_cast<const uint8_t*> (event->data.ext.ptr);
        reassembled.insert (reassembled.end(), data, data + event->data.ext.len);
    }

    EXPECT_EQ (reassembled, message);
}

//==============================================================================
TEST_F (VirtualMidiTest, PluggingAndUnpluggingNotifiesDeviceListListeners)
{
    // What a listener sees when notified: whether the device is in the output list.
    std::atomic<bool> listed { false };

    // The listener records, when called, whether "Hot-plugged" is in the output list at that
    // moment.
    auto connection = juce::MidiDeviceListConnection::make ([&]
    {
        const auto outputs = listOf (juce::MidiOutput::getAvailableDevices());
        listed = std::any_of (outputs.begin(), outputs.end(), [] (const auto& device) { return device.first == "Hot-plugged"; });
    });

    const auto synth = virtualmidi::addOutputDevice ("Hot-plugged");
    // The listener is only called while JUCE's messages are being dispatched, so this thread
    // dispatches them until the flag changes or the time runs out.
    EXPECT_TRUE (dispatchMessagesUntil ([&] { return listed.load(); }));

    virtualmidi::removeDevice (synth);
    EXPECT_TRUE (dispatchMessagesUntil ([&] { return ! listed.load(); }));
}
}

//==============================================================================
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;   // this thread becomes the message thread
    return RUN_ALL_TESTS();
}
