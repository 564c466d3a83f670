#include "BridgeTestSupport.h"

namespace bridgetest
{
    namespace
    {
        std::unique_ptr<gorveltest::LoopbackHttpServer>& sharedServer()
        {
            static std::unique_ptr<gorveltest::LoopbackHttpServer> instance;
            return instance;
        }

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

    Bytes sysex (size_t totalLength)
    {
        Bytes result (totalLength);

        for (size_t i = 0; i < totalLength; ++i)
            result[i] = (uint8_t) (i % 0x7f);

        result.front() = 0xf0;
        result.back() = 0xf7;
        return result;
    }

    Bytes bytesOf (const juce::var& data)
    {
        Bytes bytes;

        if (const auto* array = data.getArray())
            for (const auto& value : *array)
                bytes.push_back ((uint8_t) (int) value);

        return bytes;
    }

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
        ASSERT_NE (sharedServer()->getPort(), 0) << "the fixture server did not start";
        virtualmidi::reset();
    }

    void BridgeTest::TearDown()
    {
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
        host.reset();
        audioProcessor = gorveltest::makeProcessor (mode);
        audioProcessor->setRateAndBufferSizeDetails (48000.0, 512);
        audioProcessor->prepareToPlay (48000.0, 512);

        gorveltest::setProductPageAddress (pageUrl (page));
        reopenEditor();
    }

    void BridgeTest::reopenEditor()
    {
        host.reset();
        host = std::make_unique<gorveltest::HostedEditor> (*audioProcessor);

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
        static int serial = 0;
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            const auto token = "read " + juce::String (++serial);
            const auto result = host->evaluate ("[" + juce::JSON::toString (token) + ", (" + expression + ")]", timeoutMs);

            // Another script's answer is anything but this pair; indexing a non-array var is not allowed.
            if (result.succeeded && result.value.isArray() && result.value.size() == 2
                 && result.value[0].toString() == token)
                return result.value[1];

            gorveltest::runMessageLoopFor (5);
        }

        ADD_FAILURE() << "the page did not answer: " << expression;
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

    void BridgeTest::clearPageEvents() const
    {
        pageValue ("(window.__gvFixture.events.length = 0, true)");
    }

    //==============================================================================
    void BridgeTest::runHostBlock (const std::vector<Bytes>& messages) const
    {
        juce::AudioBuffer<float> audio (2, 512);
        juce::MidiBuffer midi;
        int samplePosition = 0;

        for (const auto& message : messages)
            midi.addEvent (message.data(), (int) message.size(), samplePosition++);

        audioProcessor->processBlock (audio, midi);
    }

    bool BridgeTest::waitForMessagesAt (int outputHandle, size_t count, int timeoutMs)
    {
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

        for (const auto& message : virtualmidi::messagesAt (outputHandle))
            result.push_back (message.bytes);

        return result;
    }
}
