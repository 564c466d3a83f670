// The editor's set-up of the document window that holds it, with real JUCE windows on an X
// display: the native title bar with three buttons, the "Options" buttons hidden, and 250 ms
// later the fix-up that hides them again, sets resize limits from the primary display and
// gives a small window a centred target size.

#include "EditorHost.h"
#include "JuceTestPrinters.h"
#include "MachineSpeed.h"
#include "MessageLoop.h"
#include "PastTheFixUp.h"

#include <JuceHeader.h>
#include <gtest/gtest.h>

#include <ostream>
#include <tuple>

namespace juce
{
    // gtest prints window bounds readably in failure messages (found by argument lookup).
    inline void PrintTo (const Rectangle<int>& r, std::ostream* os)    { *os << r.toString(); }
}

namespace
{
    using namespace gorveltest;

    // Every window and the content component start at these bounds, so a window the fix-up leaves
    // alone can be compared against them; at 1200 x 800 it is at least 1000 x 640, so on its own
    // the fix-up does not re-centre it.
    const juce::Rectangle<int> startBounds { 10, 20, 1200, 800 };

    /** A document window as JUCE's standalone wrapper first builds it: JUCE's own title bar
        with minimise and close buttons. */
    class WrapperLikeWindow final : public juce::DocumentWindow
    {
    public:
        // Only minimise and close are asked for here, so finding a maximise button on the native
        // window later proves the set-up changed the title bar.
        WrapperLikeWindow()
            : juce::DocumentWindow ("Gorvel TESK", juce::Colours::darkgrey, minimiseButton | closeButton)
        {
            setBounds (startBounds);
            setVisible (true);
        }

        // Left empty so that pressing close does not end the test process.
        void closeButtonPressed() override {}

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WrapperLikeWindow)
    };

    /** A top-level window that is not a document window. */
    class PlainResizableWindow final : public juce::ResizableWindow
    {
    public:
        PlainResizableWindow() : juce::ResizableWindow ("host", true)
        {
            setBounds (startBounds);
            setVisible (true);
        }

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlainResizableWindow)
    };

    /** The resize limits of a window, as its bounds constrainer holds them. */
    struct Limits
    {
        // All zeros is what limitsOf returns for a window that has no constrainer.
        int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;

        bool operator== (const Limits& other) const
        {
            return std::tie (minWidth, minHeight, maxWidth, maxHeight)
                == std::tie (other.minWidth, other.minHeight, other.maxWidth, other.maxHeight);
        }

        friend std::ostream& operator<< (std::ostream& os, const Limits& l)
        {
            return os << "min " << l.minWidth << " x " << l.minHeight << ", max " << l.maxWidth << " x " << l.maxHeight;
        }
    };

    Limits limitsOf (juce::ResizableWindow& window)
    {
        // getConstrainer may return null, which maps to an all-zero Limits rather than a crash.
        if (const auto* c = window.getConstrainer())
            return { c->getMinimumWidth(), c->getMinimumHeight(), c->getMaximumWidth(), c->getMaximumHeight() };

        return {};
    }

    /** A standalone-mode editor in a content component, a document window that does not hold
        it yet, and a button "Options" that is the window's own child, as in the wrapper. */
    struct Scene
    {
        // The editor goes into the content component before the content is in any window, in the
        // order the standalone wrapper uses, so the window set-up can only happen on a later
        // change of the editor's parents.
        Scene()
        {
            // The Component base call makes the button a direct child of the window, beside the
            // content component rather than inside it, which is where the wrapper keeps its
            // Options button.
            window.Component::addAndMakeVisible (optionsButton);
            optionsButton.setBounds (8, 6, 60, 18);
            content.setSize (startBounds.getWidth(), startBounds.getHeight());
            content.addAndMakeVisible (*editor);
        }

        // The window holds the content without owning it, and members are destroyed in reverse
        // order, so content goes before window; detaching here keeps the window from pointing at a
        // destroyed component.
        ~Scene()
        {
            window.clearContentComponent();
        }

        /** The window takes the content component, and with it the editor. */
        void putEditorInWindow()
        {
            // false keeps the window from resizing to the content; setBounds then restores
            // startBounds so every test starts from the same size.
            window.setContentNonOwned (&content, false);
            window.setBounds (startBounds);
        }

        /** Only the fix-up gives the window a maximum size of 100000. */
        bool waitForFixUp (int timeoutMs = hangGuardMs (15000))
        {
            // maxWidth reaches 100000 only through the fix-up, so this condition turns true only
            // after it has run; it returns false if the timeout passes first.
            return runMessageLoopUntil ([this] { return limitsOf (window).maxWidth == 100000; }, timeoutMs);
        }

        // Declared before editor because members are initialised in declaration order and editor
        // is created from this processor; it is also destroyed after the editor.
        std::unique_ptr<GORVELTESKAudioProcessor> processor = makeProcessor (PluginMode::standalone);
        WrapperLikeWindow window;
        // Taken right after the window is built and before the editor is in it, so tests can check
        // that a skipped fix-up left the limits untouched.
        const Limits initialLimits = limitsOf (window);
        juce::TextButton optionsButton { "Options" };
        juce::Component content;
        std::unique_ptr<juce::AudioProcessorEditor> editor { processor->createEditorIfNeeded() };

        JUCE_DECLARE_NON_COPYABLE (Scene)
    };

    /** Target size and minimum size that the fix-up gives for a primary display's user area. */
    struct DisplayRow { int areaWidth, areaHeight, targetWidth, targetHeight, minWidth, minHeight; };

    // Target heights in these rows are min(areaHeight, 940) - 40 and target widths are
    // min(areaWidth, 1440); for example 875 gives 835, 980 is capped to 940 and gives 900, and
    // 1415 also gives 900.
    constexpr DisplayRow displayTable[] = {
        { 1920, 1080, 1440, 900, 900, 560 },
        { 2560, 1415, 1440, 900, 900, 560 },
        { 1440,  875, 1440, 835, 900, 560 },
        { 1440,  980, 1440, 900, 900, 560 },   // the cap of 940 applies before the 40 are taken off
        { 1280,  775, 1280, 735, 900, 560 },
        {  800,  500,  800, 460, 800, 460 },
    };

    juce::Rectangle<int> primaryUserArea()
    {
        const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
        // With no primary display the area is empty, so no row of displayTable matches.
        return display != nullptr ? display->userArea : juce::Rectangle<int>();
    }

    // Width and height must both match exactly; a null result makes the display tests fail with a
    // request to add the size.
    const DisplayRow* rowForThisDisplay()
    {
        const auto area = primaryUserArea();

        for (const auto& row : displayTable)
            if (row.areaWidth == area.getWidth() && row.areaHeight == area.getHeight())
                return &row;

        return nullptr;
    }
}

