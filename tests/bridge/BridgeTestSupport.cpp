/*
 * Support code for tests that pair a plugin editor's web page with virtual MIDI devices. One
 * loopback HTTP server, created per suite, serves the fixture pages. Each BridgeTest builds a
 * processor, hosts its editor and talks to the page through pageValue, which runs a script once
 * and polls for its tagged result; the other page helpers read the fixture's recorded events
 * through it. Test MIDI uses "keyed" three-byte messages that carry a sequence number, so order
 * and loss can be checked in C++ with keyOf and in the page with startPageKeyCheck. Other helpers
 * pace work at one tick per millisecond, fence the MIDI input thread and total the ALSA
 * sequencer's lost events.
 */
#include "BridgeTestSupport.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>

namespace bridgetest
{
    namespace
    {
        // The server lives in a function-local static so every fixture instance in the suite
        // reaches the same one; it is empty until SetUpTestSuite and after TearDownTestSuite.
        std::unique_ptr<gorveltest::LoopbackHttpServer>& sharedServer()
        {
            static std::unique_ptr<gorveltest::LoopbackHttpServer> instance;
            return instance;
        }

        // Used by the PrintTo overloads so that failed expectations show each byte as a decimal
        // number.
        void printBytes (const Bytes& bytes, std::ostream* os)
        {
            *os << "[";

            for (size_t i = 0; i < bytes.size(); ++i)
                *os << (i > 0 ? "," : "") << (int) bytes[i];

            *os << "]";
        }

        void printNames (const std::vector<std::string>& names, std::ostream* os)
        {
            *os << "[";

            for (size_t i = 0; i < names.size(); ++i)
                *os << (i > 0 ? ", " : "") << '"' << names[i] << '"';

            *os << "]";
        }
    }

    // gtest finds these PrintTo overloads by argument type and uses them when a comparison of
    // PageMidi or PortLists values fails.
    void PrintTo (const PageMidi& midi, std::ostream* os)
    {
        *os << "{port " << midi.port << ", data ";
        printBytes (midi.data, os);
        *os << "}";
    }

    void PrintTo (const PortLists& lists, std::ostream* os)
    {
        *os << "{outputs ";
        printNames (lists.outputs, os);
        *os << ", inputs ";
        printNames (lists.inputs, os);
        *os << "}";
    }

    namespace
    {
        // Index into this table is the two low bits of a key, so keyOf turns a status kind back
        // into those bits by its position.
        constexpr uint8_t keyedKinds[] { 0x80, 0x90, 0xa0, 0xe0 };
    }

    // Packs a key into a message: bits 0-1 pick the kind, bits 2-5 the channel, bits 6-12 the
    // first data byte and bits 13-19 the second. For example, key 70 gives kind 0xa0, channel 1,
    // first byte 1 and second byte 0, so {0xa1, 1, 0}. Keys are distinct only below 2^20; higher
    // bits are dropped.
    Bytes keyedMessage (int key)
    {
        return { (uint8_t) (keyedKinds[key & 3] | ((key >> 2) & 0x0f)), (uint8_t) ((key >> 6) & 0x7f), (uint8_t) ((key >> 13) & 0x7f) };
    }

    // Inverse of keyedMessage: {0xa1, 1, 0} gives index 2, channel 1 shifted to 4, and 1 << 6 =
    // 64, which makes 70. Wrong length, a data byte of 0x80 or above, or a kind missing from the
    // table gives -1.
    int keyOf (const Bytes& message)
    {
        if (message.size() != 3 || message[1] > 0x7f || message[2] > 0x7f)
            return -1;

        const auto kind = std::find (std::begin (keyedKinds), std::end (keyedKinds), (uint8_t) (message[0] & 0xf0));

        if (kind == std::end (keyedKinds))
            return -1;

        return (int) (kind - std::begin (keyedKinds)) | ((message[0] & 0x0f) << 2) | (message[1] << 6) | (message[2] << 13);
    }

    std::vector<Bytes> keyedMessages (int firstKey, int count)
    {
        std::vector<Bytes> messages;

        // Keys run firstKey, firstKey + 1, and so on; a count of zero or less gives an empty list.
        for (int key = firstKey; key < firstKey + count; ++key)
            messages.push_back (keyedMessage (key));

        return messages;
    }

