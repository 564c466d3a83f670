// Speed a user feels inside a host, measured and printed (never asserted): how long the
// plug-in's editor takes to open, and the CPU that an open editor uses while nothing happens
// (its 16 ms drain of the host track's MIDI and its 2 s device-list poll keep running).
//
// Run under Xvfb:  xvfb-run -a -s "-screen 0 1920x1080x24" ./plugin_host_speed [VST3|LV2|all] [opens] [idle seconds]

#include "HostSupport.h"
#include "MachineSpeed.h"
#include "ProcessStats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace
{
    using namespace gorvelhost;

    double now()   { return juce::Time::getMillisecondCounterHiRes(); }

    double median (std::vector<double> values)
    {
        std::sort (values.begin(), values.end());
        const auto n = values.size();
        return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0);
    }

    bool webKitPageProcessRuns()
    {
        const auto processes = descendantProcesses();
        return std::any_of (processes.begin(), processes.end(),
                            [] (const ChildProcess& p) { return p.name.rfind ("WebKitWebProces", 0) == 0 && ! p.isZombie(); });
    }

    bool noHelperRuns()
    {
        const auto processes = descendantProcesses();
        return std::none_of (processes.begin(), processes.end(), [] (const ChildProcess& p) { return ! p.isZombie(); });
    }

    /** Runs pending messages until none is left, so that the editor is closed from a quiet loop. */
    void settle()
    {
        runMessageLoopFor (300);
    }

    struct OpenTimes
    {
        double constructed = 0.0;   // createEditorIfNeeded and the window on screen
        double pageProcess = 0.0;   // until WebKit's page process runs
    };

    OpenTimes openOnce (juce::AudioPluginInstance& instance)
    {
        OpenTimes times;
        const auto start = now();

        EditorWindow window (instance);
        times.constructed = now() - start;

        if (runMessageLoopUntil (webKitPageProcessRuns, gorveltest::hangGuardMs (20000)))
            times.pageProcess = now() - start;

        settle();
        window.close();
        runMessageLoopUntil (noHelperRuns, gorveltest::hangGuardMs (10000));
        return times;
    }

    struct IdleUse
    {
        double hostPercent = 0.0;
        std::map<std::string, double> childPercent;   // by process name, summed
    };

    /** CPU used over the given time, as a percentage of one core. */
    IdleUse measureIdle (int seconds)
    {
        const auto childrenBefore = descendantProcesses();
        const auto hostBefore = processCpuSeconds();
        const auto start = now();

        runIdleMessageLoopFor (seconds * 1000);

        const auto elapsed = (now() - start) / 1000.0;
        IdleUse use;
        use.hostPercent = 100.0 * (processCpuSeconds() - hostBefore) / elapsed;

        for (const auto& child : descendantProcesses())
        {
            const auto before = std::find_if (childrenBefore.begin(), childrenBefore.end(),
                                              [&] (const ChildProcess& p) { return p.pid == child.pid; });
            const auto start = before != childrenBefore.end() ? before->cpuSeconds : 0.0;
            use.childPercent[child.name] += 100.0 * (child.cpuSeconds - start) / elapsed;
        }

        return use;
    }

    void printIdle (const char* what, const IdleUse& use)
    {
        std::printf ("  %-34s host process %6.2f %%", what, use.hostPercent);
        double children = 0.0;
        for (const auto& [name, percent] : use.childPercent)
        {
            std::printf (", %s %.2f %%", name.c_str(), percent);
            children += percent;
        }
        std::printf ("  (children total %.2f %%)\n", children);
    }

    void measure (const BuiltPlugin& plugin, int rounds, int idleSeconds)
    {
        std::printf ("%s (%s)\n", plugin.formatName, plugin.bundlePath.toRawUTF8());

        const auto instance = instantiate (plugin, 48000.0, 512);
        if (instance == nullptr)
            return;

        std::vector<double> constructed, pageProcess;
        for (int round = 0; round < rounds; ++round)
        {
            const auto times = openOnce (*instance);
            std::printf ("  open %d: editor on screen %.1f ms, WebKit page process running %.1f ms\n",
                         round + 1, times.constructed, times.pageProcess);

            if (round > 0)   // the first open also loads libraries; reported above, left out of the median
            {
                constructed.push_back (times.constructed);
                pageProcess.push_back (times.pageProcess);
            }
        }

        std::printf ("  median of %d warm opens: editor on screen %.1f ms, WebKit page process running %.1f ms\n",
                     (int) constructed.size(), median (constructed), median (pageProcess));

        runMessageLoopFor (1000);
        printIdle ("idle, no editor:", measureIdle (idleSeconds));

        // The host's own share of an open plug-in window: an empty window of the editor's size.
        {
            juce::Component emptyWindow;
            emptyWindow.setSize (1440, 900);
            emptyWindow.addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar | juce::ComponentPeer::windowHasTitleBar);
            emptyWindow.setVisible (true);
            runMessageLoopFor (1000);
            printIdle ("idle, empty host window:", measureIdle (idleSeconds));
        }

        EditorWindow window (*instance);
        runMessageLoopFor (5000);   // let the page load (or fail to) and the helper processes settle
        printIdle ("idle, editor open:", measureIdle (idleSeconds));

        settle();
        window.close();
        runMessageLoopUntil (noHelperRuns, gorveltest::hangGuardMs (10000));
    }
}

int main (int argc, char** argv)
{
    const juce::String formatName (argc > 1 ? argv[1] : "all");
    const auto rounds = argc > 2 ? std::max (2, std::atoi (argv[2])) : 6;
    const auto idleSeconds = argc > 3 ? std::max (1, std::atoi (argv[3])) : 30;

    std::setvbuf (stdout, nullptr, _IOLBF, 0);   // figures stay printed even if the host dies later
    const TestHost host;

    std::printf ("Editor open time over %d opens; idle CPU over %d s (percent of one core)\n", rounds, idleSeconds);

    for (const auto& plugin : builtPlugins())
        if (formatName == "all" || formatName.equalsIgnoreCase (plugin.formatName))
            measure (plugin, rounds, idleSeconds);

    std::fflush (stdout);
    return 0;
}
