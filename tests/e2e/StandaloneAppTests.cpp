// The standalone application end to end, as a user runs it: the test variant of the application
// (the shipped one with a fixture page address) runs under an X server with a window manager, on
// a JACK server's dummy driver, with virtual MIDI devices preloaded. Its settings file enables
// the virtual input and holds a saved state that names a virtual output as the note-thru port.
// The test plays at the devices, reads what the fixture page reports to its server, looks at the
// window, closes it and reads the settings file the application wrote. Other sessions kill a
// process of the web view and look at what is left.

#include "AppProcess.h"
#include "Desktop.h"
#include "PageServer.h"
#include "ProcessStats.h"

#include "RemoteVirtualMidi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <unistd.h>
#include "MachineSpeed.h"

namespace
{
using Bytes = std::vector<int>;
using Names = std::vector<std::string>;
using gorvele2e::AppProcess;
using gorvele2e::Desktop;
using gorvele2e::PageServer;

constexpr auto windowTitle = "Gorvel TESK";
constexpr auto inputName = "E2E Keys";
constexpr auto outputA = "E2E Synth A";
constexpr auto outputB = "E2E Synth B";
constexpr auto savedInstanceId = "0123456789abcdef0123456789abcdef";

// The devices the preloaded library creates before the application starts, in this order:
// handles 1, 2 and 3, clients 20, 21 and 22.
const juce::String initialDevices = juce::String ("input:") + inputName + "\noutput:" + outputA + "\noutput:" + outputB;
constexpr int keys = 1, synthA = 2, synthB = 3;
constexpr auto keysIdentifier = "20-0";

constexpr unsigned int pageBackground = 0x1d6b52;   // tests/fixtures/e2e/standalone-page.html

// Waits that only guard against a hang, stretched for the build and the machine.
const int startTimeoutMs = gorveltest::hangGuardMs (90000);   // a web view's first start is slow on a busy machine
const int pagePollTimeoutMs = gorveltest::hangGuardMs (10000);
const int windowTimeoutMs = gorveltest::hangGuardMs (10000);

/** How long the application may take to quit once asked: its web view's helper gets the build's
    exit wait to leave by itself, then SIGTERM and 500 ms more before SIGKILL; around those waits
    the application shuts itself down, which only a hang guard bounds. */
const int quitTimeoutMs = JUCE_WEB_HELPER_EXIT_WAIT_MS + 500 + gorveltest::hangGuardMs (15000);

/** The page's per-instance state that makes an output the note-thru port, on channel 10. */
juce::String noteThruState (const juce::String& outputName)
{
    return R"({"channel":10,"ports":{"outputs":[{"portName":")" + outputName + R"(","portIdx":0}]}})";
}

/** The settings file as JUCE's standalone wrapper reads it: "audioSetup" (the audio device
    manager's XML: the JACK server's device, the virtual input enabled by its identifier) and
    "filterState" (the processor's saved JSON state in JUCE's base-64 form). */
void writeSettingsFile (const juce::File& file, const juce::String& pageState)
{
    auto deviceSetup = std::make_unique<juce::XmlElement> ("DEVICESETUP");
    deviceSetup->setAttribute ("deviceType", "JACK");
    deviceSetup->setAttribute ("audioOutputDeviceName", "system");
    deviceSetup->setAttribute ("audioInputDeviceName", "system");
    deviceSetup->setAttribute ("audioDeviceRate", 48000.0);
    deviceSetup->setAttribute ("audioDeviceBufferSize", 256);
    auto* midiInput = deviceSetup->createNewChildElement ("MIDIINPUT");
    midiInput->setAttribute ("name", inputName);
    midiInput->setAttribute ("identifier", keysIdentifier);

    auto processorState = std::make_unique<juce::DynamicObject>();
    processorState->setProperty ("instanceId", savedInstanceId);
    processorState->setProperty ("state", pageState);
    processorState->setProperty ("editorW", 0);
    processorState->setProperty ("editorH", 0);
    const auto stateText = juce::JSON::toString (juce::var (processorState.release()), true);
    const juce::MemoryBlock stateBlob (stateText.toRawUTF8(), stateText.getNumBytesAsUTF8());

    juce::XmlElement properties ("PROPERTIES");
    auto* audioSetup = properties.createNewChildElement ("VALUE");
    audioSetup->setAttribute ("name", "audioSetup");
    audioSetup->addChildElement (deviceSetup.release());
    auto* filterState = properties.createNewChildElement ("VALUE");
    filterState->setAttribute ("name", "filterState");
    filterState->setAttribute ("val", stateBlob.toBase64Encoding());

    file.getParentDirectory().createDirectory();
    properties.writeTo (file);
}

/** The processor state that the settings file's "filterState" holds, parsed; void if none. */
juce::var savedProcessorState (const juce::File& settingsFile)
{
    if (const auto properties = juce::parseXML (settingsFile))
    {
        for (const auto* value : properties->getChildWithTagNameIterator ("VALUE"))
        {
            if (value->getStringAttribute ("name") != "filterState")
                continue;

            juce::MemoryBlock blob;

            if (blob.fromBase64Encoding (value->getStringAttribute ("val")))
                return juce::JSON::parse (blob.toString());
        }
    }

    return {};
}

bool waitUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;

