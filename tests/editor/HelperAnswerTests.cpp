// The web view's helper answers a script only when its caller asked for the result, and each
// answer reaches the caller that asked for it, in order: events sent to the page (one script each,
// none waiting for a result) bring nothing back, a value as deep as the JSON parser takes arrives
// whole, and callers still waiting when the helper ends are told so, once.
//
// The helper here records the command of every message it sends to this process
// (GORVEL_TEST_HELPER_WIRETAP, see WebViewProcess.cpp): answers are "evaluateJavascriptCallbackParams".

#include "EditorTestSupport.h"
#include "ProcessStats.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>

namespace gorveltest
{
    namespace
    {
        class HelperAnswers  : public EditorTest {};

        /** An editor whose web view helper records the messages it sends to this process. */
        class TappedEditor
        {
        public:
            explicit TappedEditor (PluginMode mode)
                : processor (makeProcessor (mode))
            {
                ::setenv ("GORVEL_TEST_HELPER_WIRETAP", record.getFile().getFullPathName().toRawUTF8(), 1);
                hosted = std::make_unique<HostedEditor> (*processor);
                ::unsetenv ("GORVEL_TEST_HELPER_WIRETAP");
            }

            /** How many answers to scripts the helper has sent so far. */
            int answersSent() const
            {
                juce::StringArray lines;
                lines.addLines (record.getFile().loadFileAsString());
                return (int) std::count (lines.begin(), lines.end(), juce::String ("evaluateJavascriptCallbackParams"));
            }

            void playHostTrackMessage (int note)
            {
                juce::AudioBuffer<float> audio (2, 64);
                juce::MidiBuffer midi;
                midi.addEvent (juce::MidiMessage::noteOn (1, note % 128, (juce::uint8) 100), 0);
                processor->processBlock (audio, midi);
            }

            const juce::TemporaryFile record;
            const std::unique_ptr<GORVELTESKAudioProcessor> processor;
            std::unique_ptr<HostedEditor> hosted;
        };

        /** Levels of arrays around the innermost value. */
        int nestingDepth (const juce::var& value)
        {
            int depth = 0;

            for (const auto* level = &value; level->isArray(); ++depth)
            {
                const auto* array = level->getArray();

                if (array->isEmpty())
                    return depth + 1;

                level = &array->getReference (0);
            }

            return depth;
        }
    }

    TEST_F (HelperAnswers, EventsSentToThePageBringNoAnswerBackAndEachScriptThatAsksGetsItsOwn)
    {
        TappedEditor editor (PluginMode::plugin);
        ASSERT_TRUE (editor.hosted->waitForFixturePage());
        ASSERT_TRUE (editor.hosted->evaluate ("window.__gvFixture.events = []; true").succeeded);

        const auto answersBefore = editor.answersSent();
        int scriptsThatAsked = 0;

        // The host plays 1,000 messages; the editor drains them to the page every 16 ms, one
        // script each, while the test's own scripts wait for their results in between.
        constexpr int messages = 1000;

        for (int i = 0; i < messages; ++i)
        {
            editor.playHostTrackMessage (i);

            if (i % 100 == 99)
            {
                const auto result = editor.hosted->evaluate (juce::String (i) + " * 2");
                ++scriptsThatAsked;
                ASSERT_TRUE (result.succeeded) << result.error;
                EXPECT_EQ ((int) result.value, i * 2) << "another script's answer reached this caller";
            }
            else if (i % 10 == 9)
            {
                runMessageLoopFor (2);
            }
        }

        ASSERT_TRUE (runMessageLoopUntil ([&]
        {
            ++scriptsThatAsked;
            return (int) editor.hosted->evaluate ("window.__gvFixture.events.length").value >= messages;
        }, gorveltest::hangGuardMs (20000))) << "the page did not get every message";

        EXPECT_EQ (editor.answersSent() - answersBefore, scriptsThatAsked);
    }