    juce::MidiBuffer hostBlock (const std::vector<Bytes>& messages, int samples)
    {
        // addEvent looks for its place from the buffer's start, so 100,000 events added one by
        // one take seconds. Pieces of up to 1,000 are made that way and their raw data (events
        // back to back in time order) joined; the count read back checks the join.
        constexpr size_t piece = 1000;
        const auto count = messages.size();
        juce::MidiBuffer midi;

        // Timestamps are i * samples / count, computed in 64 bits so a large i * samples cannot
        // overflow. With 4 messages and 512 samples they are 0, 128, 256 and 384; they never
        // decrease, so appending piece after piece keeps time order.
        for (size_t start = 0; start < count; start += piece)
        {
            juce::MidiBuffer part;

            for (auto i = start; i < std::min (count, start + piece); ++i)
                part.addEvent (messages[i].data(), (int) messages[i].size(), (int) ((int64_t) i * samples / (int64_t) count));

            midi.data.addArray (part.data);
        }

        EXPECT_EQ (midi.getNumEvents(), (int) count) << "the joined pieces are not one buffer";
        return midi;
    }

    MillisecondTicker::MillisecondTicker (std::function<void (int)> tick, int ticks)
    {
        // The thread starts here and captures this, which is why the destructor stops and joins it
        // before the members go.
        thread = std::thread ([this, tick = std::move (tick), ticks]
        {
            // Each deadline is the previous one plus 1 ms rather than now plus 1 ms, so lateness
            // does not build up: after a slow tick the following deadlines have already passed and
            // the loop runs without sleeping until it catches up.
            auto next = std::chrono::steady_clock::now();
            started = juce::Time::getMillisecondCounterHiRes();

            // A negative tick count runs until stop clears running; count, ended and done are
            // written by this thread.
            for (int n = 0; running && (ticks < 0 || n < ticks); ++n)
            {
                tick (n);
                ++count;
                next += std::chrono::milliseconds (1);
                std::this_thread::sleep_until (next);
            }

            ended = juce::Time::getMillisecondCounterHiRes();
            done = true;
        });
    }

    MillisecondTicker::~MillisecondTicker()
    {
        stop();
    }

    // Clearing running only ends the loop after the current tick and sleep, so join can wait up to
    // a tick plus 1 ms.
    void MillisecondTicker::stop()
    {
        running = false;

        if (thread.joinable())
            thread.join();
    }

    // The fence opens a JUCE input on its own virtual device, with itself as the callback; if
    // opening fails, input stays null and pass always returns false.
    MidiThreadFence::MidiThreadFence()
        : device (virtualmidi::addInputDevice (deviceName))
    {
        input = juce::MidiInput::openDevice (virtualmidi::identifierOf (device), this);

        if (input != nullptr)
            input->start();
    }

    MidiThreadFence::~MidiThreadFence()
    {
        if (input != nullptr)
            input->stop();
    }

    // Injects a numbered marker and waits for the input callback to report that exact number. A
    // marker not seen within one second is sent again with a new number, until the deadline
    // passes.
    bool MidiThreadFence::pass (int timeoutMs)
    {
        if (input == nullptr)
            return false;

        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            // Each marker carries its number, so a late one is never taken for a later one.
            const auto marker = ++markersInjected & 0x3fff;
            // Control change on channel 16, with the 14-bit marker split into two 7-bit data
            // bytes: marker 300 is sent as {0xbf, 44, 2}. Numbers wrap after 16383 injections.
            virtualmidi::inject (device, { 0xbf, (uint8_t) (marker & 0x7f), (uint8_t) (marker >> 7) });

            const auto retryAt = juce::jmin (deadline, juce::Time::getMillisecondCounterHiRes() + 1000);

            // Any delivered message wakes the wait, so the loop checks again and waits only for
            // what is left before retryAt, never less than 1 ms.
            for (double now; (now = juce::Time::getMillisecondCounterHiRes()) < retryAt;)
            {
                if (lastDelivered == marker)
                    return true;

                delivered.wait (juce::jmax (1, (int) (retryAt - now)));
            }

            // A marker may land between the last wait and the end of retryAt, so it is checked
            // once more before a new one is sent.
            if (lastDelivered == marker)
                return true;
        }

