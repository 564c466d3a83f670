#pragma once

#include "EditorHost.h"
#include "JuceTestPrinters.h"
#include "LoopbackHttpServer.h"
#include "MessageLoop.h"
#include "PluginEditor.h"
#include "ProductPageSeam.h"
#include "VirtualMidi.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include "MachineSpeed.h"

namespace gorveltest
{
    /** Base of the editor tests: a fixture server for the suite, the fixture page as the product
        page, and a virtual MIDI system without devices at the start and end of every test.
    */
    class EditorTest  : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite();
        static void TearDownTestSuite();
        void SetUp() override;
        void TearDown() override;

        static LoopbackHttpServer& server();

        /** The product page's address in these tests. */
        static juce::String productPageUrl();
    };

    /** The web editor inside a hosted editor. */
    GORVELTESKAudioProcessorEditor& webEditorOf (const HostedEditor&);

    /** The polyfill text, as it is in the source tree. */
    juce::String polyfillSourceText();

    /** Restores the processor from saved state made of these values, as a host does. */
    void restoreState (juce::AudioProcessor&, const juce::String& instanceId, const juce::String& state,
                       int editorWidth = 0, int editorHeight = 0);

    /** Sends a page event from the page: emitEvent(eventId, <payload expression>). */
    ScriptResult emitFromPage (const HostedEditor&, const juce::String& eventId, const juce::String& payloadExpression);

    /** Pumps the message loop until the processor holds the state text. */
    bool waitForState (const GORVELTESKAudioProcessor&, const juce::String& expected, int timeoutMs = gorveltest::hangGuardMs (10000));

    /** A JavaScript string literal holding the text, for building page scripts. */
    juce::String jsString (const juce::String& text);
}