        juce::Thread::sleep (20);
    }

    return true;
}

Names namesIn (const juce::var& list)
{
    Names names;

    if (const auto* items = list.getArray())
        for (const auto& item : *items)
            names.push_back (item.toString().toStdString());

    return names;
}

Bytes bytesIn (const juce::var& list)
{
    Bytes bytes;

    if (const auto* items = list.getArray())
        for (const auto& item : *items)
            bytes.push_back ((int) item);

    return bytes;
}

std::vector<Bytes> bytesOf (const std::vector<virtualmidi::ReceivedMessage>& messages)
{
    std::vector<Bytes> result;

    for (const auto& message : messages)
        result.emplace_back (message.bytes.begin(), message.bytes.end());

    return result;
}

std::function<bool (const juce::var&)> reportOfType (const juce::String& type)
{
    return [type] (const juce::var& report) { return report["type"].toString() == type; };
}

//==============================================================================
/** One run of the standalone application: a home folder of its own holding the settings file,
    the page's server, the application process and the control of its virtual MIDI devices. */
class AppSession
{
public:
    AppSession()
        : home (juce::File::getSpecialLocation (juce::File::tempDirectory)
                    .getNonexistentChildFile ("gorvel-e2e-home", {}, false)),
          settingsFile (home.getChildFile (".config").getChildFile ("Gorvel TESK.settings")),
          server (juce::File (GORVEL_E2E_FIXTURES))
    {
        home.createDirectory();
        writeSettingsFile (settingsFile, noteThruState (outputA));
    }

    ~AppSession()
    {
        midi.reset();
        app.reset();
        ::unlink (socketFile().getFullPathName().toRawUTF8());   // JUCE's recursive delete skips sockets
        home.deleteRecursively();
    }

    /** Starts the application and connects to its virtual MIDI system. */
    bool start (const juce::File& logFile)
    {
        const auto socket = socketFile().getFullPathName();

        startedAtMs = juce::Time::currentTimeMillis();
        app = std::make_unique<AppProcess> (juce::File (GORVEL_E2E_APP),
                                            std::map<juce::String, juce::String> {
                                                { "HOME", home.getFullPathName() },
                                                { "XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName() },
                                                { "XDG_CACHE_HOME", home.getChildFile (".cache").getFullPathName() },
                                                { "XDG_DATA_HOME", home.getChildFile (".local/share").getFullPathName() },
                                                { "LD_PRELOAD", GORVEL_E2E_PRELOAD },
                                                { "VIRTUAL_MIDI_SOCKET", socket },
                                                { "VIRTUAL_MIDI_DEVICES", initialDevices },
                                                { "GORVEL_TEST_PAGE_ADDRESS", server.urlFor ("standalone-page.html") } },
                                            logFile);

        if (! app->hasStarted())
            return false;

        midi = virtualmidi::RemoteVirtualMidi::connect (socket.toStdString(), gorveltest::hangGuardMs (10000));
        return midi != nullptr;
    }

    std::optional<Desktop::WindowId> waitForWindow (Desktop& desktop, int timeoutMs)
    {
        std::optional<Desktop::WindowId> window;
        waitUntil ([&] { return (window = desktop.findWindow (app->getPid(), windowTitle)).has_value() || ! app->isRunning(); },
                   timeoutMs);
        return window;
    }

    juce::File socketFile() const   { return home.getChildFile ("virtual-midi.sock"); }

    const juce::File home;
    const juce::File settingsFile;
    PageServer server;
    std::unique_ptr<AppProcess> app;
    std::unique_ptr<virtualmidi::RemoteVirtualMidi> midi;
    juce::int64 startedAtMs = 0;
};

juce::File artefactsFolder()
{
    const juce::File folder (GORVEL_E2E_ARTEFACTS);
    folder.createDirectory();
    return folder;
}

//==============================================================================
// One application run shared by the tests below, which follow each other as a user's session
// does: start, play, use the page, unplug, change the page's state, look at the window, close.
// They run in the order written (gtest's default; do not shuffle them).
class StandaloneApp : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        session = std::make_unique<AppSession>();
        const auto log = artefactsFolder().getChildFile ("standalone-e2e-app.log");
        log.deleteFile();

