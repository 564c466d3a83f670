// The web view lives in other processes: JUCE's helper (this executable started again), and
// WebKit's network and web processes below it. When one of them dies, as a crash or the
// out-of-memory killer ends it (SIGKILL here), the editor stays usable: a dead helper leaves this
// process idle and the editor closes at once, without touching another editor's page; a stopped
// one holds the close only for a bounded time; and the next editor works. A dead renderer is
// replaced and the page comes back, but a page whose renderer dies on every load ends at a plain
// text that says it stopped.

#include "EditorTestSupport.h"
#include "HangGuard.h"
#include "ProcessStats.h"
#include "XWindowTree.h"

#include <csignal>
#include <iostream>
#include "MachineSpeed.h"

namespace gorveltest
{
    namespace
    {
        class WebViewProcesses  : public EditorTest {};

        double secondsSince (double startMs)
        {
            return (juce::Time::getMillisecondCounterHiRes() - startMs) / 1000.0;
        }

        /** CPU seconds that this process uses while it runs its message loop for the time. */
        double cpuSecondsWhileRunningFor (int milliseconds)
        {
            const auto before = gorvelhost::processCpuSeconds();
            runMessageLoopFor (milliseconds);
            return gorvelhost::processCpuSeconds() - before;
        }

        /** Ends the renderers of the web views in this process (WebKit's web processes). */
        size_t killRenderers()
        {
            const auto renderers = gorvelhost::webKitProcesses ("WebKitWebProces");

            for (const auto& renderer : renderers)
                ::kill (renderer.pid, SIGKILL);

            return renderers.size();
        }

        /** The window that the web view's helper shows its page in, as the X server has it inside
            the web view's embedding window now; 0 when there is none. */
        unsigned long embeddedWindowOf (juce::WebBrowserComponent& webView)
        {
            for (auto* child : webView.getChildren())
                if (auto* embedding = dynamic_cast<juce::XEmbedComponent*> (child))
                    return firstChildWindow (embedding->getHostWindowID());

            return 0;
        }

        bool requested (const LoopbackHttpServer& server, const juce::String& target)
        {
            return server.getRequestLog().joinIntoString ("\n").contains (" " + target);
        }

        bool showsPlainText (const HostedEditor& hosted)
        {
            return hosted.valueAsJson ("location.href").startsWith ("\"data:text/plain,");
        }
    }

    TEST_F (WebViewProcesses, AHelperThatDiesOrStopsLeavesTheProcessIdleTheEditorClosesPromptlyAndTheNextEditorWorks)
    {
        // A helper that was told to quit gets 1.5 s (sanitizer builds give it longer), then
        // SIGTERM and, half a second later, SIGKILL.
       #ifdef JUCE_WEB_HELPER_EXIT_WAIT_MS
        constexpr double helperExitWaitSeconds = JUCE_WEB_HELPER_EXIT_WAIT_MS / 1000.0;
       #else
        constexpr double helperExitWaitSeconds = 1.5;
       #endif

        struct Fault
        {
            const char* label;
            int signal;
            double closeSecondsAtMost;
        };

        // The time a loaded machine or a sanitizer build may add to a close, on top of the waits.
        const auto slackSeconds = gorveltest::hangGuardMs (1000) / 1000.0;

        const Fault faults[]
        {
            { "helper killed",  SIGKILL, slackSeconds },                                  // as a crash ends it
            { "helper stopped", SIGSTOP, helperExitWaitSeconds + 0.5 + slackSeconds },    // as a debugger holds it
        };

        for (const auto& fault : faults)
        {
            for (const auto mode : { PluginMode::standalone, PluginMode::plugin })
            {
                SCOPED_TRACE (juce::String (fault.label) + ", " + toString (mode));

                auto processor = makeProcessor (mode);
                auto hosted = std::make_unique<HostedEditor> (*processor);
                ASSERT_TRUE (hosted->waitForFixturePage());

                const auto helpers = gorvelhost::webViewHelpers();
                ASSERT_EQ (helpers.size(), 1u);
                const auto webKits = gorvelhost::webKitProcesses();
                ASSERT_FALSE (webKits.empty());

                const auto healthyCpuSeconds = cpuSecondsWhileRunningFor (2000);
                ::kill (helpers.front().pid, fault.signal);

                // WebKit's processes end with a dead helper; the helper's pipe ends with the last.
                if (fault.signal == SIGKILL)
                {
                    ASSERT_TRUE (runMessageLoopUntil ([&] { return gorvelhost::allHaveEnded (webKits); }, gorveltest::hangGuardMs (10000)));
                }

                // Nothing spins while the editor stays open without its page: this process uses
                // about as much CPU as it did with the page working.
                const auto cpuSeconds = cpuSecondsWhileRunningFor (2000);
                EXPECT_LT (cpuSeconds, healthyCpuSeconds + 0.2) << "CPU seconds used in 2 s";

                const auto closeStart = juce::Time::getMillisecondCounterHiRes();
                {
                    const gorvelhost::HangGuard guard (std::string ("deleting the editor, ") + fault.label, 60000);
                    hosted->deleteEditor();
                }
                const auto closeSeconds = secondsSince (closeStart);
                EXPECT_LT (closeSeconds, fault.closeSecondsAtMost);
                EXPECT_TRUE (gorvelhost::webViewHelpers().empty()) << "the helper is still there";
                hosted.reset();

                std::cout << "[ figures  ] " << fault.label << ", " << toString (mode) << ": "
                          << juce::roundToInt (cpuSeconds * 100) << " CPU ticks in 2 s (healthy: "
                          << juce::roundToInt (healthyCpuSeconds * 100) << "); editor deleted in "
                          << closeSeconds << " s" << std::endl;

                // A host opening the editor again gets a new helper and a page that answers.
                const HostedEditor reopened (*processor);
                ASSERT_TRUE (reopened.waitForFixturePage());
                EXPECT_EQ (reopened.valueAsJson ("6 * 7"), "42");
            }
        }
    }

