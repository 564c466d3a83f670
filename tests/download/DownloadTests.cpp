// The page's "fileDownload" event, end to end: the page emits it in a real web view, the editor
// opens JUCE's native save dialog, and JUCE runs "zenity" for it. A stand-in zenity script
// (first in PATH) records how it was called and answers as each test says, so the tests see
// the dialog's arguments and the bytes of the file that ends up on disk.

#include "EditorHost.h"
#include "LoopbackHttpServer.h"
#include "MachineSpeed.h"
#include "MessageLoop.h"
#include "ProductPageSeam.h"

#include <JuceHeader.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
    using namespace gorveltest;

    /** One run of the stand-in zenity, as its log records it. */
    struct ZenityCall
    {
        juce::String workingDirectory;
        juce::StringArray args;
        bool finished = false;

        bool isDialog() const    { return args.contains ("--file-selection"); }
    };

    /** The stand-in's log and answer files, in a folder of the temporary home. */
    struct ZenityStandIn
    {
        juce::File log, control;

        std::vector<ZenityCall> calls() const
        {
            std::vector<ZenityCall> result;
            juce::StringArray lines;
            log.readLines (lines);

            for (const auto& line : lines)
            {
                if (line == "call")
                    result.emplace_back();
                else if (result.empty())
                    continue;
                else if (line.startsWith ("cwd "))
                    result.back().workingDirectory = line.substring (4);
                else if (line.startsWith ("arg "))
                    result.back().args.add (line.substring (4));
                else if (line.startsWith ("exit "))
                    result.back().finished = true;
            }

            return result;
        }

        std::vector<ZenityCall> dialogCalls() const
        {
            std::vector<ZenityCall> dialogs;

            for (auto& call : calls())
                if (call.isDialog())
                    dialogs.push_back (std::move (call));

            return dialogs;
        }

        /** The next dialog picks this file (or cancels, for a default File); with a release
            file it first waits until that file exists, like a user who takes their time. That
            wait only guards against a test that never releases it; it spans the editor's close
            (the web view helper's exit wait among it). */
        void answerNextDialogs (const juce::File& choice, const juce::File& releaseFile = {}) const
        {
            juce::String text;

            if (releaseFile != juce::File())
                text << "wait " << gorveltest::hangGuardMs (60000) << " " << releaseFile.getFullPathName() << "\n";

            if (choice != juce::File())
                text << "choose " << choice.getFullPathName() << "\n";

            control.replaceWithText (text, false, false, "\n");
        }
    };

    juce::String bytesOf (const juce::File& file)
    {
        juce::MemoryBlock data;
        file.loadFileAsData (data);
        return juce::String::toHexString (data.getData(), (int) data.getSize());
    }

    juce::String jsonText (const juce::String& text)
    {
        return juce::JSON::toString (juce::var (text));
    }

    /** A payload script with both keys. */
    juce::String payloadFor (const juce::String& filename, const juce::String& content)
    {
        return "{ \"filename\": " + jsonText (filename) + ", \"content\": " + jsonText (content) + " }";
    }

    juce::String utf8 (const char* text)
    {
        return juce::String (juce::CharPointer_UTF8 (text));
    }
}

//==============================================================================
class FileDownload  : public ::testing::Test
{
protected:
    // JUCE reads the desktop folder from HOME, finds zenity through PATH and decides once per
    // process whether a native dialog exists, so all of it is set before the first chooser.
    static void SetUpTestSuite()
    {
        originalWorkingDirectory() = juce::File::getCurrentWorkingDirectory();
        home() = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getNonexistentChildFile ("gorvel-download-home", {}, false);
        home().getChildFile ("stand-in").createDirectory();

        ::setenv ("HOME", home().getFullPathName().toRawUTF8(), 1);
        ::unsetenv ("KDE_FULL_SESSION");

        const auto path = juce::String (GORVEL_ZENITY_STAND_IN_DIR) + ":"
                         + juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");
        ::setenv ("PATH", path.toRawUTF8(), 1);
        ::setenv ("GORVEL_ZENITY_LOG", standIn().log.getFullPathName().toRawUTF8(), 1);
        ::setenv ("GORVEL_ZENITY_CONTROL", standIn().control.getFullPathName().toRawUTF8(), 1);
    }