        if (session->start (log))
            pageAccess = session->server.waitForReport (reportOfType ("access"), startTimeoutMs);
    }

    static void TearDownTestSuite()
    {
        session.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE (session->midi != nullptr) << "the application did not start with the virtual MIDI system";
        ASSERT_TRUE (pageAccess.isObject()) << "the fixture page did not get MIDI access";
    }

    PageServer& server()                        { return session->server; }
    virtualmidi::RemoteVirtualMidi& midi()      { return *session->midi; }

    /** Has the page carry out a command and waits until it reports it done. */
    void runOnPage (juce::DynamicObject::Ptr command)
    {
        const auto id = server().queueCommand (command);
        const auto outcome = server().waitForReport ([id] (const juce::var& r) { return (int) r["id"] == id; },
                                                     pagePollTimeoutMs);
        ASSERT_EQ (outcome["type"].toString(), "done") << juce::JSON::toString (outcome, true);
    }

    void pageSends (const juce::String& output, const Bytes& bytes)
    {
        juce::DynamicObject::Ptr command (new juce::DynamicObject());
        command->setProperty ("op", "send");
        command->setProperty ("output", output);
        juce::Array<juce::var> data;
        for (const auto b : bytes)
            data.add (b);
        command->setProperty ("data", data);
        runOnPage (command);
    }

    void pageChangesState (const juce::String& state)
    {
        juce::DynamicObject::Ptr command (new juce::DynamicObject());
        command->setProperty ("op", "state");
        command->setProperty ("state", state);
        runOnPage (command);
    }

    void play (const std::vector<Bytes>& messages)
    {
        for (const auto& message : messages)
            midi().inject (keys, std::vector<uint8_t> (message.begin(), message.end()));
    }

    /** Everything that reached the output once count messages are there and a moment has passed. */
    std::vector<Bytes> takeAt (int output, size_t count)
    {
        midi().waitForMessages (output, count, gorveltest::hangGuardMs (5000));
        juce::Thread::sleep (300);
        return bytesOf (midi().takeMessagesAt (output));
    }

    inline static std::unique_ptr<AppSession> session;
    inline static juce::var pageAccess;
};

TEST_F (StandaloneApp, PageListsTheVirtualDevicesThroughWebMidi)
{
    EXPECT_EQ (namesIn (pageAccess["inputs"]), (Names { inputName }));
    EXPECT_EQ (namesIn (pageAccess["outputs"]), (Names { outputA, outputB }));
}

TEST_F (StandaloneApp, PlaysIntoTheJackServerNamedInTheSavedAudioSetup)
{
    // jack_lsp -c: each port of the server, followed by the ports connected to it, indented.
    juce::ChildProcess lsp;
    ASSERT_TRUE (lsp.start (juce::StringArray { "jack_lsp", "-c" }));
    const auto ports = juce::StringArray::fromLines (lsp.readAllProcessOutput());
    const auto connectedTo = [&ports] (const juce::String& port)
    {
        juce::StringArray peers;

        for (auto i = ports.indexOf (port) + 1; i > 0 && i < ports.size() && ports[i].startsWithChar (' '); ++i)
            peers.add (ports[i].trim());

        return peers.joinIntoString (",").toStdString();
    };

    EXPECT_EQ (connectedTo ("Gorvel TESK:out_1"), "system:playback_1") << ports.joinIntoString ("\n");
    EXPECT_EQ (connectedTo ("Gorvel TESK:out_2"), "system:playback_2");
}

