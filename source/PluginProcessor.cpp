/*
 * Keeps a per-instance record (instance id, the page's state text, editor size) that is saved and
 * restored as JSON, and derives a note-thru output and channel from the page's state. processBlock
 * silences the output and copies note-type messages to that output under a try-lock. In plug-in
 * mode it also pushes the block's short messages into a lock-free queue that drainMidiInput
 * empties for the editor. setStateInformation and setPerInstanceState both end in
 * updateNoteThruTarget, which takes noteThruUpdateLock, then stateLock, then noteThruLock; the
 * audio thread only ever tries noteThruLock.
 */
#include "PluginProcessor.h"
#include "PluginEditor.h"
#include "VarConversion.h"

namespace
{
    /** Length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates,
        nothing beyond U+10FFFF) at p, of at most `available` bytes; 0 when there is none. */
    int wellFormedSequenceLength (const uint8_t* p, int available)
    {
        // The lead byte is read unchecked, so available must be at least 1; textFromUtf8 calls
        // this only while bytes remain.
        const auto b = p[0];
        const auto continuation = [&] (int i, uint8_t low, uint8_t high)
        {
            return i < available && p[i] >= low && p[i] <= high;
        };

        if (b < 0x80)                 return 1;
        // C0 and C1 are excluded because they could only encode values below 0x80, which would be
        // overlong forms.
        if (b >= 0xc2 && b <= 0xdf)   return continuation (1, 0x80, 0xbf) ? 2 : 0;

        if (b >= 0xe0 && b <= 0xef)
        {
            // The second byte's range is narrowed at the edges. After E0 it must be A0..BF, which
            // rules out overlong forms. After ED it may be at most 9F, which rules out the
            // surrogates D800..DFFF.
            const auto low  = (uint8_t) (b == 0xe0 ? 0xa0 : 0x80);
            const auto high = (uint8_t) (b == 0xed ? 0x9f : 0xbf);
            return continuation (1, low, high) && continuation (2, 0x80, 0xbf) ? 3 : 0;
        }

        if (b >= 0xf0 && b <= 0xf4)
        {
            // F0 needs 90..BF to rule out overlong forms, and F4 allows at most 8F so the value
            // stays at or below U+10FFFF.
            const auto low  = (uint8_t) (b == 0xf0 ? 0x90 : 0x80);
            const auto high = (uint8_t) (b == 0xf4 ? 0x8f : 0xbf);
            return continuation (1, low, high) && continuation (2, 0x80, 0xbf) && continuation (3, 0x80, 0xbf) ? 4 : 0;
        }

        // Lone continuation bytes 80..BF and the lead bytes C0, C1 and F5..FF reach here.
        return 0;
    }

    /** The bytes as UTF-8 text, each byte that starts no well-formed sequence replaced by
        U+FFFD. JUCE keeps malformed bytes as they are, and a restored text holding them would
        be written back as text that is not UTF-8, so not JSON. */
    juce::String textFromUtf8 (const void* data, int size)
    {
        const auto* bytes = static_cast<const uint8_t*> (data);
        juce::MemoryOutputStream text ((size_t) size);

        // Example: the bytes 41 C3 28 give A first. C3 then fails because 28 is not a continuation
        // byte, so it becomes U+FFFD and only one byte is consumed. The last byte gives '(', so
        // the result is A, U+FFFD, (.
        for (int i = 0; i < size;)
        {
            if (const auto length = wellFormedSequenceLength (bytes + i, size - i); length > 0)
            {
                text.write (bytes + i, (size_t) length);
                i += length;
            }
            else
            {
                static constexpr uint8_t replacementCharacter[] = { 0xef, 0xbf, 0xbd };
                text.write (replacementCharacter, sizeof (replacementCharacter));
                // Advancing by a single byte lets a valid sequence that follows be decoded instead
                // of being swallowed.
                ++i;
            }
        }

        return juce::String::fromUTF8 (static_cast<const char*> (text.getData()), (int) text.getDataSize());
    }

    /** The messages that the note-thru port echoes. */
    bool isNoteTypeMessage (const juce::MidiMessage& m)
    {
        return m.isNoteOnOrOff()
            || m.isPitchWheel()
            || m.isAftertouch()
            || m.isChannelPressure()
            || m.isSustainPedalOn()   || m.isSustainPedalOff()
            || m.isSostenutoPedalOn() || m.isSostenutoPedalOff()
            || m.isSoftPedalOn()      || m.isSoftPedalOff()
            || m.isAllNotesOff()
            || m.isAllSoundOff();
    }

