// Measurements of the MIDI bridge, not tests: each prints its figures ("[ figures  ]" lines) and
// checks only that the measurement itself worked. Run by hand under xvfb-run:
//
//     xvfb-run -a -s "-screen 0 1920x1080x24" tests/bridge/bridge_measurements
//
// - the cost of JUCE's device enumeration with and without a juce::MidiDeviceListConnection held;
// - the editor's device-list poll on the message thread, both modes, with and without open devices;
// - throughput from a virtual input and from the host-track queue to the page's "midimessage"
//   handler, and where loss begins (a summary line after each sweep; for an input, how much of
//   the loss the system's queue dropped before JUCE read it), with the CPU time per
//   message of this process, the web view's helper and WebKit's processes at 10,000 a second;
// - latency from injection and from processBlock to that handler at 1,000 messages a second,
//   and the drain period seen by the page while the poll runs.
//
// Times on both sides are wall-clock milliseconds: std::chrono::system_clock natively, and
// performance.timeOrigin + performance.now() in the page (its resolution is printed).

#include "BridgeTestSupport.h"
#include "MeasurementSupport.h"
#include "PluginEditor.h"
#include "ProcessStats.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <string>
#include <thread>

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
        /** Runs the message loop as an application does until the flag is set. */
        void dispatchUntil (const std::atomic<bool>& done)
        {
            while (! done)
                juce::detail::dispatchNextMessageOnSystemQueue (false);
        }

        std::ostream& figures()
        {
            return std::cout << "[ figures  ] " << std::fixed << std::setprecision (3);
        }

        void print (const std::string& what, const Summary& s, const char* unit = "ms")
        {
            figures() << std::left << std::setw (58) << what << std::right
                      << " p50 " << std::setw (9) << s.p50 << " p90 " << std::setw (9) << s.p90
                      << " p99 " << std::setw (9) << s.p99 << " max " << std::setw (9) << s.max
                      << " " << unit << "  (n=" << s.count << ")" << std::endl;
        }

        template <typename Function>
        double timeMs (Function&& function)
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            function();
            return juce::Time::getMillisecondCounterHiRes() - start;
        }

        /** Runs the editor's timer callback directly, as its timer does on the message thread. */
        void runEditorTimer (juce::AudioProcessorEditor& editor, int timerId)
        {
            auto* webEditor = dynamic_cast<GORVELTESKAudioProcessorEditor*> (&editor);
            ASSERT_NE (webEditor, nullptr);
            // The editor's juce::MultiTimer base is private; a C-style cast reaches it anyway.
            ((juce::MultiTimer*) webEditor)->timerCallback (timerId);
        }

        /** Notes every firing of a 1-ms timer on the message thread: its gaps show how long the
            message thread was busy or blocked (timers run only when it is free). */
        class MessageThreadProbe  : private juce::Timer
        {
        public:
            MessageThreadProbe()    { startTimer (1); }
            ~MessageThreadProbe() override  { stopTimer(); }

            std::vector<double> gaps() const
            {
                std::vector<double> result;

                for (size_t i = 1; i < firings.size(); ++i)
                    result.push_back (firings[i] - firings[i - 1]);

                return result;
            }

        private:
            void timerCallback() override   { firings.push_back (juce::Time::getMillisecondCounterHiRes()); }

            std::vector<double> firings;

            JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MessageThreadProbe)
        };

        /** The throughput sweep's summary: the lowest offered rate that lost anything, and the
            highest end-to-end rate the page saw at a paced rate (an unpaced burst mostly measures
            how much the system's queue holds). */
        class ThroughputSummary
        {
        public:
            void add (const std::string& offered, int lost, double endToEnd, bool paced = true)
            {
                if (lost > 0 && firstLoss.empty())
                    firstLoss = offered;

                if (paced)
                    best = std::max (best, endToEnd);
            }

            void print (const std::string& road) const
            {
                figures() << road << " summary: "
                          << (firstLoss.empty() ? std::string ("no loss at any offered rate") : "first loss at offered " + firstLoss + "/s")
                          << ", highest end to end " << best << "/s" << std::endl;
            }

        private:
            std::string firstLoss;
            double best = 0;
        };

        /** CPU time used so far (seconds) by this process, by the web view's helper and by
            WebKit's processes under it. Unlike a rate, its difference between two builds holds
            up on a machine that other work keeps busy. */
        struct CpuUse
        {
            double self = 0, helper = 0, webKit = 0;

            static CpuUse now()
            {
                CpuUse use;
                use.self = gorvelhost::processCpuSeconds();

                for (const auto& p : gorvelhost::webViewHelpers())
                    use.helper += p.cpuSeconds;

                for (const auto& p : gorvelhost::webKitProcesses())
                    use.webKit += p.cpuSeconds;

                return use;
            }
        };

        /** The rate whose CPU cost the throughput sweeps print: one that every run so far took
            without loss, so that each build pays for the same messages. */
        constexpr int costedRate = 10000;

        void printCpuPerThousand (const std::string& road, const CpuUse& from, const CpuUse& to, int messages)
        {
            const auto perThousand = [&] (double a, double b) { return (b - a) * 1.0e6 / messages; };
            figures() << road << ", offered " << costedRate << "/s: CPU per 1000 messages: this process "
                      << perThousand (from.self, to.self) << " ms, web view helper "
                      << perThousand (from.helper, to.helper) << " ms, WebKit processes "
                      << perThousand (from.webKit, to.webKit) << " ms" << std::endl;
        }

        class Measure  : public BridgeTest
        {
        protected:
            juce::var page (const juce::String& expression) const
            {
                return pageValue (expression, 60000);
            }

            void waitForCounterReady() const
            {
                ASSERT_TRUE (gorveltest::runMessageLoopUntil ([&] { return (bool) page ("__gvCounter.ready"); }, gorveltest::hangGuardMs (10000)));
                gorveltest::runMessageLoopFor (200);   // the page's open requests have reached the editor
            }

            /** Pumps until the page's count has not moved for quietMs (or timeoutMs passed). */
            int waitForCountToSettle (int expected, int quietMs = 1500, int timeoutMs = gorveltest::hangGuardMs (60000)) const
            {
                int count = -1;
                auto lastChange = juce::Time::getMillisecondCounterHiRes();
                const auto deadline = lastChange + timeoutMs;

                for (;;)
                {
                    const auto now = (int) page ("__gvCounter.count");

                    if (now != count)
                    {
                        count = now;
                        lastChange = juce::Time::getMillisecondCounterHiRes();
                    }

                    const auto t = juce::Time::getMillisecondCounterHiRes();

                    if (count >= expected || t - lastChange > quietMs || t > deadline)
                        return count;

                    gorveltest::runMessageLoopFor (20);
                }
            }

            double pageClockResolutionMs() const
            {
                return (double) page ("(function () { var best = 1e9; for (var i = 0; i < 50; ++i) {"
                                      " var a = performance.now(), b; do { b = performance.now(); } while (b === a);"
                                      " best = Math.min (best, b - a); } return best; })()");
            }

            /** How far the page's wall clock is from ours: the page's reading lies between two of ours. */
            void printClockCheck() const
            {
                const auto before = wallClockMs();
                const auto pageNow = (double) page ("performance.timeOrigin + performance.now()");
                const auto after = wallClockMs();
                figures() << "page clock resolution " << pageClockResolutionMs() << " ms; page clock read "
                          << (pageNow - before) << " ms after ours, with the round trip taking " << (after - before)
                          << " ms" << std::endl;
            }

            /** Arrival minus send time of every recorded message whose key is in sentAt. */
            std::vector<double> latencies (const std::vector<double>& sentAt, size_t skipFirst) const
            {
                const auto keys = page ("__gvCounter.keys");
                const auto arrivals = page ("__gvCounter.arrivals");
                std::vector<double> result;

                if (keys.getArray() == nullptr || arrivals.getArray() == nullptr)
                    return result;

                for (int i = 0; i < keys.size(); ++i)
                {
                    const auto key = (size_t) (int) keys[i];

                    if (key >= skipFirst && key < sentAt.size())
                        result.push_back ((double) arrivals[i] - sentAt[key]);
                }

                return result;
            }

            /** Gaps between arrivals longer than a few ms: the page's view of the drain period.
                Also prints when the long ones (over 40 ms) happened, in seconds from the first arrival. */
            std::vector<double> drainGaps() const
            {
                const auto arrivals = page ("__gvCounter.arrivals");
                std::vector<double> gaps;
                juce::StringArray longOnes;

                for (int i = 1; i < arrivals.size(); ++i)
                {
                    const auto gap = (double) arrivals[i] - (double) arrivals[i - 1];

                    if (gap > 4.0)
                        gaps.push_back (gap);

                    if (gap > 40.0)
                        longOnes.add (juce::String (gap, 0) + " ms at " + juce::String (((double) arrivals[i - 1] - (double) arrivals[0]) / 1000.0, 2) + " s");
                }

                figures() << "gaps over 40 ms: " << longOnes.size() << (longOnes.isEmpty() ? "" : ": ")
                          << longOnes.joinIntoString (", ") << std::endl;
                return gaps;
            }

            /** Calls processBlock from a thread of its own, as a host's audio thread does: one block
                per millisecond with messagesPerBlock note-ons keyed 0, 1, 2…, while this thread pumps
                the message loop. Returns each message's send time by key (when asked to keep them). */
            std::vector<double> runHostTrack (int blocks, int messagesPerBlock, bool keepTimes) const
            {
                std::vector<double> sentAt ((size_t) (keepTimes ? blocks * messagesPerBlock : 0), 0.0);
                std::atomic<bool> done { false };

                std::thread audio ([&]
                {
                    juce::AudioBuffer<float> buffer (2, 48);
                    juce::MidiBuffer midi;
                    auto next = std::chrono::steady_clock::now();
                    int key = 0;

                    for (int b = 0; b < blocks; ++b)
                    {
                        midi.clear();
                        const auto now = wallClockMs();

                        for (int m = 0; m < messagesPerBlock; ++m, ++key)
                        {
                            const uint8_t bytes[] { 0x90, (uint8_t) ((key >> 7) & 0x7f), (uint8_t) (key & 0x7f) };
                            midi.addEvent (bytes, 3, m % 48);

                            if (keepTimes)
                                sentAt[(size_t) key] = now;
                        }

                        processor().processBlock (buffer, midi);
                        next += std::chrono::milliseconds (1);
                        std::this_thread::sleep_until (next);
                    }

                    done = true;
                });

                dispatchUntil (done);
                audio.join();
                return sentAt;
            }

            /** Injects count note-ons keyed 0, 1, 2… at the input, paced at perSecond (0: as fast as
                possible), from a thread of its own while this thread pumps the message loop. */
            std::vector<double> runInjection (int input, int count, int perSecond, bool keepTimes) const
            {
                std::vector<double> sentAt ((size_t) count, 0.0);
                std::atomic<bool> done { false };

                std::thread sender ([&]
                {
                    const auto period = std::chrono::nanoseconds (perSecond > 0 ? 1000000000LL / perSecond : 0);
                    auto next = std::chrono::steady_clock::now();

                    for (int key = 0; key < count; ++key)
                    {
                        if (keepTimes)
                            sentAt[(size_t) key] = wallClockMs();

                        virtualmidi::inject (input, { 0x90, (uint8_t) ((key >> 7) & 0x7f), (uint8_t) (key & 0x7f) });

                        if (perSecond > 0)
                        {
                            next += period;
                            std::this_thread::sleep_until (next);
                        }
                    }

                    done = true;
                });

                dispatchUntil (done);
                sender.join();
                return sentAt;
            }
        };
    }

    //==============================================================================
    TEST_F (Measure, A_DeviceEnumerationWithAndWithoutAConnectionHeld)
    {
        for (int i = 0; i < 8; ++i)
        {
            virtualmidi::addOutputDevice ("Out " + std::to_string (i));
            virtualmidi::addInputDevice ("In " + std::to_string (i));
        }

        const auto measure = [] (int repeats)
        {
            std::vector<double> outputs, inputs;

            for (int i = 0; i < repeats; ++i)
            {
                outputs.push_back (timeMs ([] { juce::MidiOutput::getAvailableDevices(); }));
                inputs.push_back (timeMs ([] { juce::MidiInput::getAvailableDevices(); }));
            }

            return std::make_pair (summarise (outputs), summarise (inputs));
        };

        const auto alone = measure (30);
        print ("no JUCE MIDI object alive: MidiOutput::getAvailableDevices", alone.first);
        print ("no JUCE MIDI object alive: MidiInput::getAvailableDevices", alone.second);

        {
            const auto connection = juce::MidiDeviceListConnection::make ([] {});
            const auto held = measure (50);
            print ("MidiDeviceListConnection held: MidiOutput::getAvailableDevices", held.first);
            print ("MidiDeviceListConnection held: MidiInput::getAvailableDevices", held.second);
        }
    }

    TEST_F (Measure, B_DeviceListPollOnTheMessageThread)
    {
        for (const auto mode : { PluginMode::standalone, PluginMode::plugin })
        {
            virtualmidi::reset();
            std::vector<int> outputs, inputs;

            for (int i = 0; i < 8; ++i)
            {
                outputs.push_back (virtualmidi::addOutputDevice ("Out " + std::to_string (i)));
                inputs.push_back (virtualmidi::addInputDevice ("In " + std::to_string (i)));
            }

            const auto toggled = virtualmidi::addOutputDevice ("Toggled Out");
            openEditor (mode);

            const auto run = [&] (const std::string& what, bool changeEachTime)
            {
                std::vector<double> times;
                bool present = true;

                for (int i = 0; i < 30; ++i)
                {
                    if (changeEachTime)
                    {
                        present ? virtualmidi::removeDevice (toggled) : virtualmidi::restoreDevice (toggled);
                        present = ! present;
                    }

                    times.push_back (timeMs ([&] { runEditorTimer (hosted().getEditor(), GORVELTESKAudioProcessorEditor::portPollTimerId); }));
                    gorveltest::runMessageLoopFor (5);
                }

                if (! present)
                    virtualmidi::restoreDevice (toggled);

                runEditorTimer (hosted().getEditor(), GORVELTESKAudioProcessorEditor::portPollTimerId);
                print (std::string (gorveltest::toString (mode)) + ", " + what, summarise (times));
            };

            run ("9 outputs, 8 inputs, none open, no change", false);
            run ("9 outputs, 8 inputs, none open, a change every poll", true);

            for (size_t i = 0; i < outputs.size(); ++i)
                emitFromPage ("midiSend", "{ port: " + juce::String ((int) i) + ", data: [] }");

            if (mode == PluginMode::standalone)
                for (size_t i = 0; i < inputs.size(); ++i)
                    emitFromPage ("midiOpenInput", "{ port: " + juce::String ((int) i) + " }");

            run ("8 outputs and the inputs open, no change", false);
            run ("8 outputs and the inputs open, a change every poll", true);

            deleteEditor();
        }
    }

    TEST_F (Measure, C_ThroughputFromAVirtualInputToThePage)
    {
        const auto input = virtualmidi::addInputDevice ("In 0");
        openEditor (PluginMode::standalone, "bridge/midi-counter.html");
        waitForCounterReady();

        ThroughputSummary summary;

        for (const auto rate : { 1000, 5000, 10000, 20000, 30000, 40000, 50000, 100000, 0 })
        {
            const auto count = rate > 0 ? std::min (rate * 2, 100000) : 100000;
            page ("__gvCounter.reset(false)");

            const auto systemLostBefore = sequencerEventsLost();
            const auto cpuFrom = CpuUse::now();
            const auto start = wallClockMs();
            runInjection (input, count, rate, false);
            const auto sent = wallClockMs();
            const auto received = waitForCountToSettle (count);
            const auto cpuTo = CpuUse::now();
            const auto last = (double) page ("__gvCounter.lastArrival");

            const auto offered = rate > 0 ? std::to_string (rate) : std::string ("max");
            const auto endToEnd = received / ((last - start) / 1000.0);
            summary.add (offered, count - received, endToEnd, rate > 0);

            figures() << "device input, offered " << std::setw (7) << offered
                      << "/s: sent " << count << " in " << (sent - start) << " ms, page got " << received
                      << ", lost " << (count - received) << " (system queue dropped "
                      << (sequencerEventsLost() - systemLostBefore) << "), end to end "
                      << endToEnd << "/s, last one "
                      << (last - sent) << " ms after the last send" << std::endl;

            if (rate == costedRate)
                printCpuPerThousand ("device input", cpuFrom, cpuTo, count);
        }

        summary.print ("device input");
    }

    TEST_F (Measure, D_ThroughputFromTheHostTrackToThePage)
    {
        openEditor (PluginMode::plugin, "bridge/midi-counter.html");
        waitForCounterReady();

        ThroughputSummary summary;

        for (const auto perBlock : { 1, 5, 10, 20, 30, 40, 50, 100, 200 })
        {
            constexpr int blocks = 2000;   // two seconds of 1-ms blocks
            const auto count = blocks * perBlock;
            page ("__gvCounter.reset(false)");

            const auto cpuFrom = CpuUse::now();
            const auto start = wallClockMs();
            runHostTrack (blocks, perBlock, false);
            const auto sent = wallClockMs();
            const auto received = waitForCountToSettle (count);
            const auto cpuTo = CpuUse::now();
            const auto last = (double) page ("__gvCounter.lastArrival");

            const auto endToEnd = received / ((last - start) / 1000.0);
            summary.add (std::to_string (perBlock * 1000), count - received, endToEnd);

            figures() << "host track, offered " << std::setw (7) << perBlock * 1000 << "/s: sent " << count
                      << " in " << (sent - start) << " ms, page got " << received << ", lost " << (count - received)
                      << ", end to end " << endToEnd << "/s" << std::endl;

            if (perBlock * 1000 == costedRate)
                printCpuPerThousand ("host track", cpuFrom, cpuTo, count);
        }

        summary.print ("host track");
    }

    TEST_F (Measure, E_LatencyFromInjectionToThePageAt1000PerSecond)
    {
        for (int i = 0; i < 8; ++i)
            virtualmidi::addOutputDevice ("Out " + std::to_string (i));

        const auto input = virtualmidi::addInputDevice ("In 0");

        for (int i = 1; i < 8; ++i)
            virtualmidi::addInputDevice ("In " + std::to_string (i));

        openEditor (PluginMode::standalone, "bridge/midi-counter.html");
        waitForCounterReady();
        printClockCheck();

        page ("__gvCounter.reset(true)");
        std::vector<double> probeGaps;
        const auto sentAt = [&]
        {
            const MessageThreadProbe probe;
            auto times = runInjection (input, 10000, 1000, true);   // 10 s: five polls
            probeGaps = probe.gaps();
            return times;
        }();
        waitForCountToSettle ((int) sentAt.size());

        print ("device input -> midimessage handler, 1000/s for 10 s", summarise (latencies (sentAt, 100)));
        print ("message thread: gaps between 1-ms timer firings", summarise (probeGaps));
        print ("gaps between arrivals at the page", summarise (drainGaps()));
    }

    TEST_F (Measure, F_LatencyFromProcessBlockToThePageAndDrainPeriod)
    {
        for (int i = 0; i < 8; ++i)
        {
            virtualmidi::addOutputDevice ("Out " + std::to_string (i));
            virtualmidi::addInputDevice ("In " + std::to_string (i));
        }

        openEditor (PluginMode::plugin, "bridge/midi-counter.html");
        waitForCounterReady();
        printClockCheck();

        page ("__gvCounter.reset(true)");
        std::vector<double> probeGaps;
        const auto sentAt = [&]
        {
            const MessageThreadProbe probe;
            auto times = runHostTrack (10000, 1, true);   // 10 s: five polls
            probeGaps = probe.gaps();
            return times;
        }();
        waitForCountToSettle ((int) sentAt.size());

        print ("processBlock -> midimessage handler, 1000/s for 10 s", summarise (latencies (sentAt, 100)));
        print ("message thread: gaps between 1-ms timer firings", summarise (probeGaps));
        print ("gaps between arrival bursts at the page (drain period)", summarise (drainGaps()));
    }
}