TEST_F (StandaloneApp, NoteThruPortNamedInTheSavedStateIsOpen)
{
    EXPECT_EQ (midi().connectionCount (synthA), 1);
    EXPECT_EQ (midi().connectionCount (synthB), 0);
}

TEST_F (StandaloneApp, NotesFromTheEnabledInputEchoOnChannel10AndOtherwiseUnchanged)
{
    midi().takeMessagesAt (synthA);

    play ({ { 0x90, 60, 100 },      // note on, channel 1
            { 0xE2, 0x10, 0x40 },   // pitch wheel, channel 3
            { 0xB5, 7, 99 },        // volume: not note-type, not echoed
            { 0xA0, 60, 30 },       // polyphonic aftertouch
            { 0xC3, 5 },            // program change: not echoed
            { 0xB0, 64, 127 },      // sustain pedal
            { 0x80, 60, 0 } });     // note off

    EXPECT_EQ (takeAt (synthA, 5), (std::vector<Bytes> { { 0x99, 60, 100 },
                                                         { 0xE9, 0x10, 0x40 },
                                                         { 0xA9, 60, 30 },
                                                         { 0xB9, 64, 127 },
                                                         { 0x89, 60, 0 } }));
    EXPECT_TRUE (midi().messagesAt (synthB).empty());
}

TEST_F (StandaloneApp, PageReceivesInputMessagesThroughOnMidiMessage)
{
    play ({ { 0xB1, 1, 64 }, { 0x91, 62, 80 } });

    for (const auto& expected : { Bytes { 0xB1, 1, 64 }, Bytes { 0x91, 62, 80 } })
    {
        const auto received = server().waitForReport ([&] (const juce::var& r)
                                                      {
                                                          return r["type"] == "midimessage" && bytesIn (r["data"]) == expected;
                                                      },
                                                      pagePollTimeoutMs);
        ASSERT_TRUE (received.isObject()) << "the page did not receive " << ::testing::PrintToString (expected);
        EXPECT_EQ (received["input"].toString(), inputName);
    }
}

TEST_F (StandaloneApp, PageSendsANoteToAnOutputThroughWebMidi)
{
    midi().takeMessagesAt (synthB);

    ASSERT_NO_FATAL_FAILURE (pageSends (outputB, { 0x90, 64, 90 }));

    EXPECT_EQ (takeAt (synthB, 1), (std::vector<Bytes> { { 0x90, 64, 90 } }));
}

TEST_F (StandaloneApp, UnpluggingAndRepluggingAnOutputFiresStateChangeInThePage)
{
    server().clearReports();

    midi().removeDevice (synthB);
    const auto unplugged = server().waitForReport (reportOfType ("statechange"), pagePollTimeoutMs);
    ASSERT_TRUE (unplugged.isObject()) << "no statechange after the output was unplugged";
    EXPECT_EQ (namesIn (unplugged["outputs"]), (Names { outputA }));

    server().clearReports();

    midi().restoreDevice (synthB);
    const auto replugged = server().waitForReport (reportOfType ("statechange"), pagePollTimeoutMs);
    ASSERT_TRUE (replugged.isObject()) << "no statechange after the output was plugged in again";
    EXPECT_EQ (namesIn (replugged["outputs"]), (Names { outputA, outputB }));
    EXPECT_EQ (namesIn (replugged["inputs"]), (Names { inputName }));
}

TEST_F (StandaloneApp, PageStateNamingAnotherOutputMovesTheEcho)
{
    ASSERT_NO_FATAL_FAILURE (pageChangesState (noteThruState (outputB)));

    EXPECT_TRUE (waitUntil ([&] { return midi().connectionCount (synthA) == 0; }, gorveltest::hangGuardMs (5000)))
        << "the previous note-thru port is still open";

    midi().takeMessagesAt (synthA);
    midi().takeMessagesAt (synthB);

    play ({ { 0x90, 67, 101 } });

    EXPECT_EQ (takeAt (synthB, 1), (std::vector<Bytes> { { 0x99, 67, 101 } }));
    EXPECT_TRUE (midi().messagesAt (synthA).empty());
}