    TEST_F (HelperAnswers, AValueAsDeepAsTheParserTakesReachesItsCallerWholeAndTheNextAnswerItsOwn)
    {
        TappedEditor editor (PluginMode::plugin);
        ASSERT_TRUE (editor.hosted->waitForFixturePage());
        auto& webView = editor.hosted->getWebView();

        struct Answer
        {
            int calls = 0;
            juce::var value;
        };

        const auto deep = std::make_shared<Answer>();
        const auto next = std::make_shared<Answer>();
        const auto record = [] (std::shared_ptr<Answer> answer)
        {
            return [answer] (juce::WebBrowserComponent::EvaluationResult result)
            {
                ++answer->calls;
                answer->value = result.getResult() != nullptr ? *result.getResult() : juce::var ("error");
            };
        };

        webView.evaluateJavascript ("JSON.parse('['.repeat(" + juce::String (juce::JSON::maximumNestingDepth)
                                        + ") + ']'.repeat(" + juce::String (juce::JSON::maximumNestingDepth) + "))",
                                    record (deep));
        webView.evaluateJavascript ("6 * 7", record (next));

        ASSERT_TRUE (runMessageLoopUntil ([&] { return next->calls > 0; }, gorveltest::hangGuardMs (10000)));
        runMessageLoopFor (100);

        EXPECT_EQ (deep->calls, 1);
        EXPECT_EQ (nestingDepth (deep->value), juce::JSON::maximumNestingDepth);
        EXPECT_EQ (next->calls, 1);
        EXPECT_EQ (next->value, juce::var (42));
    }

    TEST_F (HelperAnswers, CallersStillWaitingWhenTheHelperEndsAreToldOnceAndSoAreLaterOnes)
    {
        TappedEditor editor (PluginMode::plugin);
        ASSERT_TRUE (editor.hosted->waitForFixturePage());
        auto& webView = editor.hosted->getWebView();

        const auto helpers = gorvelhost::webViewHelpers();
        ASSERT_EQ (helpers.size(), 1u);
        const auto webKits = gorvelhost::webKitProcesses();

        // Stopped, the helper takes the scripts into its pipe but runs none of them.
        ::kill (helpers.front().pid, SIGSTOP);

        struct Calls
        {
            int results = 0, errors = 0;
        };

        const auto calls = std::make_shared<Calls>();
        const auto count = [calls] (juce::WebBrowserComponent::EvaluationResult result)
        {
            ++(result.getError() != nullptr ? calls->errors : calls->results);
        };

        for (int i = 0; i < 3; ++i)
            webView.evaluateJavascript ("1", count);

        ::kill (helpers.front().pid, SIGKILL);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return gorvelhost::allHaveEnded (webKits) && calls->errors == 3; },
                                          gorveltest::hangGuardMs (10000)))
            << calls->errors << " of 3 waiting callers told";

        webView.evaluateJavascript ("1", count);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return calls->errors == 4; }, gorveltest::hangGuardMs (5000)));
        runMessageLoopFor (200);

        EXPECT_EQ (calls->errors, 4);
        EXPECT_EQ (calls->results, 0);
    }

    TEST_F (HelperAnswers, ACallerThatDeletesTheEditorFromItsCallbackLeavesTheHostRunning)
    {
        auto processor = makeProcessor (PluginMode::plugin);
        auto hosted = std::make_unique<HostedEditor> (*processor);
        ASSERT_TRUE (hosted->waitForFixturePage());

        // As a host that closes the editor when the page answers.
        bool answered = false;
        hosted->getWebView().evaluateJavascript ("1", [&] (juce::WebBrowserComponent::EvaluationResult)
        {
            answered = true;
            hosted->deleteEditor();
        });

        ASSERT_TRUE (runMessageLoopUntil ([&] { return answered; }, gorveltest::hangGuardMs (10000)));
        EXPECT_FALSE (hosted->hasEditor());
        hosted.reset();

        const HostedEditor reopened (*processor);
        ASSERT_TRUE (reopened.waitForFixturePage());
        EXPECT_EQ (reopened.valueAsJson ("6 * 7"), "42");
    }
}
