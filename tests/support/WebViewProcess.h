#pragma once

namespace gorveltest
{
    /** JUCE's Linux web view runs WebKitGTK in a child process. In a plain executable JUCE would
        start it through a helper that dlopen()s this executable, which glibc refuses for
        position-independent executables. So the harness makes JUCE start the child by running
        this executable again with "--juce-gtkwebkitfork-child", as it does for applications.

        Call first thing in main():
            if (gorveltest::isWebViewChildProcess (argc, argv))
                return gorveltest::runWebViewChildProcess (argc, argv);
            gorveltest::prepareProcessForWebViews();
    */
    bool isWebViewChildProcess (int argc, const char* const* argv);
    int runWebViewChildProcess (int argc, const char* const* argv);
    void prepareProcessForWebViews();
}