TEST_F (StandaloneApp, WindowShowsThePageUnderANativeTitleBar)
{
    Desktop desktop;
    ASSERT_TRUE (desktop.isOpen());
    const auto window = session->waitForWindow (desktop, windowTimeoutMs);
    ASSERT_TRUE (window.has_value()) << "no visible window titled \"" << windowTitle << "\"";

    const auto bounds = desktop.screenBoundsOf (*window);
    const auto frame = desktop.frameExtentsOf (*window);

    // The window manager draws the title bar above the window; inside it the page starts at
    // the top-left corner, where JUCE's own title bar with its "Options" button would be.
    EXPECT_GT (frame[2], 0) << "no title bar from the window manager";
    EXPECT_EQ (desktop.pixelAt (bounds.x + 6, bounds.y + 6), pageBackground);
    EXPECT_EQ (desktop.pixelAt (bounds.x + bounds.width - 6, bounds.y + 6), pageBackground);

    const auto screenshot = artefactsFolder().getChildFile ("standalone-e2e-window.png");
    juce::ChildProcess import;
    ASSERT_TRUE (import.start (juce::StringArray { "import", "-window", "root", screenshot.getFullPathName() }));
    import.waitForProcessToFinish (gorveltest::hangGuardMs (30000));
    EXPECT_TRUE (screenshot.existsAsFile());
    std::cout << "screenshot: " << screenshot.getFullPathName() << std::endl;
}

TEST_F (StandaloneApp, ClosingTheWindowSavesThePagesLastStateInTheSettingsFile)
{
    Desktop desktop;
    const auto window = session->waitForWindow (desktop, windowTimeoutMs);
    ASSERT_TRUE (window.has_value());

    desktop.askToClose (*window);

    const auto exitCode = session->app->waitForExit (quitTimeoutMs);
    ASSERT_TRUE (exitCode.has_value()) << "the application is still running " << quitTimeoutMs << " ms after its window was closed";
    EXPECT_EQ (*exitCode, 0);
    EXPECT_TRUE (session->app->waitForGroupToEnd (gorveltest::hangGuardMs (10000))) << "helper processes of the application are still running";

    const auto saved = savedProcessorState (session->settingsFile);
    EXPECT_EQ (saved["state"].toString(), noteThruState (outputB));
    EXPECT_EQ (saved["instanceId"].toString(), savedInstanceId);
}

//==============================================================================
// When a process of the web view dies, as a crash or the out-of-memory killer ends it (SIGKILL
// here): an application whose helper died stays idle, survives what it still sends to the page
// and quits at once; a helper whose application died ends, and WebKit's processes with it.

/** CPU seconds that a process below this one uses in the given time. */
double cpuSecondsOfDuring (pid_t pid, int milliseconds)
{
    const auto cpuSecondsOf = [pid]
    {
        for (const auto& process : gorvelhost::descendantProcesses())
            if (process.pid == pid)
                return process.cpuSeconds;

        return 0.0;
    };

    const auto before = cpuSecondsOf();
    juce::Thread::sleep (milliseconds);
    return cpuSecondsOf() - before;
}

double secondsSince (double startMs)
{
    return (juce::Time::getMillisecondCounterHiRes() - startMs) / 1000.0;
}

TEST (StandaloneAppProcesses, AnApplicationWhoseHelperDiedStaysIdleAndQuitsAtOnce)
{
    AppSession session;
    ASSERT_TRUE (session.start (artefactsFolder().getChildFile ("standalone-processes-app.log")));
    ASSERT_TRUE (session.server.waitForReport (reportOfType ("access"), startTimeoutMs).isObject());

    const auto helpers = gorvelhost::webViewHelpers();
    ASSERT_EQ (helpers.size(), 1u);
    const auto webKits = gorvelhost::webKitProcesses();
    ASSERT_FALSE (webKits.empty());

    const auto pid = session.app->getPid();
    const auto healthyCpuSeconds = cpuSecondsOfDuring (pid, 2000);

    ::kill (helpers.front().pid, SIGKILL);
    ASSERT_TRUE (waitUntil ([&] { return gorvelhost::allHaveEnded (webKits); }, gorveltest::hangGuardMs (10000)));

    // A note at the input that the page opened: the editor passes it on to the page that is gone.
    session.midi->inject (keys, { 0x90, 60, 100 });

    // Nothing spins: the application uses about as much CPU as it did with its page working.
    const auto cpuSeconds = cpuSecondsOfDuring (pid, 2000);
    ASSERT_TRUE (session.app->isRunning()) << "the application ended without its helper";
    EXPECT_LT (cpuSeconds, healthyCpuSeconds + 0.3) << "CPU seconds used in 2 s with the helper dead";

    Desktop desktop;
    const auto window = session.waitForWindow (desktop, windowTimeoutMs);
    ASSERT_TRUE (window.has_value());

    const auto closeStart = juce::Time::getMillisecondCounterHiRes();
    desktop.askToClose (*window);
    const auto exitCode = session.app->waitForExit (quitTimeoutMs);
    const auto closeSeconds = secondsSince (closeStart);
    ASSERT_TRUE (exitCode.has_value()) << "the application is still running " << quitTimeoutMs << " ms after its window was closed";
    EXPECT_EQ (*exitCode, 0);
    EXPECT_LT (closeSeconds, 5.0);
    EXPECT_TRUE (session.app->waitForGroupToEnd (gorveltest::hangGuardMs (10000)));

    std::cout << "[ figures  ] " << juce::roundToInt (cpuSeconds * 100) << " CPU ticks in 2 s with the helper dead (healthy: "
              << juce::roundToInt (healthyCpuSeconds * 100) << "); quit " << closeSeconds << " s after the window was closed" << std::endl;
}

