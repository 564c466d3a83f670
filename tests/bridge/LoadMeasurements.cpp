// Measurements of the bridge under load, not tests: each prints its figures ("[ figures  ]"
// lines) and checks only that the measurement itself worked. Run by hand under xvfb-run:
//
//     xvfb-run -a -s "-screen 0 1920x1080x24" tests/bridge/bridge_load_measurements
//
// - an opened input flooding the page (standalone mode), and the host track flooding the queue
//   (plug-in mode), at 50,000 messages a second for 10 s: the periods that a 16-ms and a 2-s
//   juce::Timer get meanwhile (JUCE calls the editor's drain and poll timers from the same
//   messages, so they wait as long), the poll as the page sees it, gaps between arrivals at the
//   page, this process's memory (and the web view processes') before, at the peak and after,
//   and how much of the flood the page got, in order;
// - processBlock with 100,000 messages in one block and in 10,000 blocks while nothing drains;
// - the page sending to an output that fails every open: time and memory per try.
//
// Page times are wall-clock milliseconds (performance.timeOrigin + performance.now()).

#include "BridgeTestSupport.h"
#include "MeasurementSupport.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <cstdlib>
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

namespace juce::detail
{
    // JUCE's Linux message-queue step; with false it sleeps until an event arrives, as JUCE's own
    // dispatch loop does, so a measurement pays no polling delay of the test's own.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace bridgetest
{
    namespace
    {
        constexpr int perMillisecond = 50;      // 50,000 messages a second
        constexpr int floodMs = 10000;

        double nowMs()
        {
            return juce::Time::getMillisecondCounterHiRes();
        }

        /** Microseconds of one call, with the steady clock's resolution (finer than nowMs's). */
        template <typename Function>
        double microsecondsOf (Function&& function)
        {
            const auto start = std::chrono::steady_clock::now();
            function();
            return std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
        }

        std::ostream& figures()
        {
            return std::cout << "[ figures  ] " << std::fixed << std::setprecision (1);
        }

        void print (const std::string& what, const Summary& s, double period = 0, const char* unit = "ms")
        {
            figures() << std::left << std::setw (62) << what << std::right
                      << " p50 " << std::setw (8) << s.p50 << " p99 " << std::setw (8) << s.p99
                      << " max " << std::setw (8) << s.max << " " << unit << "  (n=" << s.count << ")";

            if (period > 0)
                std::cout << "  max/period " << std::setprecision (2) << s.max / period;

            std::cout << std::endl;
        }

        //==============================================================================
        /** Resident size of a process, bytes; 0 when it is gone. */
        double residentBytes (int pid)
        {
            std::ifstream statm ("/proc/" + std::to_string (pid) + "/statm");
            long pages = 0, resident = 0;
            statm >> pages >> resident;
            return (double) resident * (double) sysconf (_SC_PAGESIZE);
        }

        /** Resident size of every process below this one: the web views' helper processes. */
        double descendantsResidentBytes()
        {
            std::map<int, std::vector<int>> children;

            if (auto* dir = opendir ("/proc"))
            {
                while (auto* entry = readdir (dir))
                {
                    const auto pid = std::atoi (entry->d_name);

                    if (pid <= 0)
                        continue;

                    std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
                    std::string line;
                    std::getline (stat, line);
                    const auto close = line.rfind (')');

                    if (close == std::string::npos)
                        continue;

                    std::istringstream rest (line.substr (close + 2));
                    char state = 0;
                    int parent = 0;
                    rest >> state >> parent;
                    children[parent].push_back (pid);
                }

                closedir (dir);
            }

            double total = 0;
            std::vector<int> pending { (int) getpid() };

            while (! pending.empty())
            {
                const auto pid = pending.back();
                pending.pop_back();

                for (const auto child : children[pid])
                {
                    total += residentBytes (child);
                    pending.push_back (child);
                }
            }

            return total;
        }

        struct Memory
        {
            double resident = 0, heapInUse = 0, webViews = 0;   // bytes
        };

        Memory memoryNow (bool withWebViews = true)
        {
            const auto info = mallinfo2();
            return { residentBytes ((int) getpid()), (double) (info.uordblks + info.hblkhd),
                     withWebViews ? descendantsResidentBytes() : 0.0 };
        }

        void print (const std::string& when, const Memory& m)
        {
            constexpr double mib = 1024.0 * 1024.0;
            figures() << std::left << std::setw (44) << ("memory " + when) << std::right
                      << " resident " << std::setw (7) << m.resident / mib << " MiB, heap in use "
                      << std::setw (7) << m.heapInUse / mib << " MiB, web view processes "
                      << std::setw (7) << m.webViews / mib << " MiB" << std::endl;
        }

        /** Samples this process's memory every 20 ms from a thread of its own; keeps the peaks. */
        class MemoryPeaks
        {
        public:
            MemoryPeaks()
            {
                thread = std::thread ([this]
                {
                    for (int n = 0; running; ++n)
                    {
                        const auto m = memoryNow (n % 10 == 0);
                        {
                            const std::lock_guard<std::mutex> lock (mutex);
                            peak.resident = std::max (peak.resident, m.resident);
                            peak.heapInUse = std::max (peak.heapInUse, m.heapInUse);
                            peak.webViews = std::max (peak.webViews, m.webViews);
                        }
                        std::this_thread::sleep_for (std::chrono::milliseconds (20));
                    }
                });
            }

            ~MemoryPeaks()
            {
                running = false;
                thread.join();
            }

            Memory get() const
            {
                const std::lock_guard<std::mutex> lock (mutex);
                return peak;
            }

        private:
            std::atomic<bool> running { true };
            mutable std::mutex mutex;
            Memory peak;
            std::thread thread;

            JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MemoryPeaks)
        };

        /** Notes every firing of a timer of the given period. JUCE calls every timer that is due
            from one message on the message thread, so the editor's timers of the same period
            wait just as long. */
        class PeriodProbe  : private juce::Timer
        {
        public:
            explicit PeriodProbe (int periodMs)     { startTimer (periodMs); }
            ~PeriodProbe() override                 { stopTimer(); }

            /** Periods that ended between the two times (juce::Time::getMillisecondCounterHiRes). */
            std::vector<double> periodsEndingBetween (double from, double to) const
            {
                std::vector<double> result;

                for (size_t i = 1; i < firings.size(); ++i)
                    if (firings[i] >= from && firings[i] <= to)
                        result.push_back (firings[i] - firings[i - 1]);

                return result;
            }

        private:
            void timerCallback() override   { firings.push_back (nowMs()); }

            std::vector<double> firings;

            JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PeriodProbe)
        };

