// The editor's size: the size rule at construction, the saved size re-applied 300 ms later in
// plug-in mode, and which resizes are saved into the processor.

#include "EditorTestSupport.h"

#include <atomic>
#include <memory>
#include "MachineSpeed.h"

namespace gorveltest
{
    namespace
    {
        class EditorSize  : public EditorTest {};

        using Size = std::pair<int, int>;

        enum class HostAction
        {
            none,
            resizeAtOnce,        // the host sets 1200 x 800 right after construction
            restoreAtOnce,       // the host restores a state with 1280 x 720 right after construction
            deleteAtOnce,        // the host closes the editor right after construction
            resizeLater          // the user resizes to 1000 x 600 once the editor has settled
        };

        /** The size rule's limit: the primary display's user area, less 32 in height. */
        Size limitedToDisplay (Size size)
        {
            const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();

            if (display == nullptr)
                return size;

            return { juce::jmin (size.first, display->userArea.getWidth()),
                     juce::jmin (size.second, display->userArea.getHeight() - 32) };
        }

        Size sizeOf (const juce::Component& c)                        { return { c.getWidth(), c.getHeight() }; }
        Size savedSizeOf (const GORVELTESKAudioProcessor& p)          { return { p.getEditorWidth(), p.getEditorHeight() }; }
    }

    TEST_F (EditorSize, FollowsTheSizeRuleAndSavesOnlyInPluginMode)
    {
        const Size standard { 1440, 900 };

        struct SizeCase
        {
            const char* label;
            PluginMode mode;
            Size saved;
            HostAction action;
            Size opensAt;        // before the display limit
            Size settlesAt;      // after the delayed re-apply and the host's action; for an editor
                                 // the host deleted, the size at which the next one opens
            Size savedAfter;
        };

        const SizeCase cases[]
        {
            { "nothing saved",                   PluginMode::plugin, { 0, 0 },       HostAction::none,          standard,      limitedToDisplay (standard), { 0, 0 } },
            { "nothing saved, then resized",     PluginMode::plugin, { 0, 0 },       HostAction::resizeLater,   standard,      { 1000, 600 }, { 1000, 600 } },
            { "height 0 discards the width",     PluginMode::plugin, { 800, 0 },     HostAction::none,          standard,      limitedToDisplay (standard), { 800, 0 } },
            { "width 0 discards the height",     PluginMode::plugin, { 0, 600 },     HostAction::none,          standard,      limitedToDisplay (standard), { 0, 600 } },
            { "saved size",                      PluginMode::plugin, { 1000, 700 },  HostAction::none,          { 1000, 700 }, limitedToDisplay ({ 1000, 700 }), { 1000, 700 } },
            { "larger than the display",         PluginMode::plugin, { 3000, 2000 }, HostAction::none,          { 3000, 2000 }, { 3000, 2000 }, { 3000, 2000 } },
            { "host resizes at once",            PluginMode::plugin, { 1000, 700 },  HostAction::resizeAtOnce,  { 1000, 700 }, { 1200, 800 }, { 1200, 800 } },
            { "host restores within 300 ms",     PluginMode::plugin, { 1000, 700 },  HostAction::restoreAtOnce, { 1000, 700 }, { 1280, 720 }, { 1280, 720 } },
            { "editor deleted within 300 ms",    PluginMode::plugin, { 1000, 700 },  HostAction::deleteAtOnce,  { 1000, 700 }, limitedToDisplay ({ 1000, 700 }), { 1000, 700 } },
            { "standalone, resized",             PluginMode::standalone, { 0, 0 },   HostAction::resizeLater,   standard,      { 1000, 600 }, { 0, 0 } },
            { "standalone ignores a saved size", PluginMode::standalone, { 1000, 700 }, HostAction::none,       standard,      limitedToDisplay (standard), { 1000, 700 } },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.label);

            auto processor = makeProcessor (c.mode);
            restoreState (*processor, processor->getInstanceId(), {}, c.saved.first, c.saved.second);
            ASSERT_EQ (savedSizeOf (*processor), c.saved);

            HostedEditor hosted (*processor);
            EXPECT_EQ (sizeOf (hosted.getEditor()), limitedToDisplay (c.opensAt));

            // A timer started after the editor's delayed re-apply, and longer: once it has fired,
            // the re-apply has run (or found its editor gone).
            const auto pastTheReapply = std::make_shared<std::atomic<bool>> (false);
            juce::Timer::callAfterDelay (800, [pastTheReapply] { *pastTheReapply = true; });

            switch (c.action)
            {
                case HostAction::resizeAtOnce:   hosted.getEditor().setSize (1200, 800); break;
                case HostAction::restoreAtOnce:  restoreState (*processor, processor->getInstanceId(), {}, 1280, 720); break;
                case HostAction::deleteAtOnce:   hosted.deleteEditor(); break;
                case HostAction::none:
                case HostAction::resizeLater:    break;
            }

            ASSERT_TRUE (runMessageLoopUntil ([&] { return pastTheReapply->load(); }, gorveltest::hangGuardMs (10000)));

            if (c.action == HostAction::resizeLater)
            {
                hosted.getEditor().setSize (1000, 600);
                runMessageLoopFor (100);
            }

            EXPECT_EQ (savedSizeOf (*processor), c.savedAfter);

            if (hosted.hasEditor())
            {
                EXPECT_EQ (sizeOf (hosted.getEditor()), c.settlesAt);
            }
            else
            {
                const HostedEditor next (*processor);
                EXPECT_EQ (sizeOf (next.getEditor()), c.settlesAt) << "the next editor the host opens";
            }
        }
    }
}
