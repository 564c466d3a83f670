#include "WebViewProcess.h"

#include <JuceHeader.h>

#include <csignal>
#include <cstring>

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