//==============================================================================
TEST (WindowSetUp, HidesEveryButtonLabelledExactlyOptionsAndNothingElse)
{
    Scene scene;

    juce::Component group, level1, level2;
    juce::TextButton inGroup ("Options"), deep ("Options"), lowerCase ("options"), withDots ("Options...");
    juce::TextButton otherButton ("Settings"), insideButton ("Options");
    juce::ToggleButton toggle ("Options");
    juce::Label label ({}, "Options");

    scene.content.addAndMakeVisible (group);
    group.addAndMakeVisible (inGroup);
    group.addAndMakeVisible (lowerCase);
    group.addAndMakeVisible (withDots);
    group.addAndMakeVisible (label);
    scene.content.addAndMakeVisible (level1);
    level1.addAndMakeVisible (level2);
    level2.addAndMakeVisible (deep);
    level2.addAndMakeVisible (toggle);
    scene.content.addAndMakeVisible (otherButton);
    otherButton.addAndMakeVisible (insideButton);

    // hidden is the expected state both straight after the set-up and after the fix-up; the rows
    // show the match is on the exact text, case and dots included, and only on Button subclasses
    // at any depth.
    struct Row { const char* what; const juce::Component& component; bool hidden; };
    const Row rows[] = {
        { "TextButton \"Options\", the window's own child",     scene.optionsButton, true },
        { "TextButton \"Options\" inside a plain component",     inGroup,             true },
        { "TextButton \"Options\" four levels down",             deep,                true },
        { "ToggleButton \"Options\"",                            toggle,              true },
        { "TextButton \"Options\" inside another button",        insideButton,        true },
        { "the other button itself (\"Settings\")",              otherButton,         false },
        { "TextButton \"options\"",                              lowerCase,           false },
        { "TextButton \"Options...\"",                           withDots,            false },
        { "Label \"Options\" (not a button)",                    label,               false },
    };

    scene.putEditorInWindow();

    for (const auto& row : rows)
        EXPECT_EQ (row.component.isVisible(), ! row.hidden) << row.what << ", right after the set-up";

    // ASSERT rather than EXPECT, since the second check means nothing if the fix-up never ran.
    ASSERT_TRUE (scene.waitForFixUp());

    for (const auto& row : rows)
        EXPECT_EQ (row.component.isVisible(), ! row.hidden) << row.what << ", after the fix-up";
}