    static void TearDownTestSuite()
    {
        home().deleteRecursively();
    }

    static juce::File& originalWorkingDirectory()
    {
        static juce::File folder;
        return folder;
    }

    static juce::File& home()
    {
        static juce::File folder;
        return folder;
    }

    static ZenityStandIn standIn()
    {
        const auto folder = home().getChildFile ("stand-in");
        return { folder.getChildFile ("calls.log"), folder.getChildFile ("answer.txt") };
    }

    static juce::File desktop()
    {
        return home().getChildFile ("Desktop");
    }

    void SetUp() override
    {
        // Emptied, never removed: it may be the process's working directory by now.
        ASSERT_TRUE (desktop().createDirectory());

        for (const auto& entry : desktop().findChildFiles (juce::File::findFilesAndDirectories, false))
            entry.deleteRecursively();

        ASSERT_EQ (juce::File::getSpecialLocation (juce::File::userDesktopDirectory), desktop());

        standIn().log.deleteFile();
        standIn().answerNextDialogs ({});

        ASSERT_NE (server.getPort(), 0);
        setProductPageAddress (server.urlFor ("product-page.html"));
        host = std::make_unique<HostedEditor> (*processor);
        ASSERT_TRUE (host->waitForFixturePage());
    }

    // The dialog left the desktop folder as the working directory; the next web view's child
    // process is started through this executable's path, which may be relative to the old one.
    void TearDown() override
    {
        host.reset();
        setProductPageAddress ("about:blank");
        originalWorkingDirectory().setAsCurrentWorkingDirectory();
    }

    void emitFileDownload (const juce::String& payloadScript)
    {
        const auto result = host->evaluate ("window.__JUCE__.backend.emitEvent ('fileDownload', " + payloadScript + "); true");
        ASSERT_TRUE (result.succeeded) << result.error;
    }

    /** Pumps messages until the stand-in has been called as a dialog `count` times and every
        one of those calls has ended; returns the dialog calls. */
    std::vector<ZenityCall> waitForFinishedDialogs (size_t count, int timeoutMs = gorveltest::hangGuardMs (15000))
    {
        std::vector<ZenityCall> dialogs;

        runMessageLoopUntil ([&]
        {
            dialogs = standIn().dialogCalls();
            return dialogs.size() >= count
                && std::all_of (dialogs.begin(), dialogs.end(), [] (const ZenityCall& c) { return c.finished; });
        }, timeoutMs);

        return dialogs;
    }

    bool waitForFile (const juce::File& file, int timeoutMs = gorveltest::hangGuardMs (15000))
    {
        return runMessageLoopUntil ([&] { return file.existsAsFile(); }, timeoutMs);
    }

    /** Emits the payload, picks a new file on the desktop in the dialog, and checks its bytes. */
    void expectSavedBytes (const char* what, const juce::String& payloadScript, const char* bytes)
    {
        SCOPED_TRACE (what);
        const auto target = desktop().getNonexistentChildFile ("written", ".txt", false);
        standIn().answerNextDialogs (target);

        emitFileDownload (payloadScript);

        if (! waitForFile (target))
        {
            ADD_FAILURE() << "nothing was written; stand-in calls:\n" << standIn().log.loadFileAsString();
            return;
        }

        EXPECT_EQ (bytesOf (target), bytes);
    }

    LoopbackHttpServer server;
    std::unique_ptr<GORVELTESKAudioProcessor> processor = makeProcessor (PluginMode::plugin);
    std::unique_ptr<HostedEditor> host;
};