        /** Replaces an output device by a new one every 500 ms, so that every poll finds a change
            and tells the page: the page's "midiPortsChanged" arrivals show when the polls ran. */
        class OutputChurn
        {
        public:
            OutputChurn()
            {
                thread = std::thread ([this]
                {
                    int previous = -1;

                    // The virtual system gives each device a client of its own, about a hundred in all.
                    for (int n = 0; running && n < 80; ++n)
                    {
                        const auto next = virtualmidi::addOutputDevice ("Churn " + std::to_string (n));

                        if (previous >= 0)
                            virtualmidi::removeDevice (previous);

                        previous = next;

                        for (int i = 0; running && i < 50; ++i)
                            std::this_thread::sleep_for (std::chrono::milliseconds (10));
                    }
                });
            }

            ~OutputChurn()
            {
                running = false;
                thread.join();
            }

        private:
            std::atomic<bool> running { true };
            std::thread thread;

            JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OutputChurn)
        };

        class LoadMeasure  : public BridgeTest
        {
        protected:
            void openCounterPage (PluginMode mode)
            {
                openEditor (mode, "bridge/midi-counter.html");
                ASSERT_TRUE (gorveltest::runMessageLoopUntil ([&] { return (bool) pageValue ("__gvCounter.ready"); }, gorveltest::hangGuardMs (10000)));
                gorveltest::runMessageLoopFor (200);   // the page's open requests have reached the editor
                startPageKeyCheck (0);
            }

            /** Pumps until the page's count has not moved for a second; returns the last check and
                the time (nowMs) when the count last moved. */
            std::pair<PageKeyCheck, double> waitForPageToSettle() const
            {
                PageKeyCheck check;
                auto lastChange = nowMs();
                const auto deadline = lastChange + gorveltest::hangGuardMs (120000);

                for (int count = -1;;)
                {
                    check = pageKeyCheck (gorveltest::hangGuardMs (120000));

                    if (check.count != count)
                    {
                        count = check.count;
                        lastChange = nowMs();
                    }

                    if (nowMs() - lastChange > 1000 || nowMs() > deadline)
                        return { check, lastChange };

                    gorveltest::runMessageLoopFor (50);
                }
            }

            /** Runs tick once a millisecond for floodMs on a thread of its own, with the message
                thread dispatching as an application's does, and prints what the flood did. */
            void measureFlood (const std::function<void (int)>& tick)
            {
                gorveltest::runMessageLoopFor (1000);
                double load[3] {};
                getloadavg (load, 3);
                figures() << std::setprecision (2) << "load average " << load[0] << " " << load[1] << " " << load[2]
                          << " on " << juce::SystemStats::getNumCpus() << " CPUs" << std::endl;
                const auto before = memoryNow();
                std::optional<MemoryPeaks> peaks (std::in_place);
                std::optional<OutputChurn> churn (std::in_place);
                const PeriodProbe drainLike (16), pollLike (2000);

                const auto wallStart = wallClockMs();
                MillisecondTicker flood (tick, floodMs);

                // JUCE's Linux queue runs every message that is waiting before it returns, so this
                // loop may notice the flood's end only when the backlog has been worked off.
                while (! flood.finished())
                    juce::detail::dispatchNextMessageOnSystemQueue (false);

                const auto noticed = nowMs();
                const auto atNoticing = memoryNow();
                const auto start = flood.startedAt(), floodEnd = flood.finishedAt();
                const auto sent = flood.ticksDone() * perMillisecond;

                const auto [check, settled] = waitForPageToSettle();
                churn.reset();
                const auto peak = peaks->get();
                peaks.reset();
                const auto afterSettling = memoryNow();

                gorveltest::runMessageLoopFor (5000);
                const auto fiveSecondsLater = memoryNow();
                gorveltest::runMessageLoopFor (25000);
                const auto thirtySecondsLater = memoryNow();
                malloc_trim (0);
                const auto trimmed = memoryNow();

                figures() << "offered " << sent << " in " << floodEnd - start << " ms (" << sent / ((floodEnd - start) / 1000.0)
                          << "/s); the page got " << check.count << " (" << std::setprecision (2) << 100.0 * check.count / sent
                          << " %), out of order " << check.outOfOrder << ", malformed " << check.malformed
                          << ", other port " << check.otherPort << "; its last arrival " << std::setprecision (0)
                          << settled - floodEnd << " ms after the flood ended; the message thread was free again "
                          << noticed - floodEnd << " ms after it" << std::endl;

                print ("16-ms timer: periods during the flood", summarise (drainLike.periodsEndingBetween (start, floodEnd)), 16);
                print ("16-ms timer: periods from its end until the page caught up", summarise (drainLike.periodsEndingBetween (floodEnd, settled)), 16);
                print ("2-s timer: periods during the flood and catching up", summarise (pollLike.periodsEndingBetween (start, settled)), 2000);

                std::vector<double> pollArrivals;

                for (size_t i = 1; i < check.portsChangedAt.size(); ++i)
                    if (check.portsChangedAt[i - 1] >= wallStart)
                        pollArrivals.push_back (check.portsChangedAt[i] - check.portsChangedAt[i - 1]);

                print ("page: between \"midiPortsChanged\" (a change every poll)", summarise (pollArrivals), 2000);
                print ("page: gaps over 4 ms between arrivals", summarise (check.longGaps));

                print ("before the flood", before);
                print ("when the message thread was free again", atNoticing);
                print ("peak (sampled every 20 ms; web views 200 ms)", peak);
                print ("when the page caught up", afterSettling);
                print ("5 s later", fiveSecondsLater);
                print ("30 s later", thirtySecondsLater);
                print ("30 s later, after malloc_trim", trimmed);
            }
        };
    }

    //==============================================================================
    TEST_F (LoadMeasure, A_InputFloodInStandaloneMode)
    {
        const auto input = virtualmidi::addInputDevice ("Flood In");
        openCounterPage (PluginMode::standalone);
        ASSERT_EQ (virtualmidi::connectionCount (input), 1) << "the page did not open the input";

        figures() << "an opened input, " << perMillisecond * 1000 << "/s for " << floodMs / 1000 << " s, standalone mode" << std::endl;

        // Each millisecond's messages reach the device as one burst of bytes, as from a port's driver.
        measureFlood ([input] (int tick)
        {
            Bytes burst;

            for (const auto& message : keyedMessages (tick * perMillisecond, perMillisecond))
                burst.insert (burst.end(), message.begin(), message.end());

            virtualmidi::inject (input, burst);
        });
    }

    TEST_F (LoadMeasure, B_HostTrackFloodInPluginMode)
    {
        openCounterPage (PluginMode::plugin);

        figures() << "the host track, " << perMillisecond * 1000 << "/s in 1-ms blocks for " << floodMs / 1000
                  << " s, plug-in mode" << std::endl;

        measureFlood ([this, audio = juce::AudioBuffer<float> (2, 48)] (int tick) mutable
        {
            auto midi = hostBlock (keyedMessages (tick * perMillisecond, perMillisecond), 48);
            processor().processBlock (audio, midi);
        });
    }

    TEST_F (LoadMeasure, C_ProcessBlockWhileNothingDrainsTheQueue)
    {
        openEditor (PluginMode::plugin);
        deleteEditor();

        juce::AudioBuffer<float> audio (2, 512);
        std::vector<double> oneBlock, manyBlocks;

        for (int run = 0; run < 5; ++run)
        {
            auto big = hostBlock (keyedMessages (0, 100000));
            oneBlock.push_back (microsecondsOf ([&] { processor().processBlock (audio, big); }));

            std::vector<juce::MidiBuffer> blocks;

            for (int b = 0; b < 10000; ++b)
                blocks.push_back (hostBlock (keyedMessages (b * 10, 10)));

            for (auto& block : blocks)
                manyBlocks.push_back (microsecondsOf ([&] { processor().processBlock (audio, block); }));
        }

        print ("processBlock, 100,000 messages in one block, queue full", summarise (oneBlock), 0, "us");
        print ("processBlock, 10 messages a block, queue full", summarise (manyBlocks), 0, "us");
    }

    TEST_F (LoadMeasure, D_PageSendsToAnOutputThatFailsEveryOpen)
    {
        constexpr int sends = 5000;

        for (const auto failing : { false, true })
        {
            virtualmidi::reset();
            const auto output = virtualmidi::addOutputDevice ("Out");
            virtualmidi::setFailOpen ("Out", failing);
            openEditor (PluginMode::standalone);
            startPageKeyCheck (0);
            gorveltest::runMessageLoopFor (500);

            const auto before = memoryNow (false);
            const auto start = nowMs();
            ASSERT_TRUE ((bool) pageValue ("(function () { for (var key = 0; key < " + juce::String (sends) + "; ++key)"
                                           " window.__JUCE__.backend.emitEvent ('midiSend', { port: 0, data: __gvKeyed (key) });"
                                           " return true; })()", 120000));
            const auto elapsed = nowMs() - start;
            const auto received = virtualmidi::takeMessagesAt (output).size();   // the device's record is not the editor's memory
            const auto after = memoryNow (false);

            figures() << (failing ? "output failing every open: " : "healthy output:            ") << sends << " page sends in "
                      << elapsed << " ms (" << std::setprecision (3) << elapsed * 1000.0 / sends << " us each), "
                      << received << " arrived; heap in use grew " << std::setprecision (0)
                      << (after.heapInUse - before.heapInUse) / sends << " bytes a send" << std::endl;
        }
    }
}
