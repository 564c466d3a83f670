#pragma once

// The test host: JUCE's own plug-in hosting classes loading the built VST3 and LV2 bundles,
// the way a digital audio workstation loads them. Everything here runs on the message thread
// (the test's main thread).

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include "MessageLoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace gorvelhost
{
    enum class PluginKind { vst3, lv2 };

    /** One plug-in format as built: the bundle that the build tree holds. */
    struct BuiltPlugin
    {
        PluginKind kind;
        const char* formatName;   // JUCE's format name, also the test parameter's name
        juce::String bundlePath;
    };

    /** The VST3 and LV2 bundles of this build. */
    const std::vector<BuiltPlugin>& builtPlugins();

    /** The host process: JUCE's GUI and message thread (the constructing thread) and the
        plug-in formats. Exactly one lives for the whole run, made first in main(). */
    class TestHost final
    {
    public:
        TestHost();
        ~TestHost();

        static juce::AudioPluginFormatManager& formats();

    private:
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        juce::AudioPluginFormatManager formatManager;

        JUCE_DECLARE_NON_COPYABLE (TestHost)
    };

    inline std::ostream& operator<< (std::ostream& os, const BuiltPlugin& plugin)  { return os << plugin.formatName; }

    /** The description the host's format reads from the bundle; fails the test when there is none. */
    juce::PluginDescription describe (const BuiltPlugin&);

    /** A new instance from the bundle, prepared for playback; null (with a test failure) on error. */
    std::unique_ptr<juce::AudioPluginInstance> instantiate (const BuiltPlugin&,
                                                            double sampleRate = 48000.0,
                                                            int maxBlockSize = 512);

    //==============================================================================
    // The plug-in's own state inside the blob that the host stores. VST3: JUCE's host keeps the
    // component state in an XML element, after which the plug-in's wrapper appended its private
    // data; LV2: the host's state is Turtle whose StateString property holds the plug-in's data.

    /** The plug-in's state text as the host saved it. */
    juce::String pluginStateText (const BuiltPlugin&, const juce::MemoryBlock& hostState);

    /** A host state like the given one but carrying another plug-in state text. */
    juce::MemoryBlock withPluginStateText (const BuiltPlugin&, const juce::MemoryBlock& hostState, const juce::String& text);

    /** Saves the instance's state as the host does and returns the plug-in's JSON object. */
    juce::var savedPluginState (const BuiltPlugin&, juce::AudioPluginInstance&);

    /** Restores a plug-in state given as JSON text, through the host's state blob. */
    void restorePluginState (const BuiltPlugin&, juce::AudioPluginInstance&, const juce::String& jsonText);

    /** JSON text of a plug-in state with the four saved keys. */
    juce::String pluginStateJson (const juce::String& instanceId, const juce::String& pageState, int editorWidth, int editorHeight);

    //==============================================================================
    using Bytes = std::vector<uint8_t>;

    struct TimedMidi
    {
        Bytes bytes;
        int samplePosition = 0;

        bool operator== (const TimedMidi& other) const  { return bytes == other.bytes && samplePosition == other.samplePosition; }
    };

    std::ostream& operator<< (std::ostream&, const TimedMidi&);

    juce::MidiBuffer toMidiBuffer (const std::vector<TimedMidi>&);
    std::vector<TimedMidi> eventsOf (const juce::MidiBuffer&);

    /** Runs one block as a host does: the output channels start full of noise, the MIDI holds
        the events going in; afterwards audio and midi hold what the plug-in produced. */
    void runBlock (juce::AudioPluginInstance&, juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi, int numSamples);

    //==============================================================================
    /** Dispatches the host's messages on the calling (message) thread until the predicate holds
        or the time is up (returning its last answer), or for a given time. */
    using gorveltest::runMessageLoopUntil;
    using gorveltest::runMessageLoopFor;

    /** Dispatches messages until the time is up, blocking in the system's event queue between
        them, as a host's idle message loop does (no polling of its own). */
    void runIdleMessageLoopFor (int milliseconds);

    //==============================================================================
    /** A host's plug-in window: a top-level window on the desktop whose content is the
        instance's editor (createEditorIfNeeded) and which follows the editor's size. */
    class EditorWindow final : private juce::ComponentListener
    {
    public:
        explicit EditorWindow (juce::AudioPluginInstance&);
        ~EditorWindow() override;

        /** The editor; null when the instance did not give one. */
        juce::AudioProcessorEditor* getEditor() const noexcept   { return editor.get(); }
        juce::Component& getWindow() noexcept                     { return window; }

        /** Closes the editor as a host does: deletes it, then removes the window. */
        void close();

    private:
        void componentMovedOrResized (juce::Component&, bool wasMoved, bool wasResized) override;

        juce::Component window;
        std::unique_ptr<juce::AudioProcessorEditor> editor;

        JUCE_DECLARE_NON_COPYABLE (EditorWindow)
    };
}