    /** "channel" of the page's state: text is read by its leading integer, anything else
        by the var's integer conversion; only 1 to 16 force a channel. */
    int noteThruChannelFromState (const juce::var& state)
    {
        const auto& value = state["channel"];
        // Examples: "12" and "12abc" both give 12. The values 0, 17 and "x" give 0, which
        // processBlock takes to mean leaving each echoed message on its own channel.
        const int channel = value.isString() ? value.toString().getIntValue() : varToInt (value);
        return (channel >= 1 && channel <= 16) ? channel : 0;
    }

    /** The output the page chose: the first named entry whose "portIdx" is 0, else the
        first named entry; empty when there is none. */
    juce::String noteThruPortNameFromState (const juce::var& state)
    {
        const auto& ports = state["ports"];
        if (ports.getDynamicObject() == nullptr)
            return {};

        const auto* outputs = ports["outputs"].getArray();
        if (outputs == nullptr)
            return {};

        juce::String firstName, preferredName;

        // Example: the outputs [{portName:"A",portIdx:1},{portName:"B",portIdx:0}] give "B"; with
        // only the first entry the result is "A". Entries that are not objects, or that have an
        // empty name, are skipped.
        for (const auto& entry : *outputs)
        {
            if (entry.getDynamicObject() == nullptr)
                continue;

            const auto name = entry["portName"].toString();
            if (name.isEmpty())
                continue;

            if (firstName.isEmpty())
                firstName = name;

            if (varToInt (entry["portIdx"]) == 0 && preferredName.isEmpty())
                preferredName = name;
        }

        return preferredName.isNotEmpty() ? preferredName : firstName;
    }

    /** Opens the first present output whose name equals target exactly; null otherwise. */
    std::unique_ptr<juce::MidiOutput> openOutputNamed (const juce::String& target)
    {
        // The devices are enumerated on every call. When several devices share the name, the first
        // one listed is opened.
        for (const auto& device : juce::MidiOutput::getAvailableDevices())
        {
            if (device.name == target)
            {
                auto output = juce::MidiOutput::openDevice (device.identifier);
                // sendBlockOfMessages in processBlock relies on this background thread to deliver
                // the events it schedules.
                if (output != nullptr)
                    output->startBackgroundThread();
                return output;
            }
        }

        return {};
    }
}

//==============================================================================
GORVELTESKAudioProcessor::GORVELTESKAudioProcessor()
    : AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    // Each new instance gets a fresh id. setStateInformation replaces it with the saved id, so a
    // restored instance keeps the id it was saved with.
    instanceId = juce::Uuid().toString();
}

GORVELTESKAudioProcessor::~GORVELTESKAudioProcessor() = default;

//==============================================================================
const juce::String GORVELTESKAudioProcessor::getName() const   { return "Gorvel TESK"; }
bool GORVELTESKAudioProcessor::acceptsMidi() const              { return true; }
bool GORVELTESKAudioProcessor::producesMidi() const             { return true; }
bool GORVELTESKAudioProcessor::isMidiEffect() const             { return false; }
double GORVELTESKAudioProcessor::getTailLengthSeconds() const   { return 0.0; }

int GORVELTESKAudioProcessor::getNumPrograms()                               { return 1; }
int GORVELTESKAudioProcessor::getCurrentProgram()                            { return 0; }
void GORVELTESKAudioProcessor::setCurrentProgram (int)                       {}
const juce::String GORVELTESKAudioProcessor::getProgramName (int)            { return {}; }
void GORVELTESKAudioProcessor::changeProgramName (int, const juce::String&)  {}

void GORVELTESKAudioProcessor::prepareToPlay (double, int) {}
void GORVELTESKAudioProcessor::releaseResources() {}

bool GORVELTESKAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto mainOutput = layouts.getMainOutputChannelSet();
    return mainOutput == juce::AudioChannelSet::mono()
        || mainOutput == juce::AudioChannelSet::stereo();
}

