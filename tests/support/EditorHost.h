#pragma once

#include "PageAccess.h"
#include "PluginProcessor.h"

#include <JuceHeader.h>

#include <memory>
#include "MachineSpeed.h"

namespace gorveltest
{
    enum class PluginMode
    {
        standalone,   // wrapperType_Standalone
        plugin        // a host's plug-in format (VST3)
    };

    const char* toString (PluginMode);

    /** A processor created as the given wrapper would create it. */
    std::unique_ptr<GORVELTESKAudioProcessor> makeProcessor (PluginMode);

    enum class HostWindowKind
    {
        plainWindow,      // a bare top-level component, like a host's plug-in window
        documentWindow    // a juce::DocumentWindow, which the editor may set up as the standalone wrapper's
    };

    /** Opens the processor's editor (createEditorIfNeeded, as a host does) inside a top-level
        window on screen, and closes it again on destruction. A plain window follows the
        editor's size, as a host window does.
    */
    class HostedEditor
    {
    public:
        explicit HostedEditor (juce::AudioProcessor&, HostWindowKind = HostWindowKind::plainWindow);
        ~HostedEditor();

        juce::AudioProcessorEditor& getEditor() const        { return *editor; }
        juce::Component& getWindow() const                   { return *window; }

        /** The editor's web view; fails the current test when the editor has none. */
        juce::WebBrowserComponent& getWebView() const;

        /** Deletes the editor now, as a host closing its window does; the window stays. */
        void deleteEditor();
        bool hasEditor() const noexcept                      { return editor != nullptr; }

        // Shorthands for the web view's page.
        ScriptResult evaluate (const juce::String& script, int timeoutMs = gorveltest::hangGuardMs (10000)) const;
        juce::String valueAsJson (const juce::String& expression) const;
        bool waitForFixturePage (int timeoutMs = gorveltest::hangGuardMs (15000)) const;

    private:
        std::unique_ptr<juce::Component> window;
        std::unique_ptr<juce::AudioProcessorEditor> editor;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HostedEditor)
    };
}
