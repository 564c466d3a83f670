/*
 * Provides the shared setup and helpers for the editor tests. One loopback HTTP server is created
 * per test suite and kept in a function-local static. Each test checks that the server started,
 * clears the virtual MIDI devices and points the product page at the fixture page, then undoes
 * both on teardown. Helpers build host-style saved state as JSON, send page events through the
 * page's backend object and wait for the processor's state.
 */
#include "EditorTestSupport.h"

namespace gorveltest
{
    namespace
    {
        std::unique_ptr<LoopbackHttpServer>& sharedServer()
        {
            // Held here so the suite setup and teardown share one owner; server() dereferences it,
            // so it must be called only between those two.
            static std::unique_ptr<LoopbackHttpServer> instance;
            return instance;
        }
    }

    void EditorTest::SetUpTestSuite()
    {
        sharedServer() = std::make_unique<LoopbackHttpServer>();
    }

    void EditorTest::TearDownTestSuite()
    {
        sharedServer().reset();
    }

    void EditorTest::SetUp()
    {
        // A port of 0 means the server never started; the failed ASSERT skips the test body.
        ASSERT_NE (server().getPort(), 0) << "the fixture server did not start";
        virtualmidi::reset();
        setProductPageAddress (productPageUrl());
    }

    void EditorTest::TearDown()
    {
        // Leaves the product page at a blank address rather than the fixture page once the test
        // ends.
        setProductPageAddress ("about:blank");
        virtualmidi::reset();
    }

    LoopbackHttpServer& EditorTest::server()
    {
        return *sharedServer();
    }

    juce::String EditorTest::productPageUrl()
    {
        return server().urlFor ("product-page.html");
    }

    GORVELTESKAudioProcessorEditor& webEditorOf (const HostedEditor& hosted)
    {
        auto* editor = dynamic_cast<GORVELTESKAudioProcessorEditor*> (&hosted.getEditor());

        if (editor == nullptr)
            throw std::runtime_error ("the processor's editor is not a GORVELTESKAudioProcessorEditor");

        return *editor;
    }

    juce::String polyfillSourceText()
    {
        return juce::File (GORVEL_SOURCE_DIR).getChildFile ("WebMidiPolyfill.js").loadFileAsString();
    }

    void restoreState (juce::AudioProcessor& processor, const juce::String& instanceId, const juce::String& state,
                       int editorWidth, int editorHeight)
    {
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty ("instanceId", instanceId);
        object->setProperty ("state", state);
        object->setProperty ("editorW", editorWidth);
        object->setProperty ("editorH", editorHeight);

        // release() hands the object to the var, which then owns it.
        const auto text = juce::JSON::toString (juce::var (object.release()));
        // The length passed is the UTF-8 byte count, not the character count.
        processor.setStateInformation (text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
    }

    ScriptResult emitFromPage (const HostedEditor& hosted, const juce::String& eventId, const juce::String& payloadExpression)
    {
        // An empty payload omits the second argument; the trailing "; true" makes the script's
        // result true.
        return hosted.evaluate ("window.__JUCE__.backend.emitEvent(" + jsString (eventId)
                                + (payloadExpression.isEmpty() ? juce::String() : ", " + payloadExpression)
                                + "); true");
    }

    bool waitForState (const GORVELTESKAudioProcessor& processor, const juce::String& expected, int timeoutMs)
    {
        return runMessageLoopUntil ([&] { return processor.getPerInstanceState() == expected; }, timeoutMs);
    }

    juce::String jsString (const juce::String& text)
    {
        // ASCII-only JSON text: a JavaScript string literal in every engine.
        return juce::JSON::toString (juce::var (text), juce::JSON::FormatOptions{}.withSpacing (juce::JSON::Spacing::none)
                                                                                  .withEncoding (juce::JSON::Encoding::ascii));
    }
}