TEST (StandaloneAppProcesses, AHelperWhoseApplicationDiedEndsAndWebKitsProcessesWithIt)
{
    AppSession session;
    ASSERT_TRUE (session.start (artefactsFolder().getChildFile ("standalone-processes-app.log")));
    ASSERT_TRUE (session.server.waitForReport (reportOfType ("access"), startTimeoutMs).isObject());

    auto left = gorvelhost::webViewHelpers();
    ASSERT_EQ (left.size(), 1u);
    const auto webKits = gorvelhost::webKitProcesses();
    ASSERT_FALSE (webKits.empty());
    left.insert (left.end(), webKits.begin(), webKits.end());

    ::kill (session.app->getPid(), SIGKILL);
    ASSERT_TRUE (session.app->waitForExit (gorveltest::hangGuardMs (5000)).has_value());
    const auto start = juce::Time::getMillisecondCounterHiRes();

    const auto endTimeoutMs = gorveltest::hangGuardMs (10000);
    const auto ended = waitUntil ([&] { return gorvelhost::allHaveEnded (left); }, endTimeoutMs);
    const auto seconds = secondsSince (start);

    std::string running;
    for (const auto& process : left)
        if (! gorvelhost::hasEnded (process.pid))
            running += " " + std::to_string (process.pid) + ":" + process.name;

    EXPECT_TRUE (ended) << "still running " << endTimeoutMs << " ms after the application died:" << running;
    std::cout << "[ figures  ] the helper and WebKit's processes ended " << seconds << " s after the application died" << std::endl;
}

//==============================================================================
// Cold start: from starting the application (with the settings above: JACK, MIDI and a saved
// state) to the first script of the fixture page, five times, each with a fresh home folder.
TEST (StandaloneColdStart, FromLaunchToTheFixturePagesFirstScript)
{
    constexpr int runs = 5;
    std::vector<double> times;

    for (int run = 0; run < runs; ++run)
    {
        AppSession session;
        ASSERT_TRUE (session.start (artefactsFolder().getChildFile ("standalone-cold-start-app.log")));

        const auto boot = session.server.waitForReport (reportOfType ("boot"), startTimeoutMs);
        ASSERT_TRUE (boot.isObject()) << "run " << run + 1 << ": the page's first script did not run";

        const auto ms = (double) ((juce::int64) boot["at"] - session.startedAtMs);
        times.push_back (ms);
        std::cout << "run " << run + 1 << ": " << ms << " ms" << std::endl;

        // Close as a user does, so the next run starts from a quiet machine.
        Desktop desktop;
        if (const auto window = session.waitForWindow (desktop, gorveltest::hangGuardMs (30000)))
            desktop.askToClose (*window);

        EXPECT_TRUE (session.app->waitForExit (quitTimeoutMs).has_value());
    }

    std::sort (times.begin(), times.end());
    const auto median = times[runs / 2];
    std::cout << "cold start to the page's first script, median of " << runs << ": " << median << " ms" << std::endl;
    RecordProperty ("cold_start_median_ms", juce::String (median, 0).toStdString());
}
}
