#pragma once

#include "PluginProcessor.h"

//==============================================================================
/** The plug-in's editor: a web view that shows the product web page, plus the bridge
    that carries MIDI between that page and the computer's MIDI devices.
*/
class GORVELTESKAudioProcessorEditor  : public juce::AudioProcessorEditor,
                                        private juce::MidiInputCallback,
                                        private juce::MultiTimer
{
public:
    explicit GORVELTESKAudioProcessorEditor (GORVELTESKAudioProcessor&);
    ~GORVELTESKAudioProcessorEditor() override;

    //==============================================================================
    void parentHierarchyChanged() override;
    void resized() override;

    /** The device-list globals followed by the Web MIDI polyfill. */
    juce::String buildPolyfillScript() const;

    /** Plug-in mode: the instance id and state globals; standalone mode: empty. */
    juce::String buildStateBridgeScript() const;

    /** The web view's options: native integration, the one injected script and the four page
        event listeners, each bound to this editor. Public so that tests can reach the
        listeners without a page. */
    juce::WebBrowserComponent::Options buildWebOptions();

    //==============================================================================
    /** One MIDI output that the page can address; its index in the list is its port id. */
    struct MidiPortSlot
    {
        juce::String identifier;
        juce::String name;
        std::unique_ptr<juce::MidiOutput> device;
    };

    /** One MIDI input that the page can open; its index in the list is its port id. */
    struct MidiInputSlot
    {
        juce::String identifier;
        juce::String name;
        std::unique_ptr<juce::MidiInput> device;
    };

    static constexpr int portPollTimerId = 0;
    static constexpr int dawDrainTimerId = 1;

    static constexpr const char* dawPortIdentifier = "__DAW__";
    static constexpr const char* dawPortName = "DAW (host track)";

private:
    //==============================================================================
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;
    void timerCallback (int timerID) override;

    juce::Rectangle<int> initialEditorBounds() const;
    void reapplySavedSize();

    void handleMidiSend (const juce::var& payload);
    void handleOpenMidiInput (const juce::var& payload);
    void handleStateChanged (const juce::var& payload);
    void handleFileDownload (const juce::var& payload);

    void emitToPage (const juce::Identifier& eventId, const juce::var& payload);
    void emitMidiReceive (int port, const std::vector<uint8_t>& bytes);
    void drainDawMidiInput();
    void pollDeviceLists();
    void rebuildInputList (const juce::Array<juce::MidiDeviceInfo>& freshInputs);
    void emitPortsToJS();
    void closeAllInputs();

    juce::DocumentWindow* findEnclosingWindow() const;
    void fixUpStandaloneWindow();

    //==============================================================================
    bool windowConfigured = false;
    bool sizeTrackingEnabled = false;
    bool runningAsPlugin = false;
    GORVELTESKAudioProcessor& audioProcessor;
    std::vector<MidiPortSlot> midiOutputs;

    // The MIDI thread searches this list for the sending device (handleIncomingMidiMessage)
    // while the message thread may replace it (device poll). Every write to the list or to a
    // slot's device happens on the message thread under midiInputsLock, and the search holds it
    // too, so the search sees the whole old list or the whole new one. A short lock is enough:
    // both sides hold it only for a scan or a swap, and it is never held while an input is
    // started, stopped or deleted, since deleting an input waits for a delivery in progress.
    juce::CriticalSection midiInputsLock;
    std::vector<MidiInputSlot> midiInputs;   // written on the message thread under midiInputsLock

    std::unique_ptr<juce::WebBrowserComponent> webView;

    // Keeps JUCE's MIDI client alive for the editor's life, so that a device poll does not
    // open and close a sequencer client (and join its thread) on the message thread each time.
    juce::MidiDeviceListConnection deviceListConnection;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GORVELTESKAudioProcessorEditor)
};
