// The plug-in's editor in a host window: it opens and closes again and again without leaving
// anything behind, it comes back at the size the host last gave it, removing the plug-in after
// its editor was shown leaves the host running, and so does a web view helper that dies.

#include "HangGuard.h"
#include "HostSupport.h"
#include "ProcessStats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include "MachineSpeed.h"

namespace gorvelhost
{
    namespace
    {
        class PluginEditor : public ::testing::TestWithParam<BuiltPlugin> {};

        // Under AddressSanitizer, LeakSanitizer checks for leaks when the process ends, and freed
        // memory waits in ASan's quarantine, so the resident size says nothing about leaks there.
       #if defined (__SANITIZE_ADDRESS__)
        constexpr bool residentSizeShowsLeaks = false;
       #elif defined (__has_feature)
        constexpr bool residentSizeShowsLeaks = ! __has_feature (address_sanitizer);
       #else
        constexpr bool residentSizeShowsLeaks = true;
       #endif

        // Processes below the host that still run: a child that has exited but whose parent has
        // not yet waited for it (a zombie) is counted apart. The web view reaps its helper, and
        // JUCE's window code the gsettings it asks for the desktop's scale: none is left behind.
        std::vector<ChildProcess> runningDescendants()
        {
            auto processes = descendantProcesses();
            processes.erase (std::remove_if (processes.begin(), processes.end(),
                                             [] (const ChildProcess& p) { return p.isZombie(); }),
                             processes.end());
            return processes;
        }

        size_t zombieCount()
        {
            const auto processes = descendantProcesses();
            return (size_t) std::count_if (processes.begin(), processes.end(),
                                           [] (const ChildProcess& p) { return p.isZombie(); });
        }

        bool webViewHelperRuns()      { return ! runningDescendants().empty(); }
        bool everyHelperHasExited()   { return runningDescendants().empty(); }
        bool webViewRendererRuns()    { return ! webKitProcesses ("WebKitWebProces").empty(); }

        std::string describeDescendants()
        {
            std::string text;
            for (const auto& child : descendantProcesses())
                text += " " + std::to_string (child.pid) + ":" + child.name + "(" + child.state + ")";
            return text;
        }

        /** CPU seconds that the host uses while its message loop idles for the time. */
        double cpuSecondsWhileIdleFor (int milliseconds)
        {
            const auto before = processCpuSeconds();
            runIdleMessageLoopFor (milliseconds);
            return processCpuSeconds() - before;
        }

        juce::Point<int> sizeOf (const juce::Component& component)
        {
            return { component.getWidth(), component.getHeight() };
        }

        /** Opens and closes the plug-in's editor the given number of times in one instance: the host
            keeps no descriptor, thread, process or memory of them, and the plug-in plays on. */
        void opensAndClosesItsEditorWithoutLeavingAnythingBehind (const BuiltPlugin& plugin, int rounds)
        {
            const auto instance = instantiate (plugin);
            ASSERT_NE (instance, nullptr);

            // One round first: it loads what stays loaded (libraries, the X connections).
            {
                EditorWindow window (*instance);
                ASSERT_NE (window.getEditor(), nullptr);
                ASSERT_TRUE (runMessageLoopUntil (webViewHelperRuns, gorveltest::hangGuardMs (10000)));
                runMessageLoopFor (300);
            }
            ASSERT_TRUE (runMessageLoopUntil (everyHelperHasExited, gorveltest::hangGuardMs (10000))) << describeDescendants();
            runMessageLoopFor (500);

            const auto fdsBefore = openFileDescriptors();
            const auto threadsBefore = threadCount();
            const auto memoryBefore = residentKilobytes();

            for (int round = 0; round < rounds; ++round)
            {
                EditorWindow window (*instance);
                ASSERT_NE (window.getEditor(), nullptr) << "round " << round;
                EXPECT_TRUE (window.getWindow().isShowing()) << "round " << round;

                // The web view started its helper process: the editor really came up.
                ASSERT_TRUE (runMessageLoopUntil (webViewHelperRuns, gorveltest::hangGuardMs (10000))) << "round " << round;
                runMessageLoopFor (100);
            }

            EXPECT_TRUE (runMessageLoopUntil (everyHelperHasExited, gorveltest::hangGuardMs (10000))) << "left running:" << describeDescendants();
            runMessageLoopFor (500);

            EXPECT_LE (threadCount(), threadsBefore);
            EXPECT_EQ (zombieCount(), 0u) << describeDescendants();
            if (residentSizeShowsLeaks)
                EXPECT_LT (residentKilobytes() - memoryBefore, 40 * 1024) << "kB of memory kept after " << rounds << " rounds";

            std::vector<std::string> leftOpen;
            for (const auto& [fd, target] : openFileDescriptors())
                if (fdsBefore.count (fd) == 0)
                    leftOpen.push_back (target);

            for (const auto& target : leftOpen)
                ADD_FAILURE() << "left open after " << rounds << " editors: " << target;

            // The plug-in still works after all that.
            juce::AudioBuffer<float> audio;
            auto midi = toMidiBuffer ({ { { 0x90, 60, 100 }, 0 } });
            runBlock (*instance, audio, midi, 512);
            EXPECT_EQ (eventsOf (midi), (std::vector<TimedMidi> { { { 0x90, 60, 100 }, 0 } }));
        }