//==============================================================================
void GORVELTESKAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    juce::ScopedNoDenormals noDenormals;

    // The constructor declares no input bus, so this loop starts at channel 0 and silences every
    // output channel.
    for (auto channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        buffer.clear (channel, 0, buffer.getNumSamples());

    // The incoming MIDI buffer is handed back unchanged, because echoes are built in a separate
    // buffer.
    if (midiMessages.isEmpty())
        return;

    {
        // A try-lock keeps the audio thread from waiting while updateNoteThruTarget swaps or
        // closes the port. A block that loses that race simply sends no echo.
        const juce::ScopedTryLock tryLock (noteThruLock);

        if (tryLock.isLocked() && noteThruOutput != nullptr)
        {
            // The channel is read once, so every message in the block is given the same channel.
            const auto channel = noteThruChannel.load();
            juce::MidiBuffer echo;

            for (const auto metadata : midiMessages)
            {
                auto message = metadata.getMessage();

                if (! isNoteTypeMessage (message))
                    continue;

                // For channel 0, channel - 1 wraps to a large unsigned value, so this single
                // compare covers 1..16. A value of 0 leaves the message's channel alone; 5 sets
                // channel 5.
                if ((unsigned int) (channel - 1) <= 15u)
                    message.setChannel (channel);

                echo.addEvent (message, metadata.samplePosition);
            }

            if (! echo.isEmpty())
                noteThruOutput->sendBlockOfMessages (echo, juce::Time::getMillisecondCounterHiRes(), getSampleRate());
        }
    }

    // Standalone mode reads device inputs directly, so only a hosted instance feeds the host-track
    // queue.
    if (wrapperType != wrapperType_Standalone)
        pushMidiInput (midiMessages);
}

//==============================================================================
void GORVELTESKAudioProcessor::pushMidiInput (const juce::MidiBuffer& midiMessages)
{
    for (const auto metadata : midiMessages)
    {
        const auto size = metadata.numBytes;
        // Only messages of 1 to 3 bytes fit a slot; SysEx and empty events are skipped.
        if (size < 1 || size > 3)
            continue;

        PackedMidiMessage packed;
        packed.length = (uint8_t) size;
        for (int i = 0; i < size; ++i)
            packed.bytes[(size_t) i] = metadata.data[i];

        int start1, size1, start2, size2;
        // A request for one slot returns it in either the first run or the wrapped run. When all
        // 2048 slots are full, both sizes are 0 and the message is dropped rather than blocking
        // the audio thread.
        midiInputFifo.prepareToWrite (1, start1, size1, start2, size2);

        if (size1 > 0)
            midiInputSlots[(size_t) start1] = packed;
        else if (size2 > 0)
            midiInputSlots[(size_t) start2] = packed;

        // Only a slot that was actually filled is committed.
        midiInputFifo.finishedWrite (size1 + size2 > 0 ? 1 : 0);
    }
}

std::vector<std::vector<uint8_t>> GORVELTESKAudioProcessor::drainMidiInput()
{
    std::vector<std::vector<uint8_t>> messages;

    // The count is a snapshot; messages that arrive later are left for the next drain.
    const auto numReady = midiInputFifo.getNumReady();
    if (numReady < 1)
        return messages;

    messages.reserve ((size_t) numReady);

    int start1, size1, start2, size2;
    // The ready slots may wrap past the end of the array, so they come as two runs. For example, 5
    // ready items starting at slot 2046 give slots 2046..2047 and then 0..2.
    midiInputFifo.prepareToRead (numReady, start1, size1, start2, size2);

    const auto appendRun = [&] (int start, int count)
    {
        for (int i = start; i < start + count; ++i)
        {
            const auto& slot = midiInputSlots[(size_t) i];
            messages.emplace_back (slot.bytes.begin(), slot.bytes.begin() + slot.length);
        }
    };

    appendRun (start1, size1);
    appendRun (start2, size2);
    // Releasing both runs at once hands their slots back to the producer.
    midiInputFifo.finishedRead (size1 + size2);
    return messages;
}

