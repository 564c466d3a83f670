// JUCE's own standalone wrapper window (juce::StandaloneFilterWindow) in this process, built as
// the standalone application builds it: the wrapper creates the editor inside its content
// component before that component is in the window, so the set-up has to happen on a later
// change of the editor's parents.

#include "PastTheFixUp.h"

#include <JuceHeader.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>
#include <gtest/gtest.h>

namespace
{
    std::vector<juce::Button*> buttonsLabelled (juce::Component& root, const juce::String& text)
    {
        std::vector<juce::Button*> found;

        for (auto* child : root.getChildren())
        {
            if (auto* button = dynamic_cast<juce::Button*> (child); button != nullptr && button->getButtonText() == text)
                found.push_back (button);

            const auto nested = buttonsLabelled (*child, text);
            found.insert (found.end(), nested.begin(), nested.end());
        }

        return found;
    }
}

TEST (StandaloneWrapperWindow, HasTheNativeTitleBarWithThreeButtonsAndNoVisibleOptionsButton)
{
    {
        juce::StandaloneFilterWindow window ("Gorvel TESK", juce::Colours::black, nullptr, false);
        window.setVisible (true);

        const auto options = buttonsLabelled (window, "Options");
        ASSERT_EQ (options.size(), 1u) << "the wrapper's Options button was not found";
        EXPECT_FALSE (options.front()->isVisible()) << "right after the window was built";

        EXPECT_TRUE (window.isUsingNativeTitleBar());
        auto* peer = window.getPeer();
        ASSERT_NE (peer, nullptr);

        for (const auto flag : { juce::ComponentPeer::windowHasTitleBar,
                                 juce::ComponentPeer::windowHasMinimiseButton,
                                 juce::ComponentPeer::windowHasMaximiseButton,
                                 juce::ComponentPeer::windowHasCloseButton })
            EXPECT_NE (peer->getStyleFlags() & flag, 0) << "style flag " << flag << " missing";

        // Past the fix-up: the button stays hidden and the editor still fills the window.
        gorveltest::runPastAFixUpScheduledByNow();
        EXPECT_FALSE (options.front()->isVisible()) << "after the fix-up";

        auto* editor = window.getAudioProcessor()->getActiveEditor();
        ASSERT_NE (editor, nullptr);
        EXPECT_TRUE (editor->isShowing());
    }

    // The wrapper marks the process as a standalone one; leave it as the other tests expect.
    juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_Undefined;
}