        TEST_P (PluginEditor, OpensAndClosesTwentyTimesWithoutLeavingDescriptorsThreadsProcessesOrMemory)
        {
            opensAndClosesItsEditorWithoutLeavingAnythingBehind (GetParam(), 20);
        }

        // A long session in one host: the descriptor table (1,024 by default) would run out after
        // about 250 editors that each left four behind. The web view is the same code in both
        // formats, so one of them takes the long run. A sanitizer build's helper takes seconds to
        // exit: fewer rounds there.
        TEST (PluginEditorSession, ThreeHundredEditorsInOneInstanceLeaveTheHostsDescriptorsAsTheyWere)
        {
            const auto& plugins = builtPlugins();
            const auto vst3 = std::find_if (plugins.begin(), plugins.end(),
                                            [] (const BuiltPlugin& p) { return std::string (p.formatName) == "VST3"; });
            ASSERT_NE (vst3, plugins.end());

            opensAndClosesItsEditorWithoutLeavingAnythingBehind (*vst3, gorveltest::releaseOrSanitizerFigure (300, 30));
        }

        TEST_P (PluginEditor, ComesBackAtTheSizeTheHostGaveIt)
        {
            const auto& plugin = GetParam();
            const auto instance = instantiate (plugin);
            ASSERT_NE (instance, nullptr);

            {
                EditorWindow window (*instance);
                ASSERT_NE (window.getEditor(), nullptr);
                EXPECT_EQ (sizeOf (*window.getEditor()), juce::Point<int> (1440, 900));

                // The host window follows the editor.
                window.getEditor()->setSize (1000, 700);
                EXPECT_TRUE (runMessageLoopUntil ([&] { return sizeOf (window.getWindow()) == juce::Point<int> (1000, 700); },
                                                  gorveltest::hangGuardMs (5000)))
                    << sizeOf (window.getWindow()).toString();
            }

            const auto saved = savedPluginState (plugin, *instance);
            EXPECT_EQ ((int) saved["editorW"], 1000);
            EXPECT_EQ ((int) saved["editorH"], 700);

            {
                EditorWindow window (*instance);
                ASSERT_NE (window.getEditor(), nullptr);
                EXPECT_EQ (sizeOf (*window.getEditor()), juce::Point<int> (1000, 700));

                // Past the editor's delayed re-apply of the saved size, it stays.
                runMessageLoopFor (600);
                EXPECT_EQ (sizeOf (*window.getEditor()), juce::Point<int> (1000, 700));
            }

            // A new instance restored from the host's state opens its editor at that size too.
            juce::MemoryBlock hostState;
            instance->getStateInformation (hostState);

            const auto restored = instantiate (plugin);
            ASSERT_NE (restored, nullptr);
            restored->setStateInformation (hostState.getData(), (int) hostState.getSize());

            EditorWindow window (*restored);
            ASSERT_NE (window.getEditor(), nullptr);
            EXPECT_EQ (sizeOf (*window.getEditor()), juce::Point<int> (1000, 700));
        }

