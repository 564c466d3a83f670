#include "WebViewProcess.h"

#include <JuceHeader.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

// Entry point of the web view's child process, defined by JUCE's juce_gui_extra module.
extern "C" int juce_gtkWebkitMain (int argc, const char* const* argv);

namespace gorveltest
{
    namespace
    {
        juce::JUCEApplicationBase* noApplication() { return nullptr; }
    }

    bool isWebViewChildProcess (int argc, const char* const* argv)
    {
        return argc >= 2 && std::strcmp (argv[1], "--juce-gtkwebkitfork-child") == 0;
    }

    int runWebViewChildProcess (int argc, const char* const* argv)
    {
        // GORVEL_WEBVIEW_CHILD may name an executable of a plain build of the same sources to
        // serve as the child instead (the variable is taken out first, so that it runs the child
        // itself): a sanitizer build then checks the host side only, and WebKit runs without the
        // sanitizer's runtime, which ThreadSanitizer's would stop (it holds back the signals with
        // which WebKit's collector stops the page's threads, and the page hangs).
        if (const auto* variable = std::getenv ("GORVEL_WEBVIEW_CHILD"); variable != nullptr && *variable != 0)
        {
            const juce::String child (variable);
            ::unsetenv ("GORVEL_WEBVIEW_CHILD");

            std::vector<char*> args { const_cast<char*> (child.toRawUTF8()) };

            for (int i = 1; i < argc; ++i)
                args.push_back (const_cast<char*> (argv[i]));

            args.push_back (nullptr);
            ::execv (child.toRawUTF8(), args.data());
        }

        return juce_gtkWebkitMain (argc, argv);
    }

    void prepareProcessForWebViews()
    {
        // A non-null factory makes JUCEApplicationBase::isStandaloneApp() true: the web view then
        // execs this executable for its child process, and Xlib is set up for several threads.
        juce::JUCEApplicationBase::createInstance = &noApplication;

        // A web view whose child process has died would otherwise end the whole test run with
        // SIGPIPE on its next command; the test that caused it fails instead.
        std::signal (SIGPIPE, SIG_IGN);
    }
}
