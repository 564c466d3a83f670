#include "WebViewProcess.h"

#include <JuceHeader.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

// Entry point of the web view's child process, defined by JUCE's juce_gui_extra module.
extern "C" int juce_gtkWebkitMain (int argc, const char* const* argv);

namespace gorveltest
{
    namespace
    {
        juce::JUCEApplicationBase* noApplication() { return nullptr; }

        bool readFully (int fd, void* data, size_t size)
        {
            for (auto* next = static_cast<char*> (data); size > 0;)
            {
                const auto got = ::read (fd, next, size);

                if (got <= 0)
                    return false;

                next += got;
                size -= (size_t) got;
            }

            return true;
        }

        bool writeFully (int fd, const void* data, size_t size)
        {
            for (auto* next = static_cast<const char*> (data); size > 0;)
            {
                const auto written = ::write (fd, next, size);

                if (written <= 0)
                    return false;

                next += written;
                size -= (size_t) written;
            }

            return true;
        }

        /** The command of a message from the helper: JUCE writes an object whose first property
            is "cmd", the command's name. */
        std::string commandOf (const std::string& message)
        {
            const auto key = message.find ("\"cmd\"");
            const auto start = key == std::string::npos ? key : message.find ('"', key + 5);
            const auto end = start == std::string::npos ? start : message.find ('"', start + 1);

            return end == std::string::npos ? "?" : message.substr (start + 1, end - start - 1);
        }

        /** Passes one message (a length, then that many bytes of text) on, whole, after appending
            its command to the record, a line each. */
        bool passMessageOn (int fromHelper, int toHost, int record)
        {
            size_t length = 0;

            if (! readFully (fromHelper, &length, sizeof (length)))
                return false;

            std::string message (length, '\0');

            if (! readFully (fromHelper, message.data(), length))
                return false;

            const auto line = commandOf (message) + "\n";
            writeFully (record, line.data(), line.size());

            return writeFully (toHost, &length, sizeof (length)) && writeFully (toHost, message.data(), length);
        }

        /** Passes the helper's window id on (its first bytes, sent bare), then every message. */
        void passMessagesOn (int fromHelper, int toHost, int record)
        {
            unsigned long windowId = 0;

            if (readFully (fromHelper, &windowId, sizeof (windowId)) && writeFully (toHost, &windowId, sizeof (windowId)))
                while (passMessageOn (fromHelper, toHost, record)) {}

            ::close (toHost);
        }

        /** GORVEL_TEST_HELPER_WIRETAP=<file> makes the helper record every message that it sends to
            its host in that file (see passMessagesOn): the helper writes into a pipe of its own,
            and a thread passes the messages on. Returns the arguments to run the helper with. */
        std::vector<std::string> tapMessagesToHost (int argc, const char* const* argv)
        {
            std::vector<std::string> args (argv, argv + argc);
            const auto* path = std::getenv ("GORVEL_TEST_HELPER_WIRETAP");

            // The helper's arguments: the program, the flag, the pipe it reads, the pipe it writes.
            if (path == nullptr || *path == 0 || argc < 4)
                return args;

            const auto record = ::open (path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            int tap[2];

            if (record < 0 || ::pipe2 (tap, O_CLOEXEC) != 0)
                return args;

            const auto toHost = std::stoi (args[3]);
            ::fcntl (tap[1], F_SETFD, 0);
            args[3] = std::to_string (tap[1]);
            std::thread (passMessagesOn, tap[0], toHost, record).detach();
            return args;
        }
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

        const auto args = tapMessagesToHost (argc, argv);
        std::vector<const char*> pointers;

        for (const auto& arg : args)
            pointers.push_back (arg.c_str());

        return juce_gtkWebkitMain ((int) pointers.size(), pointers.data());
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