//==============================================================================
void GORVELTESKAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // The fields are copied under stateLock and serialised outside it, which keeps the lock short.
    auto object = std::make_unique<juce::DynamicObject>();

    {
        const juce::ScopedLock lock (stateLock);
        object->setProperty ("instanceId", instanceId);
        object->setProperty ("state", perInstanceState);
        object->setProperty ("editorW", editorWidth);
        object->setProperty ("editorH", editorHeight);
    }

    // The var takes over the released object. The output is multi-line JSON with at most 15
    // decimal places.
    const auto text = juce::JSON::toString (juce::var (object.release()), false, 15);

    destData.setSize (0);
    destData.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

void GORVELTESKAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;

    // Malformed bytes are replaced first, so that text restored from a damaged blob is valid UTF-8
    // when getStateInformation writes it back as JSON.
    const auto text = textFromUtf8 (data, sizeInBytes);
    const auto parsed = juce::JSON::parse (text);

    // Text that does not parse to an object leaves every field unchanged, and a missing key keeps
    // its current value.
    if (auto* object = parsed.getDynamicObject())
    {
        const juce::ScopedLock lock (stateLock);

        if (object->hasProperty ("instanceId"))  instanceId       = object->getProperty ("instanceId").toString();
        if (object->hasProperty ("state"))       perInstanceState = object->getProperty ("state").toString();
        // varToInt keeps an out-of-range double from a project file from causing undefined
        // behaviour.
        if (object->hasProperty ("editorW"))     editorWidth      = varToInt (object->getProperty ("editorW"));
        if (object->hasProperty ("editorH"))     editorHeight     = varToInt (object->getProperty ("editorH"));
    }

    // This runs even when nothing was read, so the note-thru target follows whatever state is now
    // held.
    updateNoteThruTarget();
}

juce::String GORVELTESKAudioProcessor::getInstanceId() const
{
    const juce::ScopedLock lock (stateLock);
    return instanceId;
}

juce::String GORVELTESKAudioProcessor::getPerInstanceState() const
{
    const juce::ScopedLock lock (stateLock);
    return perInstanceState;
}

void GORVELTESKAudioProcessor::setPerInstanceState (const juce::String& newState)
{
    {
        const juce::ScopedLock lock (stateLock);
        // stateLock is released before re-evaluating, because updateNoteThruTarget must take
        // noteThruUpdateLock before stateLock.
        perInstanceState = newState;
    }

    updateNoteThruTarget();
}

int GORVELTESKAudioProcessor::getEditorWidth() const
{
    const juce::ScopedLock lock (stateLock);
    return editorWidth;
}

int GORVELTESKAudioProcessor::getEditorHeight() const
{
    const juce::ScopedLock lock (stateLock);
    return editorHeight;
}

void GORVELTESKAudioProcessor::setEditorSize (int width, int height)
{
    const juce::ScopedLock lock (stateLock);
    editorWidth = width;
    editorHeight = height;
}

//==============================================================================
void GORVELTESKAudioProcessor::updateNoteThruTarget()
{
    // This lock serialises a restore on the host thread with a page update on the message thread.
    const juce::ScopedLock updateLock (noteThruUpdateLock);

    const auto state = juce::JSON::parse (getPerInstanceState());

    int channel = 0;
    juce::String target;

    if (state.getDynamicObject() != nullptr)
    {
        channel = noteThruChannelFromState (state);
        target = noteThruPortNameFromState (state);
    }

    // The channel is stored even when the port stays the same.
    noteThruChannel.store (channel);

    // When the name is unchanged, the port is not reopened. A failed open stores an empty name, so
    // the same target is tried again on the next call.
    if (target == noteThruPortName)
        return;

    // The port is opened before noteThruLock is taken, so a slow open never holds the lock the
    // audio thread tries.
    auto newOutput = target.isNotEmpty() ? openOutputNamed (target) : nullptr;

    const juce::ScopedLock lock (noteThruLock);
    std::swap (noteThruOutput, newOutput);
    newOutput.reset();   // closes the previous port while the audio thread is kept out
    // The name is recorded only when the open succeeded.
    noteThruPortName = noteThruOutput != nullptr ? target : juce::String();
}

//==============================================================================
bool GORVELTESKAudioProcessor::hasEditor() const
{
    return true;
}

juce::AudioProcessorEditor* GORVELTESKAudioProcessor::createEditor()
{
    return new GORVELTESKAudioProcessorEditor (*this);
}

// Creates new instances of the plug-in; the calling wrapper owns the result.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new GORVELTESKAudioProcessor();
}