        TEST_P (PluginEditor, LeavesTheHostRunningAfterTheLastInstanceIsRemovedAndAddedAgain)
        {
            // A user shows the editor, removes the plug-in, goes on working, then adds it again:
            // each time, a new instance plays a block and shows its editor.
            for (int round = 0; round < 4; ++round)
            {
                SCOPED_TRACE (testing::Message() << "round " << round);
                auto instance = instantiate (GetParam());
                ASSERT_NE (instance, nullptr);

                juce::AudioBuffer<float> audio;
                auto midi = toMidiBuffer ({ { { 0x90, 60, 100 }, 7 } });
                runBlock (*instance, audio, midi, 256);
                EXPECT_EQ (eventsOf (midi), (std::vector<TimedMidi> { { { 0x90, 60, 100 }, 7 } }));
                EXPECT_EQ (audio.getMagnitude (0, audio.getNumSamples()), 0.0f) << "the block came out silent";

                EditorWindow window (*instance);
                ASSERT_NE (window.getEditor(), nullptr);
                ASSERT_TRUE (runMessageLoopUntil (webViewHelperRuns, gorveltest::hangGuardMs (10000)));

                if (round == 3)
                    break;

                runMessageLoopFor (1000);
                window.close();
                instance.reset();

                // The host idles on after the removal, while whatever the web view left behind
                // winds down; the next round finds the host alive.
                EXPECT_TRUE (runMessageLoopUntil (everyHelperHasExited, gorveltest::hangGuardMs (10000))) << "left running:" << describeDescendants();
                runMessageLoopFor (3000);
            }
        }

        TEST_P (PluginEditor, AHelperThatDiesLeavesTheHostIdleTheEditorClosesAtOnceAndTheNextEditorStartsItsOwn)
        {
            const auto instance = instantiate (GetParam());
            ASSERT_NE (instance, nullptr);

            auto window = std::make_unique<EditorWindow> (*instance);
            ASSERT_NE (window->getEditor(), nullptr);
            ASSERT_TRUE (runMessageLoopUntil (webViewRendererRuns, gorveltest::hangGuardMs (20000)));

            const auto helpers = webViewHelpers();
            ASSERT_EQ (helpers.size(), 1u);
            const auto webKits = webKitProcesses();
            const auto healthyCpuSeconds = cpuSecondsWhileIdleFor (2000);

            // WebKit's processes end with the helper; the pipe from the helper ends with the last.
            ::kill (helpers.front().pid, SIGKILL);
            ASSERT_TRUE (runMessageLoopUntil ([&] { return allHaveEnded (webKits); }, gorveltest::hangGuardMs (10000)));

            // The host plays on: the track's MIDI reaches the editor, which passes it on to the
            // page that is gone. The host goes on, and nothing spins.
            const auto cpuBefore = processCpuSeconds();

            for (int block = 0; block < 20; ++block)
            {
                juce::AudioBuffer<float> audio;
                auto midi = toMidiBuffer ({ { { 0x90, (uint8_t) (60 + block), 100 }, 0 } });
                runBlock (*instance, audio, midi, 512);
                runIdleMessageLoopFor (100);
            }

            const auto cpuSeconds = processCpuSeconds() - cpuBefore;
            EXPECT_LT (cpuSeconds, healthyCpuSeconds + 0.2) << "CPU seconds used in 2 s with the helper dead";

            const auto closeStart = juce::Time::getMillisecondCounterHiRes();
            {
                const HangGuard guard ("closing the editor whose helper died", gorveltest::hangGuardMs (20000));
                window.reset();
            }
            const auto closeSeconds = (juce::Time::getMillisecondCounterHiRes() - closeStart) / 1000.0;
            EXPECT_LT (closeSeconds, 1.0);

            std::cout << "[ figures  ] " << GetParam().formatName << ": " << juce::roundToInt (cpuSeconds * 100)
                      << " CPU ticks in 2 s with the helper dead (healthy: " << juce::roundToInt (healthyCpuSeconds * 100)
                      << "); editor closed in " << closeSeconds << " s" << std::endl;

            // Opened again, the editor has a helper of its own that shows a page.
            EditorWindow reopened (*instance);
            ASSERT_NE (reopened.getEditor(), nullptr);
            EXPECT_TRUE (runMessageLoopUntil (webViewRendererRuns, gorveltest::hangGuardMs (20000)));
            EXPECT_EQ (webViewHelpers().size(), 1u);
        }

        INSTANTIATE_TEST_SUITE_P (Formats, PluginEditor, ::testing::ValuesIn (builtPlugins()),
                                  [] (const auto& info) { return std::string (info.param.formatName); });
    }
}