TEST (WindowSetUp, GivesTheWindowTheNativeTitleBarWithMinimiseMaximiseAndClose)
{
    Scene scene;
    // A precondition: the window starts with JUCE's own title bar, so the later checks show a
    // change made by the set-up.
    ASSERT_FALSE (scene.window.isUsingNativeTitleBar());

    scene.putEditorInWindow();

    // Checked without pumping messages: switching the title bar happens at once when the editor
    // reaches the window, not in the delayed fix-up.
    EXPECT_TRUE (scene.window.isUsingNativeTitleBar());
    EXPECT_EQ (scene.window.getTitleBarHeight(), 0) << "JUCE still draws a title bar of its own";

    auto* peer = scene.window.getPeer();
    ASSERT_NE (peer, nullptr);

    struct Row { const char* what; int flag; };
    const Row rows[] = {
        { "title bar", juce::ComponentPeer::windowHasTitleBar },
        { "minimise",  juce::ComponentPeer::windowHasMinimiseButton },
        { "maximise",  juce::ComponentPeer::windowHasMaximiseButton },
        { "close",     juce::ComponentPeer::windowHasCloseButton },
    };

    for (const auto& row : rows)
        EXPECT_NE (peer->getStyleFlags() & row.flag, 0) << "the native window has no " << row.what;
}

// A ResizableWindow that is not a DocumentWindow gets no set-up, and the editor's next parent
// change must still be able to set up a document window.
TEST (WindowSetUp, WithoutADocumentWindowNothingHappensUntilTheEditorIsPutInOne)
{
    Scene scene;
    PlainResizableWindow plainWindow;
    const auto initialLimits = limitsOf (plainWindow);
    juce::TextButton options ("Options");
    scene.content.addAndMakeVisible (options);

    plainWindow.setContentNonOwned (&scene.content, false);
    // If anything had scheduled a fix-up, it has run by the time this returns, so the checks below
    // also cover the delayed step.
    runPastAFixUpScheduledByNow();

    EXPECT_TRUE (options.isVisible());
    EXPECT_FALSE (plainWindow.isUsingNativeTitleBar());
    EXPECT_EQ (limitsOf (plainWindow), initialLimits);
    EXPECT_EQ (plainWindow.getBounds(), startBounds);

    // The next change of the editor's parents walks up again and finds a document window.
    plainWindow.clearContentComponent();
    scene.putEditorInWindow();

    // Checked without pumping: the set-up hides the button as soon as the content enters the
    // document window.
    EXPECT_FALSE (options.isVisible());
    EXPECT_TRUE (scene.window.isUsingNativeTitleBar());
    EXPECT_TRUE (scene.waitForFixUp());
}

// Once the first window has been set up and fixed up, moving the editor to a second document
// window does nothing there, neither at once nor after 250 ms.
TEST (WindowSetUp, AnEditorMovedToAnotherWindowAfterItsFixUpSetsNothingUpThere)
{
    Scene scene;
    scene.putEditorInWindow();
    ASSERT_TRUE (scene.waitForFixUp());

    WrapperLikeWindow secondWindow;
    const auto initialLimits = limitsOf (secondWindow);
    juce::TextButton options ("Options");
    secondWindow.Component::addAndMakeVisible (options);

    scene.window.clearContentComponent();
    secondWindow.setContentNonOwned (&scene.content, false);
    runPastAFixUpScheduledByNow();

    EXPECT_TRUE (options.isVisible());
    EXPECT_FALSE (secondWindow.isUsingNativeTitleBar());
    EXPECT_EQ (limitsOf (secondWindow), initialLimits);

    // secondWindow was declared after scene and is destroyed first, so it must let go of
    // scene.content before then.
    secondWindow.clearContentComponent();
}

TEST (WindowFixUp, HidesAgainAnOptionsButtonShownBeforeItButNotOneShownAfterIt)
{
    Scene scene;
    // Taken just before the set-up, so the elapsed time measured after the fix-up covers the whole
    // 250 ms delay.
    const auto setUpAt = juce::Time::getMillisecondCounterHiRes();
    scene.putEditorInWindow();
    ASSERT_FALSE (scene.optionsButton.isVisible());

    // Shown between the set-up and the fix-up, so only the fix-up can hide it again.
    scene.optionsButton.setVisible (true);
    ASSERT_TRUE (scene.waitForFixUp());

    // 240 leaves 10 ms under the 250 ms delay for the precision of the counter and timer.
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - setUpAt, 240.0) << "the fix-up came too early";
    EXPECT_FALSE (scene.optionsButton.isVisible());

    // Shown after the fix-up has run; it stays visible, so the fix-up hides buttons once and does
    // not keep them hidden.
    scene.optionsButton.setVisible (true);
    runPastAFixUpScheduledByNow();
    EXPECT_TRUE (scene.optionsButton.isVisible());
}

/** The window as the fix-up leaves it, for a window of the given size at the set-up. */
struct FixedUpWindow
{
    Limits limits;
    juce::Rectangle<int> before, after;
};

