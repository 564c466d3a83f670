#pragma once

#include <JuceHeader.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

//==============================================================================
/** The plug-in's processor. It makes no sound: it silences its output, passes the
    block's MIDI through, echoes note-type MIDI to the note-thru port that the page's
    state names, queues the host track's short messages for the editor (plug-in mode)
    and keeps the page's per-instance state, an instance id and the editor size.
*/
class GORVELTESKAudioProcessor  : public juce::AudioProcessor
{
public:
    GORVELTESKAudioProcessor();
    ~GORVELTESKAudioProcessor() override;

    //==============================================================================
    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlock;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    /** Host-track queue: written by the audio thread, drained by the editor's timer. */
    void pushMidiInput (const juce::MidiBuffer& midiMessages);
    std::vector<std::vector<uint8_t>> drainMidiInput();

    /** Re-reads the note-thru channel and port from the per-instance state. */
    void updateNoteThruTarget();

    juce::String getInstanceId() const;
    juce::String getPerInstanceState() const;
    void setPerInstanceState (const juce::String& newState);
    int getEditorWidth() const;
    int getEditorHeight() const;
    void setEditorSize (int width, int height);

    /** One slot of the host-track queue. */
    struct PackedMidiMessage
    {
        uint8_t length = 0;
        std::array<uint8_t, 3> bytes {};
    };

    static constexpr int midiQueueSize = 2048;

private:
    //==============================================================================
    // Guards instanceId, perInstanceState, editorWidth and editorHeight (message and host threads).
    juce::CriticalSection stateLock;
    juce::String instanceId;            // guarded by stateLock
    juce::String perInstanceState;      // guarded by stateLock
    int editorWidth = 0;                // guarded by stateLock
    int editorHeight = 0;               // guarded by stateLock

    // Host-track queue: single producer (audio thread), single consumer (message thread); lock-free.
    juce::AbstractFifo midiInputFifo { midiQueueSize };
    std::array<PackedMidiMessage, midiQueueSize> midiInputSlots {};

    // Guards noteThruOutput and noteThruPortName; the audio thread only tries it.
    juce::CriticalSection noteThruLock;
    std::unique_ptr<juce::MidiOutput> noteThruOutput;   // written under noteThruLock, used by the audio thread under it
    juce::String noteThruPortName;                       // written under noteThruLock by the one running re-evaluation
    std::atomic<int> noteThruChannel { 0 };             // written by re-evaluation, read once per block by the audio thread

    // Keeps two re-evaluations of the note-thru target (host thread restore, message thread page state)
    // from overlapping; taken before stateLock and noteThruLock, never by the audio thread.
    juce::CriticalSection noteThruUpdateLock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GORVELTESKAudioProcessor)
};