//==============================================================================
TEST_F (FileDownload, TheDialogStartsOnTheDesktopWithTheNamesLastComponentAndAsksBeforeOverwriting)
{
    struct Row { const char* proposed; const char* shown; };
    const Row rows[] = {
        { "notes.txt",   "notes.txt" },
        { "../x",        "x" },
        { "/etc/passwd", "passwd" },
        { "~/y",         "y" },
        { "a/b/c.txt",   "c.txt" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.proposed);
        standIn().log.deleteFile();

        emitFileDownload (payloadFor (row.proposed, "text"));
        const auto dialogs = waitForFinishedDialogs (1);
        ASSERT_EQ (dialogs.size(), 1u);

        const auto& dialog = dialogs.front();
        EXPECT_EQ (dialog.workingDirectory, desktop().getFullPathName());

        for (const auto& expected : { juce::String ("--file-selection"),
                                      juce::String ("--save"),
                                      "--title=Save " + juce::String (row.shown),
                                      "--filename=" + juce::String (row.shown),
                                      juce::String ("--confirm-overwrite") })
            EXPECT_TRUE (dialog.args.contains (expected)) << "missing " << expected << " in: "
                                                          << dialog.args.joinIntoString (" | ");
    }
}

TEST_F (FileDownload, NamesWithoutAFileNameOpenNoDialog)
{
    struct Row { const char* what; const char* payload; };
    const Row rows[] = {
        { "no filename",             R"({ "content": "text" })" },
        { "null filename",           R"({ "filename": null, "content": "text" })" },
        { "empty filename",          R"({ "filename": "", "content": "text" })" },
        { "a folder path",           R"({ "filename": "notes/", "content": "text" })" },
        { "the parent folder",       R"({ "filename": "..", "content": "text" })" },
        { "a payload of plain text", R"("notes.txt")" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        emitFileDownload (row.payload);
    }

    // Events arrive in order: once this last one has opened its dialog, the ones before it
    // have all been handled.
    emitFileDownload (payloadFor ("last.txt", "text"));
    const auto dialogs = waitForFinishedDialogs (1);

    ASSERT_EQ (dialogs.size(), 1u);
    EXPECT_TRUE (dialogs.front().args.contains ("--title=Save last.txt"));
}

TEST_F (FileDownload, WritesUtf8WithCrLfLineEndsAndNothingElse)
{
    struct Row { const char* what; juce::String payload; const char* bytes; };
    const Row rows[] = {
        { "a LF b",          payloadFor ("notes.txt", "a\nb"),     "61 0d 0a 62" },
        { "a CR LF b",       payloadFor ("notes.txt", "a\r\nb"),   "61 0d 0a 62" },
        { "a CR b",          payloadFor ("notes.txt", "a\rb"),     "61 0d 62" },
        { "LF LF",           payloadFor ("notes.txt", "\n\n"),     "0d 0a 0d 0a" },
        { "CR CR LF",        payloadFor ("notes.txt", "\r\r\n"),   "0d 0d 0a" },
        { "no content",      R"({ "filename": "notes.txt" })",                   "" },
        { "null content",    R"({ "filename": "notes.txt", "content": null })",  "" },
    };

    for (const auto& row : rows)
        expectSavedBytes (row.what, row.payload, row.bytes);
}

// The page's text arrives in the native event as UTF-8 and is written as UTF-8, no BOM.
TEST_F (FileDownload, WritesNonAsciiTextAsUtf8WithoutAByteOrderMark)
{
    expectSavedBytes ("e acute",               payloadFor ("notes.txt", utf8 ("\xc3\xa9")), "c3 a9");
    expectSavedBytes ("e acute, escaped in JS", R"({ "filename": "notes.txt", "content": "\u00e9 \u20ac" })",
                      "c3 a9 20 e2 82 ac");
}

TEST_F (FileDownload, CancellingWritesNothing)
{
    const auto existing = desktop().getChildFile ("notes.txt");
    ASSERT_TRUE (existing.replaceWithText ("old"));

    emitFileDownload (payloadFor ("notes.txt", "new"));
    ASSERT_EQ (waitForFinishedDialogs (1).size(), 1u);

    // A later download that is confirmed has been handled after the cancelled one.
    const auto later = desktop().getChildFile ("later.txt");
    standIn().answerNextDialogs (later);
    emitFileDownload (payloadFor ("later.txt", "later"));
    ASSERT_TRUE (waitForFile (later));

    EXPECT_EQ (existing.loadFileAsString(), "old");
    EXPECT_EQ (desktop().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 2);
}

TEST_F (FileDownload, AnExistingFileIsReplacedWhole)
{
    const auto existing = desktop().getChildFile ("notes.txt");
    ASSERT_TRUE (existing.replaceWithText ("a much longer old text\nover two lines\n"));
    standIn().answerNextDialogs (existing);

    emitFileDownload (payloadFor ("notes.txt", "new"));
    runMessageLoopUntil ([&] { return existing.getSize() == 3; }, gorveltest::hangGuardMs (15000));

    EXPECT_EQ (bytesOf (existing), "6e 65 77");
}

TEST_F (FileDownload, TheFileIsWrittenWhenTheEditorIsClosedWhileTheDialogIsOpen)
{
    const auto target = desktop().getChildFile ("notes.txt");
    const auto release = home().getChildFile ("stand-in").getChildFile ("user-confirms");
    release.deleteFile();
    standIn().answerNextDialogs (target, release);

    emitFileDownload (payloadFor ("notes.txt", "kept\n"));
    ASSERT_TRUE (runMessageLoopUntil ([] { return standIn().dialogCalls().size() == 1; }, gorveltest::hangGuardMs (15000)));

    host->deleteEditor();
    runMessageLoopFor (300);
    ASSERT_TRUE (release.create());

    ASSERT_TRUE (waitForFile (target));
    EXPECT_EQ (bytesOf (target), "6b 65 70 74 0d 0a");
}

// The dialog starts in the desktop folder with exactly the proposed name's last path component;
// a name that leaves no plain file name there (empty, ".", "..", a folder) opens no dialog.
TEST_F (FileDownload, TheDialogStartsWithExactlyTheLastComponentOfTheProposedName)
{
    struct Row { const char* proposed; const char* shown; };   // shown: nullptr for no dialog
    const Row rows[] = {
        { ".",           nullptr },
        { "..",          nullptr },
        { "",            nullptr },
        { "/",           nullptr },
        { "notes/",      nullptr },
        { "a/.",         nullptr },
        { "a/..",        nullptr },
        { "a/b.txt",     "b.txt" },
        { "../x",        "x" },
        { "./x",         "x" },
        { "/x/",         nullptr },
        { ".x",          ".x" },
        { "...",         "..." },
        { "a b/c d.txt", "c d.txt" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE ("proposed \"" + juce::String (row.proposed) + "\"");
        standIn().log.deleteFile();

        // A row that opens no dialog is followed by one that does: events are handled in order,
        // so once that one's dialog has run, the row's event has been handled.
        emitFileDownload (payloadFor (row.proposed, "text"));

        if (row.shown == nullptr)
            emitFileDownload (payloadFor ("marker.txt", "text"));

        const auto dialogs = waitForFinishedDialogs (1);
        ASSERT_EQ (dialogs.size(), 1u) << standIn().log.loadFileAsString();

        const auto shown = juce::String (row.shown != nullptr ? row.shown : "marker.txt");
        const auto& dialog = dialogs.front();
        juce::StringArray namesAndTitles;

        for (const auto& arg : dialog.args)
            if (arg.startsWith ("--filename=") || arg.startsWith ("--title="))
                namesAndTitles.add (arg);

        EXPECT_EQ (namesAndTitles, juce::StringArray ("--title=Save " + shown, "--filename=" + shown));
        EXPECT_EQ (dialog.workingDirectory, desktop().getFullPathName());
    }
}
