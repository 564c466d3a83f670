/*
 * Creates processors as a chosen wrapper would, and opens their editor inside an on-screen
 * top-level window for tests. makeProcessor sets the wrapper type only around the processor's
 * constructor. HostedEditor owns both the window and the editor. The editor is created through the
 * processor as a host does, then placed either in a bare window that tracks its size or in a
 * document window that shows it without owning it. Before the editor is deleted, it is detached
 * from its window. The page helpers all go through getWebView, which fails the test when the
 * editor holds no web view.
 */
#include "EditorHost.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace gorveltest
{
    const char* toString (PluginMode mode)
    {
        return mode == PluginMode::standalone ? "standalone" : "plugin";
    }

    std::unique_ptr<GORVELTESKAudioProcessor> makeProcessor (PluginMode mode)
    {
        // The wrapper type is a process-wide setting that the processor's constructor reads. It is
        // put back to undefined straight afterwards, so processors created elsewhere do not
        // inherit it.
        juce::AudioProcessor::setTypeOfNextNewPlugin (mode == PluginMode::standalone
                                                          ? juce::AudioProcessor::wrapperType_Standalone
                                                          : juce::AudioProcessor::wrapperType_VST3);
        auto processor = std::make_unique<GORVELTESKAudioProcessor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        return processor;
    }

    namespace
    {
        /** A bare top-level window that keeps its size equal to its one child's. */
        class PlainHostWindow  : public juce::Component,
                                 private juce::ComponentListener
        {
        public:
            PlainHostWindow()
            {
                setOpaque (true);
                setBounds (0, 0, 100, 100);
                addToDesktop (0);
                setVisible (true);
            }

            ~PlainHostWindow() override
            {
                if (content != nullptr)
                    content->removeComponentListener (this);
            }

            // Does not take ownership: the child is only added and watched. The window takes the
            // child's size at once and again on each later resize.
            void show (juce::Component& child)
            {
                content = &child;
                addAndMakeVisible (child);
                child.setTopLeftPosition (0, 0);
                child.addComponentListener (this);
                setSize (child.getWidth(), child.getHeight());
            }

            // Detaches the child without deleting it, since HostedEditor owns the editor. The
            // listener is removed, so the window no longer follows the child's size.
            void release()
            {
                if (content != nullptr)
                {
                    content->removeComponentListener (this);
                    removeChildComponent (content.getComponent());
                }

                content = nullptr;
            }

            void paint (juce::Graphics& g) override    { g.fillAll (juce::Colours::black); }

        private:
            // Moves are ignored; only a resize of the child changes the window's size.
            void componentMovedOrResized (juce::Component& child, bool, bool wasResized) override
            {
                if (wasResized)
                    setSize (child.getWidth(), child.getHeight());
            }

            // A SafePointer, so a child deleted elsewhere reads as null here and is not touched
            // again.
            juce::Component::SafePointer<juce::Component> content;

            JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlainHostWindow)
        };

        class TestDocumentWindow  : public juce::DocumentWindow
        {
        public:
            TestDocumentWindow()
                : juce::DocumentWindow ("Gorvel TESK", juce::Colours::black, juce::DocumentWindow::allButtons)
            {
            }

            // Empty, so pressing the close button never closes or deletes the window; it goes only
            // when HostedEditor is destroyed.
            void closeButtonPressed() override {}

            JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TestDocumentWindow)
        };
    }

    HostedEditor::HostedEditor (juce::AudioProcessor& processor, HostWindowKind kind)
    {
        if (kind == HostWindowKind::plainWindow)
        {
            auto plain = std::make_unique<PlainHostWindow>();
            // createEditorIfNeeded can return null. The unique_ptr then stays empty, the window is
            // shown with no content, and hasEditor reports false.
            editor.reset (processor.createEditorIfNeeded());

            if (editor != nullptr)
                plain->show (*editor);

            window = std::move (plain);
        }
        else
        {
            auto document = std::make_unique<TestDocumentWindow>();
            editor.reset (processor.createEditorIfNeeded());

            // Non-owned, because the unique_ptr already owns the editor; passing true makes the
            // window resize to fit it.
            if (editor != nullptr)
                document->setContentNonOwned (editor.get(), true);

            document->setTopLeftPosition (0, 0);
            document->setVisible (true);
            window = std::move (document);
        }
    }

    // The editor goes first, while the window it sits in still exists.
    HostedEditor::~HostedEditor()
    {
        deleteEditor();
        window.reset();
    }

    void HostedEditor::deleteEditor()
    {
        if (editor == nullptr)
            return;

        // The window drops its reference to the editor before the editor is deleted, so it never
        // keeps a pointer to a deleted child.
        if (auto* plain = dynamic_cast<PlainHostWindow*> (window.get()))
            plain->release();
        else if (auto* document = dynamic_cast<juce::DocumentWindow*> (window.get()))
            document->clearContentComponent();

        editor.reset();
    }

    juce::WebBrowserComponent& HostedEditor::getWebView() const
    {
        auto* webView = editor != nullptr ? findWebView (*editor) : nullptr;

        if (webView == nullptr)
        {
            // ADD_FAILURE records the failure. The exception then stops the calling test, since no
            // reference can be returned.
            ADD_FAILURE() << "the editor holds no juce::WebBrowserComponent";
            throw std::runtime_error ("no web view");
        }

        return *webView;
    }

    ScriptResult HostedEditor::evaluate (const juce::String& script, int timeoutMs) const
    {
        return evaluateInPage (getWebView(), script, timeoutMs);
    }

    juce::String HostedEditor::valueAsJson (const juce::String& expression) const
    {
        return pageValueAsJson (getWebView(), expression);
    }

    bool HostedEditor::waitForFixturePage (int timeoutMs) const
    {
        return gorveltest::waitForFixturePage (getWebView(), timeoutMs);
    }
}