        return false;
    }

    // Runs on the MIDI input thread. The data bytes are rebuilt into a marker number, so {0xbf,
    // 44, 2} gives 44 | 2 << 7 = 300; messages of any other size are counted but leave
    // lastDelivered as it was.
    void MidiThreadFence::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
    {
        if (message.getRawDataSize() == 3)
            lastDelivered = message.getRawData()[1] | (message.getRawData()[2] << 7);

        ++markersDelivered;
        delivered.signal();
    }

    // Sums the event_lost counter of every sequencer client. A client id of -1 makes the first
    // query return the first client, and the loop ends when no client follows. If the sequencer
    // cannot be opened, the test gets a failure and the result is 0.
    int sequencerEventsLost()
    {
        snd_seq_t* seq = nullptr;

        if (snd_seq_open (&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0)
        {
            ADD_FAILURE() << "no sequencer to ask";
            return 0;
        }

        snd_seq_client_info_t* info = nullptr;
        // The client info lives on the stack, so nothing needs freeing before return.
        snd_seq_client_info_alloca (&info);
        snd_seq_client_info_set_client (info, -1);

        int lost = 0;

        while (snd_seq_query_next_client (seq, info) >= 0)
            lost += snd_seq_client_info_get_event_lost (info);

        snd_seq_close (seq);
        return lost;
    }

    // A value that is not an array gives no bytes; each element goes through int to uint8_t, so
    // values above 255 keep only their low byte.
    Bytes bytesOf (const juce::var& data)
    {
        Bytes bytes;

        if (const auto* array = data.getArray())
            for (const auto& value : *array)
                bytes.push_back ((uint8_t) (int) value);

        return bytes;
    }

    // Each list must be an array whose entries have an id equal to their position; a non-array
    // records a failure and gives an empty list.
    PortLists portListsOf (const juce::var& payload)
    {
        const auto namesOf = [] (const juce::var& entries)
        {
            std::vector<std::string> names;

            if (const auto* array = entries.getArray())
            {
                for (const auto& entry : *array)
                {
                    EXPECT_EQ ((int) entry["id"], (int) names.size()) << "a port id is its index in the list";
                    names.push_back (entry["name"].toString().toStdString());
                }
            }
            else
            {
                ADD_FAILURE() << "not an array: " << juce::JSON::toString (entries, true);
            }

            return names;
        };

        return { namesOf (payload["outputs"]), namesOf (payload["inputs"]) };
    }

    // Checks that received is a tail of backlog, then one or more probes, then later, all on port
    // 0, and returns how many backlog messages came through. With backlog {a,b,c,d}, later {x} and
    // received {c,d,p,p,x}, the walk back from x passes both probes, stops at d, and the result is
    // 2, compared against {c,d}.
    size_t expectBacklogTailThenProbesThenLater (const std::vector<PageMidi>& received, const std::vector<Bytes>& backlog,
                                                 const Bytes& probe, const std::vector<Bytes>& later)
    {
        const auto onPortZero = [] (auto first, auto last)
        {
            std::vector<PageMidi> result;

            for (auto m = first; m != last; ++m)
                result.push_back ({ 0, *m });

            return result;
        };

        // There must be room for later plus at least one probe; otherwise the checks below would
        // index before the start, so the function reports 0 and stops.
        if (received.size() < later.size() + 1)
        {
            ADD_FAILURE() << "the page got " << received.size() << " messages, fewer than the later ones and a probe";
            return 0;
        }

        const auto laterStart = received.end() - (std::ptrdiff_t) later.size();
        EXPECT_EQ (std::vector<PageMidi> (laterStart, received.end()), onPortZero (later.begin(), later.end()))
            << "every later message arrives, in order, after the probe";

        auto probesStart = laterStart;

        // Several probes can precede the later messages because pushUntilThePageGets sends its
        // probe again until the page shows it.
        while (probesStart != received.begin() && *(probesStart - 1) == PageMidi { 0, probe })
            --probesStart;

        EXPECT_NE (probesStart, laterStart) << "the probe arrived";

        const auto fromBacklog = (size_t) (probesStart - received.begin());

        // A tail longer than the backlog cannot be taken from the backlog's end, so the count is
        // returned without comparing contents.
        if (fromBacklog > backlog.size())
        {
            ADD_FAILURE() << "the page got " << fromBacklog << " messages before the probe, more than the backlog held";
            return fromBacklog;
        }

        EXPECT_EQ (std::vector<PageMidi> (received.begin(), probesStart),
                   onPortZero (backlog.end() - (std::ptrdiff_t) fromBacklog, backlog.end()))
            << "what the page got of the backlog is its newest part, in order";

        return fromBacklog;
    }

    //==============================================================================
    void BridgeTest::SetUpTestSuite()
    {
        sharedServer() = std::make_unique<gorveltest::LoopbackHttpServer>();
    }

    void BridgeTest::TearDownTestSuite()
    {
        sharedServer().reset();
    }

    void BridgeTest::SetUp()
    {
        // An ASSERT in SetUp fails the test before its body runs, so no test uses a server that
        // did not start.
        ASSERT_NE (sharedServer()->getPort(), 0) << "the fixture server did not start";
        virtualmidi::reset();
    }

    void BridgeTest::TearDown()
    {
        // The host is built from *audioProcessor, so it is destroyed first; the page address is
        // reset so the next editor does not load this test's page.
        host.reset();
        audioProcessor.reset();
        gorveltest::setProductPageAddress ("about:blank");
        virtualmidi::reset();
    }

    juce::String BridgeTest::pageUrl (const juce::String& page)
    {
        return sharedServer()->urlFor (page);
    }

    void BridgeTest::openEditor (PluginMode mode, const juce::String& page)
    {
        // Drops the old editor before its processor is replaced.
        host.reset();
        audioProcessor = gorveltest::makeProcessor (mode);
        // Every test runs at 48 kHz with 512-sample blocks, which matches the buffer runHostBlock
        // uses.
        audioProcessor->setRateAndBufferSizeDetails (48000.0, 512);
        audioProcessor->prepareToPlay (48000.0, 512);

        gorveltest::setProductPageAddress (pageUrl (page));
        reopenEditor();
    }

    void BridgeTest::reopenEditor()
    {
        host.reset();
        host = std::make_unique<gorveltest::HostedEditor> (*audioProcessor);

        // These ASSERTs return from this function only, so a caller should check HasFatalFailure
        // before relying on host.
        ASSERT_TRUE (host->hasEditor());
        ASSERT_TRUE (host->waitForFixturePage()) << "the fixture page did not load";
    }

    void BridgeTest::deleteEditor()
    {
        if (host != nullptr)
            host->deleteEditor();
    }

    //==============================================================================
    juce::var BridgeTest::pageValue (const juce::String& expression, int timeoutMs) const
    {
        // The serial is shared by every call, so each call's token is new, for example the JSON
        // string "value 3".
        static int serial = 0;
        const auto token = juce::JSON::toString ("value " + juce::String (++serial));
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        // Running the expression again could repeat what it does (an event emitted twice), so it
        // runs once, whatever answer comes back; only the read of its value is repeated.
        host->evaluate ("(window.__gvValue = { token: " + token + " }).value = (" + expression + ")", timeoutMs);

        while (juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            const auto result = host->evaluate ("window.__gvValue.token === " + token + " && 'value' in window.__gvValue"
                                                " ? [" + token + ", window.__gvValue.value] : null",
                                                std::max (1, (int) (deadline - juce::Time::getMillisecondCounterHiRes())));

            // Another script's answer is anything but this pair; indexing a non-array var is not allowed.
            if (result.succeeded && result.value.isArray() && result.value.size() == 2
                 && juce::JSON::toString (result.value[0]) == token)
                return result.value[1];

            // Between polls the message loop runs for 5 ms so that editor callbacks can be
            // delivered.
            gorveltest::runMessageLoopFor (5);
        }

        ADD_FAILURE() << "the page did not answer: " << expression;
        // On timeout an empty var is returned, which the callers' casts read as false, 0 or not an
        // array.
        return {};
    }

    void BridgeTest::emitFromPage (const juce::String& eventId, const juce::String& payloadExpression) const
    {
        // Page events and the answer to this script reach the message thread in the order the page
        // made them, so once the answer is back, the editor has handled the event.
        EXPECT_TRUE ((bool) pageValue ("(window.__JUCE__.backend.emitEvent(" + juce::JSON::toString (eventId)
                                       + ", " + payloadExpression + "), true)"))
            << "the page could not emit " << eventId;
    }

    // Payloads come back in the order the fixture recorded them; if there is no array, the list is
    // empty.
    juce::Array<juce::var> BridgeTest::pageEvents (const juce::String& eventId) const
    {
        const auto payloads = pageValue ("window.__gvFixture.events.filter (function (e) { return e.id === "
                                         + juce::JSON::toString (eventId) + "; }).map (function (e) { return e.payload; })");

        if (const auto* array = payloads.getArray())
            return *array;

        return {};
    }

    juce::Array<juce::var> BridgeTest::waitForPageEvents (const juce::String& eventId, int count, int timeoutMs) const
    {
        juce::Array<juce::var> payloads;

        // Each poll already waits on pageValue, and the extra 10 ms keeps the message loop running
        // between polls. On timeout, whatever the last poll got is returned, even if it is fewer
        // than count.
        gorveltest::runMessageLoopUntil ([&]
        {
            payloads = pageEvents (eventId);

            if (payloads.size() >= count)
                return true;

            gorveltest::runMessageLoopFor (10);
            return false;
        }, timeoutMs);

        return payloads;
    }

    std::vector<PageMidi> BridgeTest::midiReceived() const
    {
        std::vector<PageMidi> received;

        for (const auto& payload : pageEvents ("midiReceive"))
            received.push_back ({ (int) payload["port"], bytesOf (payload["data"]) });

        return received;
    }

    std::vector<PageMidi> BridgeTest::waitForMidiReceived (size_t count, int timeoutMs) const
    {
        // The result is read afresh after the wait, so it can hold more than count messages, or
        // fewer if the wait timed out.
        waitForPageEvents ("midiReceive", (int) count, timeoutMs);
        return midiReceived();
    }

    std::vector<PortLists> BridgeTest::portsChanged() const
    {
        std::vector<PortLists> lists;

        for (const auto& payload : pageEvents ("midiPortsChanged"))
            lists.push_back (portListsOf (payload));

        return lists;
    }

    std::vector<std::string> BridgeTest::pageEventOrder() const
    {
        std::vector<std::string> ids;
        const auto events = pageValue ("window.__gvFixture.events.map (function (e) { return e.id; })");

        if (const auto* array = events.getArray())
            for (const auto& id : *array)
                ids.push_back (id.toString().toStdString());

        return ids;
    }

    void BridgeTest::startPageKeyCheck (int port) const
    {
        // The listener decodes keys as keyOf does. It counts messages from another port and
        // malformed ones, records each gap over 4 ms between arrivals, and marks a key out of
        // order when it is not greater than the previous one, so duplicates count too. Times are
        // in milliseconds since the epoch.
        ASSERT_TRUE ((bool) pageValue (juce::String (R"js(
            (function (port) {
                var kinds = [0x80, 0x90, 0xa0, 0xe0];
                var now = function () { return performance.timeOrigin + performance.now(); };
                var check = window.__gvKeyCheck = { count: 0, outOfOrder: 0, malformed: 0, otherPort: 0, first: -1, last: -1,
                                                    longGaps: [], portsChangedAt: [], lastArrival: 0 };
                window.__gvKeyed = function (key) {
                    return [kinds[key & 3] | ((key >> 2) & 15), (key >> 6) & 127, (key >> 13) & 127];
                };
                window.__JUCE__.backend.addEventListener ("midiReceive", function (payload) {
                    var t = now(), d = payload.data;
                    var kind = (d && d.length === 3 && d[1] < 128 && d[2] < 128) ? kinds.indexOf (d[0] & 0xf0) : -1;
                    if (check.count > 0 && t - check.lastArrival > 4)
                        check.longGaps.push (t - check.lastArrival);
                    check.lastArrival = t;
                    check.count++;
                    if (payload.port !== port)
                        check.otherPort++;
                    if (kind < 0) {
                        check.malformed++;
                        return;
                    }
                    var key = kind | ((d[0] & 15) << 2) | (d[1] << 6) | (d[2] << 13);
                    if (key <= check.last)
                        check.outOfOrder++;
                    if (check.first < 0)
                        check.first = key;
                    check.last = key;
                });
                window.__JUCE__.backend.addEventListener ("midiPortsChanged", function () { check.portsChangedAt.push (now()); });
                return true;
            }))js") + "(" + juce::String (port) + ")"))
            << "the page's key check did not start";
    }

    // If the page has no check object, the result is a void var, so every count and first and last
    // read 0 and both lists are empty; a first of -1 means messages arrived but none decoded.
    PageKeyCheck BridgeTest::pageKeyCheck (int timeoutMs) const
    {
        const auto value = pageValue ("window.__gvKeyCheck", timeoutMs);
        const auto numbers = [] (const juce::var& array)
        {
            std::vector<double> result;

            if (const auto* values = array.getArray())
                for (const auto& v : *values)
                    result.push_back ((double) v);

            return result;
        };

        PageKeyCheck check;
        check.count = (int) value["count"];
        check.outOfOrder = (int) value["outOfOrder"];
        check.malformed = (int) value["malformed"];
        check.otherPort = (int) value["otherPort"];
        check.first = (int) value["first"];
        check.last = (int) value["last"];
        check.longGaps = numbers (value["longGaps"]);
        check.portsChangedAt = numbers (value["portsChangedAt"]);
        return check;
    }

    void BridgeTest::clearPageEvents() const
    {
        // Setting length to 0 empties the recorded array in place, so anything that holds a
        // reference to it sees the change.
        pageValue ("(window.__gvFixture.events.length = 0, true)");
    }

    //==============================================================================
    void BridgeTest::runHostBlock (const std::vector<Bytes>& messages) const
    {
        // Messages go at sample positions 0, 1, 2 and so on, in the order given, into a stereo
        // 512-sample block.
        juce::AudioBuffer<float> audio (2, 512);
        juce::MidiBuffer midi;
        int samplePosition = 0;

        for (const auto& message : messages)
            midi.addEvent (message.data(), (int) message.size(), samplePosition++);

        audioProcessor->processBlock (audio, midi);
    }

    bool BridgeTest::pushUntilThePageGets (const Bytes& probe, int timeoutMs) const
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        // Each round sends the probe once more and waits up to a second for it to be the newest
        // message on port 0, so several copies can reach the page before this returns.
        while (juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            runHostBlock ({ probe });

            const auto arrived = gorveltest::runMessageLoopUntil ([&]
            {
                const auto received = midiReceived();
                return ! received.empty() && received.back() == PageMidi { 0, probe };
            }, 1000);

            if (arrived)
                return true;
        }

        return false;
    }

    bool BridgeTest::dispatchEverythingPostedSoFar (int timeoutMs)
    {
        // The message queue is first in, first out: once this runs, everything before it has.
        const auto reached = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([reached] { *reached = true; });
        return gorveltest::runMessageLoopUntil ([&] { return reached->load(); }, timeoutMs);
    }

    bool BridgeTest::waitForMessagesAt (int outputHandle, size_t count, int timeoutMs)
    {
        // Succeeds once at least count messages are there; waitForConnections below instead needs
        // an exact count.
        return gorveltest::runMessageLoopUntil ([&] { return virtualmidi::messagesAt (outputHandle).size() >= count; },
                                                timeoutMs);
    }

    bool BridgeTest::waitForConnections (int handle, int count, int timeoutMs)
    {
        return gorveltest::runMessageLoopUntil ([&] { return virtualmidi::connectionCount (handle) == count; },
                                                timeoutMs);
    }

    std::vector<Bytes> BridgeTest::messagesAt (int outputHandle)
    {
        std::vector<Bytes> result;

        // Only the bytes of each captured message are kept.
        for (const auto& message : virtualmidi::messagesAt (outputHandle))
            result.push_back (message.bytes);

        return result;
    }
}