    TEST_F (WebViewProcesses, ClosingAnEditorWhoseHelperDiedLeavesAnotherEditorsPageAlone)
    {
        // The X server gives the ids of a dead helper's windows to the next program that connects,
        // here the second editor's helper: closing the first editor must not take its page away.
        auto firstProcessor = makeProcessor (PluginMode::plugin);
        auto first = std::make_unique<HostedEditor> (*firstProcessor);
        ASSERT_TRUE (first->waitForFixturePage());

        const auto helpers = gorvelhost::webViewHelpers();
        ASSERT_EQ (helpers.size(), 1u);
        const auto webKits = gorvelhost::webKitProcesses();
        ::kill (helpers.front().pid, SIGKILL);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return gorvelhost::allHaveEnded (webKits); }, gorveltest::hangGuardMs (10000)));

        auto secondProcessor = makeProcessor (PluginMode::plugin);
        const HostedEditor second (*secondProcessor);
        ASSERT_TRUE (second.waitForFixturePage());
        const auto secondPageWindow = embeddedWindowOf (second.getWebView());
        ASSERT_NE (secondPageWindow, 0ul);

        first.reset();

        EXPECT_EQ (embeddedWindowOf (second.getWebView()), secondPageWindow) << "the page's window left the second editor";
        EXPECT_EQ (second.valueAsJson ("6 * 7"), "42");
    }

    TEST_F (WebViewProcesses, ARendererThatDiesIsReplacedAndThePageAnswersAgain)
    {
        auto processor = makeProcessor (PluginMode::plugin);
        const HostedEditor hosted (*processor);
        ASSERT_TRUE (hosted.waitForFixturePage());
        ASSERT_TRUE (hosted.evaluate ("window.__gvStayMark = 'first load'; true").succeeded);
        server().clearRequestLog();

        ASSERT_GT (killRenderers(), 0u);
        const auto start = juce::Time::getMillisecondCounterHiRes();

        // The product page is loaded again, in a new document, and answers.
        ASSERT_TRUE (server().waitForRequest ("/product-page.html", gorveltest::hangGuardMs (15000))) << "the page was not loaded again";
        ASSERT_TRUE (hosted.waitForFixturePage());
        const auto reloadSeconds = secondsSince (start);

        EXPECT_EQ (hosted.valueAsJson ("window.__gvStayMark"), "undefined");
        EXPECT_EQ (hosted.valueAsJson ("location.href"), productPageUrl().quoted());
        std::cout << "[ figures  ] page loaded again " << reloadSeconds << " s after its renderer died" << std::endl;
    }

    TEST_F (WebViewProcesses, APageWhoseRendererDiesOnEveryLoadEndsAtAPlainTextThatSaysItStopped)
    {
        auto processor = makeProcessor (PluginMode::plugin);
        const HostedEditor hosted (*processor);
        ASSERT_TRUE (hosted.waitForFixturePage());

        // As a page that crashes its renderer: each time the page has loaded, its renderer dies.
        int reloads = 0;

        for (;;)
        {
            server().clearRequestLog();
            ASSERT_GT (killRenderers(), 0u);

            bool reloaded = false, stopped = false;
            ASSERT_TRUE (runMessageLoopUntil ([&]
            {
                reloaded = requested (server(), "/product-page.html");
                stopped = ! reloaded && showsPlainText (hosted);
                return reloaded || stopped;
            }, 20000)) << "the view shows neither the page again nor a text";

            if (stopped)
                break;

            ASSERT_LT (++reloads, 10) << "the page is loaded again and again";
            ASSERT_TRUE (hosted.waitForFixturePage());
        }

        EXPECT_EQ (reloads, 3);
        EXPECT_TRUE (hosted.valueAsJson ("document.body.innerText").contains ("The page stopped"))
            << hosted.valueAsJson ("document.body.innerText");
    }
}
