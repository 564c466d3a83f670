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
#include <set>
#include "MachineSpeed.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gorveltest
{
    namespace
    {
        class WebViewProcesses  : public EditorTest {};
        class DescriptorLimit   : public EditorTest {};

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

        // The longest the web view waits for its helper to take in a command (the build's setting),
        // and the time a loaded machine or a sanitizer build may add to a step on top of it.
        constexpr double helperWriteWaitSeconds = JUCE_WEB_HELPER_WRITE_WAIT_MS / 1000.0;
        double slackSeconds()    { return gorveltest::hangGuardMs (1000) / 1000.0; }

        /** The longest time between two firings of a 5 ms timer on the message thread, from
            construction on: how long the message thread was held at most. */
        class MessageThreadStallWatch  : private juce::Timer
        {
        public:
            MessageThreadStallWatch()              { startTimer (5); }
            ~MessageThreadStallWatch() override    { stopTimer(); }

            double longestSeconds() const          { return longestMs / 1000.0; }

        private:
            void timerCallback() override
            {
                const auto now = juce::Time::getMillisecondCounterHiRes();
                longestMs = juce::jmax (longestMs, now - last);
                last = now;
            }

            double last = juce::Time::getMillisecondCounterHiRes(), longestMs = 0.0;
        };

        /** Descriptors that fill this process's table up to a few free ones: files, each empty, so
            that anything written to one of them shows as a size above 0. */
        class DescriptorFill
        {
        public:
            explicit DescriptorFill (int freeToLeave)
            {
                const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory);

                for (;;)
                {
                    const auto fd = ::open (folder.getFullPathName().toRawUTF8(), O_TMPFILE | O_RDWR, 0600);

                    if (fd < 0)
                        break;

                    fds.push_back (fd);
                }

                for (int i = 0; i < freeToLeave && ! fds.empty(); ++i)
                {
                    ::close (fds.back());
                    fds.pop_back();
                }
            }

            ~DescriptorFill()
            {
                for (const auto fd : fds)
                    ::close (fd);
            }

            /** How many of the files something wrote to or moved in. */
            int touched() const
            {
                int count = 0;

                for (const auto fd : fds)
                {
                    struct stat status {};
                    count += (::fstat (fd, &status) != 0 || status.st_size != 0 || ::lseek (fd, 0, SEEK_CUR) != 0) ? 1 : 0;
                }

                return count;
            }

        private:
            std::vector<int> fds;
        };

        /** This process's descriptors but its sockets: the fixture server in this process opens
            and closes those as the web views' pages load. */
        std::vector<std::string> descriptorsButSockets()
        {
            std::vector<std::string> targets;

            for (const auto& [fd, target] : gorvelhost::openFileDescriptors())
                if (target.rfind ("socket:", 0) != 0)
                    targets.push_back (std::to_string (fd) + " " + target);

            return targets;
        }

        class ScopedDescriptorLimit
        {
        public:
            explicit ScopedDescriptorLimit (rlim_t soft)
            {
                ::getrlimit (RLIMIT_NOFILE, &before);
                const rlimit lowered { soft, before.rlim_max };
                applied = ::setrlimit (RLIMIT_NOFILE, &lowered) == 0;
            }

            ~ScopedDescriptorLimit()    { ::setrlimit (RLIMIT_NOFILE, &before); }

            bool applied = false;

        private:
            rlimit before {};
        };
    }

    TEST_F (WebViewProcesses, AHelperThatDiesOrStopsLeavesTheProcessIdleTheEditorClosesPromptlyAndTheNextEditorWorks)
    {
        // A helper that was told to quit gets the build's exit wait (1.5 s, sanitizer builds give
        // it longer), then SIGTERM and, half a second later, SIGKILL.
        constexpr double helperExitWaitSeconds = JUCE_WEB_HELPER_EXIT_WAIT_MS / 1000.0;

        struct Fault
        {
            const char* label;
            int signal;
            double closeSecondsAtMost;
        };

        const Fault faults[]
        {
            { "helper killed",  SIGKILL, slackSeconds() },                                  // as a crash ends it
            { "helper stopped", SIGSTOP, helperExitWaitSeconds + 0.5 + slackSeconds() },    // as a debugger holds it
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
                    const gorvelhost::HangGuard guard (std::string ("deleting the editor, ") + fault.label, gorveltest::hangGuardMs (60000));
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
            }, gorveltest::hangGuardMs (20000))) << "the view shows neither the page again nor a text";

            if (stopped)
                break;

            ASSERT_LT (++reloads, 10) << "the page is loaded again and again";
            ASSERT_TRUE (hosted.waitForFixturePage());
        }

        EXPECT_EQ (reloads, 3);
        EXPECT_TRUE (hosted.valueAsJson ("document.body.innerText").contains ("The page stopped"))
            << hosted.valueAsJson ("document.body.innerText");
    }

    TEST_F (WebViewProcesses, TheHelperHoldsNoDescriptorOfTheHostButItsOwnTwoPipeEnds)
    {
        // Opened by the host as many libraries open theirs: without close-on-exec.
        const juce::TemporaryFile file;
        const auto fileFd = ::open (file.getFile().getFullPathName().toRawUTF8(), O_RDWR | O_CREAT, 0600);
        int sockets[2] {};
        ASSERT_GE (fileFd, 0);
        ASSERT_EQ (::socketpair (AF_UNIX, SOCK_STREAM, 0, sockets), 0);

        auto processor = makeProcessor (PluginMode::plugin);
        const HostedEditor hosted (*processor);
        ASSERT_TRUE (hosted.waitForFixturePage());

        const auto helpers = gorvelhost::webViewHelpers();
        ASSERT_EQ (helpers.size(), 1u);

        std::set<std::string> helperHolds;
        for (const auto& [fd, target] : gorvelhost::openFileDescriptors (helpers.front().pid))
            helperHolds.insert (target);

        ASSERT_FALSE (helperHolds.empty());

        // Pipes and sockets have names of their own ("pipe:[<inode>]"), and a pipe's two ends show
        // the same name: the helper's pipes to this process are the two that it may share with it
        // (and standard input, output and error, 0 to 2).
        std::vector<std::string> shared;
        for (const auto& [fd, target] : gorvelhost::openFileDescriptors())
            if (fd > 2 && (target.rfind ("pipe:", 0) == 0 || target.rfind ("socket:", 0) == 0) && helperHolds.count (target) != 0)
                shared.push_back (std::to_string (fd) + " " + target);

        EXPECT_LE (shared.size(), 2u);
        for (const auto& entry : shared)
            EXPECT_NE (entry.find (" pipe:"), std::string::npos) << "the helper holds the host's " << entry;

        EXPECT_EQ (helperHolds.count (file.getFile().getFullPathName().toStdString()), 0u) << "the helper holds the host's file";

        for (const auto fd : { fileFd, sockets[0], sockets[1] })
            ::close (fd);
    }

    // A suite of its own: the sanitizer builds leave it out (tests/editor/CMakeLists.txt).
    TEST_F (DescriptorLimit, OpeningAndClosingEditorsUnderALimitOf64NeitherCrashesNorTouchesOtherDescriptors)
    {
        // One editor with descriptors to spare first: JUCE loads the web view's libraries with its
        // first web view and, should that fail (no descriptor left to open them with), never tries
        // again in the process's life.
        auto processor = makeProcessor (PluginMode::plugin);
        HostedEditor (*processor).deleteEditor();
        const auto fdsBefore = descriptorsButSockets();

        {
            const ScopedDescriptorLimit limit (64);
            ASSERT_TRUE (limit.applied);
            ASSERT_LT (gorvelhost::openFileDescriptors().size() + 8, 64u) << "the test process holds too many descriptors to start with";

            // From no free descriptor to a few more than a helper needs: every step of the start
            // can fail, and some rounds start a helper under the limit.
            for (int round = 0; round < 100; ++round)
            {
                SCOPED_TRACE (testing::Message() << "round " << round);
                const int freeDescriptors = round % 7;
                {
                    const DescriptorFill fill (freeDescriptors);
                    {
                        const gorvelhost::HangGuard guard ("opening and closing an editor with "
                                                               + std::to_string (freeDescriptors) + " free descriptors",
                                                           gorveltest::hangGuardMs (30000));
                        HostedEditor hosted (*processor);
                        runMessageLoopFor (10);
                        hosted.deleteEditor();
                    }

                    EXPECT_EQ (fill.touched(), 0) << "the web view wrote to, read from or moved in a descriptor of another's";
                }

                EXPECT_EQ (descriptorsButSockets(), fdsBefore) << "the process's descriptors are not as they were";
            }
        }

        // With the limit lifted again, the editor works.
        const HostedEditor hosted (*processor);
        ASSERT_TRUE (hosted.waitForFixturePage());
        EXPECT_EQ (hosted.valueAsJson ("6 * 7"), "42");
    }

    TEST_F (WebViewProcesses, AStoppedHelperHoldsTheMessageThreadAtMostTheWriteBoundUnderLoadAndTheEditorClosesAtOnce)
    {
        struct Load
        {
            const char* label;
            std::function<void (GORVELTESKAudioProcessor&, juce::WebBrowserComponent&)> send;
        };

        const Load loads[]
        {
            { "1,000 host-track messages", [] (GORVELTESKAudioProcessor& processor, juce::WebBrowserComponent&)
                {
                    for (int block = 0; block < 10; ++block)
                    {
                        juce::AudioBuffer<float> audio (2, 64);
                        juce::MidiBuffer midi;

                        for (int i = 0; i < 100; ++i)
                            midi.addEvent (juce::MidiMessage::noteOn (1, i, (juce::uint8) 100), i % 64);

                        processor.processBlock (audio, midi);
                        runMessageLoopFor (20);
                    }
                } },
            { "one script of 100 KiB", [] (GORVELTESKAudioProcessor&, juce::WebBrowserComponent& webView)
                {
                    webView.evaluateJavascript ("'" + juce::String::repeatedString ("x", 100 * 1024) + "'.length");
                } },
        };

        for (const auto& load : loads)
        {
            SCOPED_TRACE (load.label);
            auto processor = makeProcessor (PluginMode::plugin);
            auto hosted = std::make_unique<HostedEditor> (*processor);
            ASSERT_TRUE (hosted->waitForFixturePage());

            const auto helpers = gorvelhost::webViewHelpers();
            ASSERT_EQ (helpers.size(), 1u);
            ::kill (helpers.front().pid, SIGSTOP);

            double stallSeconds = 0.0;
            {
                const MessageThreadStallWatch watch;
                const gorvelhost::HangGuard guard (std::string ("sending to a stopped helper: ") + load.label, gorveltest::hangGuardMs (60000));
                load.send (*processor, hosted->getWebView());
                runMessageLoopFor (juce::roundToInt ((helperWriteWaitSeconds + slackSeconds()) * 1000));
                stallSeconds = watch.longestSeconds();
            }

            EXPECT_LT (stallSeconds, helperWriteWaitSeconds + slackSeconds()) << "the message thread was held";

            const auto closeStart = juce::Time::getMillisecondCounterHiRes();
            {
                const gorvelhost::HangGuard guard (std::string ("closing after ") + load.label, gorveltest::hangGuardMs (60000));
                hosted->deleteEditor();
            }
            const auto closeSeconds = secondsSince (closeStart);
            EXPECT_LT (closeSeconds, slackSeconds());
            EXPECT_TRUE (gorvelhost::hasEnded (helpers.front().pid)) << "the stopped helper is still there";

            std::cout << "[ figures  ] stopped helper, " << load.label << ": message thread held at most "
                      << stallSeconds << " s; editor deleted in " << closeSeconds << " s" << std::endl;

            if (! gorvelhost::hasEnded (helpers.front().pid))
                ::kill (helpers.front().pid, SIGKILL);

            hosted.reset();
        }
    }
}
