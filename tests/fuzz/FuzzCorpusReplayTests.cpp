// Replays the committed fuzz corpus (tests/fuzz/corpus/<target>) through the same checks as the
// fuzzers, so that every build, not only the sanitizer build, runs the regression inputs.
// Needs a display (ctest runs under xvfb-run): the page cases make editors.

#include "FuzzCases.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
    using Check = std::function<juce::String (const uint8_t*, size_t)>;

    void replayCorpus (const char* target, const Check& check)
    {
        const auto folder = juce::File (GORVEL_FUZZ_CORPUS_DIR).getChildFile (target);
        auto files = folder.findChildFiles (juce::File::findFiles, false);
        files.sort();

        ASSERT_FALSE (files.isEmpty()) << "no corpus in " << folder.getFullPathName();

        for (const auto& file : files)
        {
            juce::MemoryBlock input;
            ASSERT_TRUE (file.loadFileAsData (input));

            const auto problem = check (static_cast<const uint8_t*> (input.getData()), input.getSize());
            EXPECT_TRUE (problem.isEmpty()) << file.getFileName() << ": " << problem;
        }
    }

    juce::String checkText (const Check& check, const juce::String& text)
    {
        return check (reinterpret_cast<const uint8_t*> (text.toRawUTF8()), text.getNumBytesAsUTF8());
    }
}

TEST (FuzzCorpus, SavedState)          { replayCorpus ("saved_state",        gorvelfuzz::checkSavedState); }
TEST (FuzzCorpus, PerInstanceState)    { replayCorpus ("per_instance_state", gorvelfuzz::checkPerInstanceState); }
TEST (FuzzCorpus, PageEvents)          { replayCorpus ("page_events",        gorvelfuzz::checkPageEvent); }
TEST (FuzzCorpus, PageScripts)         { replayCorpus ("page_scripts",       gorvelfuzz::checkPageScripts); }

// Far beyond the fuzzers' input length: a project file or a page can send a million brackets,
// which JUCE's recursive JSON parser met with a stack overflow.
TEST (FuzzRegression, DeeplyNestedTextIsNotParsedAndCrashesNothing)
{
    const auto brackets = juce::String::repeatedString ("[", 1000000);
    const auto nestedObject = "{\"editorW\": 5, \"x\": " + juce::String::repeatedString ("{\"a\": ", 1000000);

    EXPECT_EQ (checkText (gorvelfuzz::checkSavedState, brackets), "");
    EXPECT_EQ (checkText (gorvelfuzz::checkSavedState, nestedObject), "");
    EXPECT_EQ (checkText (gorvelfuzz::checkPerInstanceState, brackets), "");

    // A minus sign before a quote: the parser once took the quote for a digit and recursed on.
    const auto afterMinusAndQuote = "{\"editorW\": 5, \"x\": [-\"," + brackets;
    EXPECT_EQ (checkText (gorvelfuzz::checkSavedState, afterMinusAndQuote), "");
    EXPECT_EQ (checkText (gorvelfuzz::checkPerInstanceState, afterMinusAndQuote), "");

    const auto pageState = juce::JSON::toString (juce::var (nestedObject));
    EXPECT_EQ (checkText (gorvelfuzz::checkPageEvent, "\x03{\"state\": " + pageState + "}"), "");

    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_VST3);
    GORVELTESKAudioProcessor processor;
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);

    processor.setStateInformation (nestedObject.toRawUTF8(), (int) nestedObject.getNumBytesAsUTF8());
    EXPECT_EQ (processor.getEditorWidth(), 0) << "text nested that deep counts as text that does not parse";
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    const juce::ScopedJuceInitialiser_GUI juce;
    gorvelfuzz::prepareFuzzProcess();
    const auto result = RUN_ALL_TESTS();
    gorvelfuzz::releaseFuzzProcess();
    return result;
}