// The size is set after the set-up but before the delayed fix-up, so the fix-up sees this size;
// EXPECT is used because ASSERT cannot return a value.
static FixedUpWindow fixUpWindowOfSize (int width, int height)
{
    Scene scene;
    scene.putEditorInWindow();
    const auto before = startBounds.withSize (width, height);
    scene.window.setBounds (before);

    EXPECT_TRUE (scene.waitForFixUp());
    return { limitsOf (scene.window), before, scene.window.getBounds() };
}

// Centres the target size on the area, using integer halves; for an area of 0, 0, 1920 x 1080 and
// a 1440 x 900 target this gives x 960 - 720 = 240 and y 540 - 450 = 90.
static juce::Rectangle<int> targetBoundsCentredOn (const juce::Rectangle<int>& area, const DisplayRow& display)
{
    return { area.getCentreX() - display.targetWidth / 2, area.getCentreY() - display.targetHeight / 2,
             display.targetWidth, display.targetHeight };
}

// Also run on X screens of the other sizes of displayTable (tests/window/CMakeLists.txt).
TEST (WindowFixUp, TakesTheLimitsAndTheTargetSizeFromThePrimaryDisplay)
{
    const auto* display = rowForThisDisplay();
    ASSERT_NE (display, nullptr) << "no expectations for a primary display with the user area "
                                 << primaryUserArea().toString() << ": add it to displayTable";

    // 999 is just under the 1000 width, so the window is centred at the target size as well as
    // getting its limits.
    const auto window = fixUpWindowOfSize (999, 800);

    EXPECT_EQ (window.limits, (Limits { display->minWidth, display->minHeight, 100000, 100000 }));
    EXPECT_EQ (window.after, targetBoundsCentredOn (primaryUserArea(), *display));
}

TEST (WindowFixUp, CentresAWindowBelow1000x640AtTheTargetSizeAndLeavesOthersInPlace)
{
    const auto* display = rowForThisDisplay();
    ASSERT_NE (display, nullptr) << "no expectations for a primary display with the user area "
                                 << primaryUserArea().toString() << ": add it to displayTable";

    struct Row { int width, height; bool centred; };
    // The first row is centred because its height is under 640 although its width is not; the
    // second sits exactly on both limits and keeps its bounds.
    const Row rows[] = {
        { 1200,  639, true },
        { 1000,  640, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.width) + " x " + juce::String (row.height));
        const auto window = fixUpWindowOfSize (row.width, row.height);

        EXPECT_EQ (window.after, row.centred ? targetBoundsCentredOn (primaryUserArea(), *display) : window.before);
    }
}

TEST (WindowFixUp, LeavesAFullScreenWindowWithoutLimitsAndAtItsSize)
{
    Scene scene;
    scene.putEditorInWindow();
    scene.window.setBounds (startBounds.withSize (999, 800));
    // In full screen the fix-up sets neither limits nor size, so maxWidth never becomes 100000 and
    // waitForFixUp cannot be used.
    scene.window.setFullScreen (true);
    ASSERT_TRUE (scene.window.isFullScreen());
    const auto fullScreenBounds = scene.window.getBounds();

    // The fix-up hides the buttons even here, which shows when it has run.
    scene.optionsButton.setVisible (true);
    // The button becoming hidden is the only sign that the fix-up has run here.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! scene.optionsButton.isVisible(); }, hangGuardMs (15000)));

    EXPECT_EQ (limitsOf (scene.window), scene.initialLimits);
    EXPECT_EQ (scene.window.getBounds(), fullScreenBounds);
}

TEST (WindowFixUp, DoesNothingWhenTheEditorIsGoneOrOutOfTheWindowByThen)
{
    // Captureless lambdas convert to this plain function pointer.
    struct Row { const char* what; void (*act) (Scene&); };
    const Row rows[] = {
        { "editor deleted",                [] (Scene& s) { s.editor.reset(); } },
        { "editor taken out of the window", [] (Scene& s) { s.content.removeChildComponent (s.editor.get()); } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);

        // A fresh Scene each time, so each row schedules its own fix-up and the first row's cannot
        // affect the second.
        Scene scene;
        scene.putEditorInWindow();
        const auto small = startBounds.withSize (999, 800);
        scene.window.setBounds (small);

        // Done after the set-up has scheduled the fix-up, so the fix-up finds the editor gone or
        // out of the window when it runs.
        row.act (scene);
        scene.optionsButton.setVisible (true);
        runPastAFixUpScheduledByNow();

        EXPECT_TRUE (scene.optionsButton.isVisible());
        EXPECT_EQ (limitsOf (scene.window), scene.initialLimits);
        // A 999 x 800 window would have been centred at the target size had the fix-up acted, so
        // unchanged bounds show that it skipped.
        EXPECT_EQ (scene.window.getBounds(), small);
    }
}
