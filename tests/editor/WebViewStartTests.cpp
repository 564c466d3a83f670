// The web view's helper process cannot always be made: at the user's process limit, or out of
// memory, fork() fails. The editor then stays open without a page and says why, closes at once,
// and signals nothing: above all no kill() with a process id of 0 or less, which would reach a
// whole process group or every process the user may signal.
//
// This executable has fork() and kill() of its own, which the linker prefers to the C library's
// for every call from JUCE's code in it: fork() fails while a test asks it to, and kill() records
// every call and passes only those with a positive process id on to the system.

#include "EditorTestSupport.h"
#include "HangGuard.h"
#include "ProcessStats.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    std::atomic<bool> forkFails { false };

    struct KillCall
    {
        pid_t pid;
        int signal;
    };

    std::mutex killCallsLock;
    std::vector<KillCall> killCalls;   // every kill() of the process; guarded by killCallsLock
}

extern "C" pid_t fork()
{
    if (forkFails)
    {
        errno = EAGAIN;
        return -1;
    }

    static const auto realFork = reinterpret_cast<pid_t (*)()> (dlsym (RTLD_NEXT, "fork"));
    return realFork();
}

extern "C" int kill (pid_t pid, int signal)
{
    {
        const std::lock_guard<std::mutex> lock (killCallsLock);
        killCalls.push_back ({ pid, signal });
    }

    if (pid <= 0)
    {
        // Said at once: a test that then hangs still shows what it would have signalled.
        const auto line = "kill (" + std::to_string (pid) + ", " + std::to_string (signal) + ") refused\n";
        [[maybe_unused]] const auto written = ::write (STDERR_FILENO, line.data(), line.size());
        errno = EPERM;
        return -1;
    }

    return (int) syscall (SYS_kill, pid, signal);
}

namespace gorveltest
{
    namespace
    {
        class WebViewStart  : public EditorTest
        {
        protected:
            void SetUp() override
            {
                EditorTest::SetUp();
                const std::lock_guard<std::mutex> lock (killCallsLock);
                killCalls.clear();
            }

            void TearDown() override
            {
                forkFails = false;
                EditorTest::TearDown();
            }
        };

        std::vector<KillCall> killCallsWithoutAProcessId()
        {
            const std::lock_guard<std::mutex> lock (killCallsLock);
            std::vector<KillCall> calls;

            for (const auto& call : killCalls)
                if (call.pid <= 0)
                    calls.push_back (call);

            return calls;
        }

        /** Another child of this process, as a host has (a second editor's helper, a scanner). */
        class OtherChild
        {
        public:
            OtherChild()
            {
                pid = fork();

                if (pid == 0)
                {
                    execl ("/bin/sleep", "sleep", "120", (char*) nullptr);
                    _exit (127);
                }
            }

            ~OtherChild()
            {
                if (pid > 0)
                {
                    ::kill (pid, SIGKILL);
                    waitpid (pid, nullptr, 0);
                }
            }

            bool runs() const    { return pid > 0 && ! gorvelhost::hasEnded (pid); }

        private:
            pid_t pid = -1;
        };

        /** The share of the component's own painting (the web view's, without the helper's window)
            that is dark: text on the white it paints where there is no page. */
        double darkShareOfPainting (juce::Component& component)
        {
            const auto image = component.createComponentSnapshot (component.getLocalBounds(), false);
            const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
            int dark = 0;

            for (int y = 0; y < pixels.height; ++y)
                for (int x = 0; x < pixels.width; ++x)
                    if (pixels.getPixelColour (x, y).getBrightness() < 0.5f)
                        ++dark;

            return dark / (double) juce::jmax (1, pixels.width * pixels.height);
        }
    }

    TEST_F (WebViewStart, AHelperThatCannotBeMadeLeavesTheEditorOpenSayingWhySignalsNothingAndClosesAtOnce)
    {
        const OtherChild other;
        ASSERT_TRUE (other.runs());

        auto processor = makeProcessor (PluginMode::plugin);
        forkFails = true;

        std::unique_ptr<HostedEditor> hosted;
        {
            const gorvelhost::HangGuard guard ("opening the editor while fork() fails", gorveltest::hangGuardMs (20000));
            hosted = std::make_unique<HostedEditor> (*processor);
        }

        forkFails = false;
        auto& webView = hosted->getWebView();
        EXPECT_TRUE (webView.isVisible());
        EXPECT_GT (darkShareOfPainting (webView), 0.0005) << "the web view paints no text where the page would be";

        // A script sent to the page that is not there gets an error, not silence.
        const auto answer = hosted->evaluate ("6 * 7", gorveltest::hangGuardMs (5000));
        EXPECT_TRUE (answer.completed);
        EXPECT_FALSE (answer.succeeded);

        const auto closeStart = juce::Time::getMillisecondCounterHiRes();
        {
            const gorvelhost::HangGuard guard ("closing the editor whose helper was never made", gorveltest::hangGuardMs (20000));
            hosted.reset();
        }
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - closeStart, gorveltest::hangGuardMs (500));

        for (const auto& call : killCallsWithoutAProcessId())
            ADD_FAILURE() << "kill (" << call.pid << ", " << call.signal << ")";

        EXPECT_TRUE (other.runs()) << "the host's other child was signalled";

        // Once processes can be made again, the next editor starts its own helper and its page.
        const HostedEditor reopened (*processor);
        ASSERT_TRUE (reopened.waitForFixturePage());
        EXPECT_EQ (reopened.valueAsJson ("6 * 7"), "42");
        EXPECT_TRUE (killCallsWithoutAProcessId().empty());
    }
}
