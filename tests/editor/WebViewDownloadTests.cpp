// The page writes a file only through "fileDownload", which always asks the user: the web view
// saves nothing by itself, whether the page clicks a download link or opens an attachment, and
// the product page stays.

#include "EditorTestSupport.h"
#include "MachineSpeed.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace gorveltest
{
    namespace
    {
        class WebViewDownloads  : public EditorTest {};

        /** A fresh home folder with a download folder of its own, for the web views started while
            it exists (their processes inherit the environment); WebKit's caches go elsewhere, so
            that every file under the home folder is one written for the user.
        */
        class TemporaryHome
        {
        public:
            TemporaryHome()
            {
                home.createDirectory();
                home.getChildFile ("Downloads").createDirectory();
                userDirsFile.create();
                userDirsFile.replaceWithText ("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");

                const std::pair<const char*, juce::File> variables[]
                {
                    { "HOME",            home },
                    { "XDG_CONFIG_HOME", home.getChildFile (".config") },
                    { "XDG_CACHE_HOME",  root.getChildFile ("cache") },
                    { "XDG_DATA_HOME",   root.getChildFile ("data") },
                };

                for (const auto& [name, folder] : variables)
                {
                    if (const auto* value = std::getenv (name))
                        savedVariables[name] = value;
                    else
                        savedVariables[name] = std::nullopt;

                    ::setenv (name, folder.getFullPathName().toRawUTF8(), 1);
                }
            }

            ~TemporaryHome()
            {
                for (const auto& [name, value] : savedVariables)
                {
                    if (value.has_value())
                        ::setenv (name.c_str(), value->c_str(), 1);
                    else
                        ::unsetenv (name.c_str());
                }

                root.deleteRecursively();
            }

            /** Every file under the home folder but the one that names the download folder. */
            juce::StringArray filesWritten() const
            {
                juce::StringArray paths;

                for (const auto& entry : juce::RangedDirectoryIterator (home, true, "*", juce::File::findFiles))
                    if (entry.getFile() != userDirsFile)
                        paths.add (entry.getFile().getRelativePathFrom (home));

                return paths;
            }

        private:
            const juce::File root { juce::File::getSpecialLocation (juce::File::tempDirectory)
                                        .getNonexistentChildFile ("gorvel-home", {}, false) };
            const juce::File home { root.getChildFile ("home") };
            const juce::File userDirsFile { home.getChildFile (".config/user-dirs.dirs") };
            std::map<std::string, std::optional<std::string>> savedVariables;

            JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TemporaryHome)
        };

        juce::String clickDownloadLink (const juce::String& address, const juce::String& fileName)
        {
            return "(function () { var a = document.createElement('a'); a.href = " + jsString (address) + ";"
                   " a.download = " + jsString (fileName) + "; a.textContent = 'save';"
                   " document.body.appendChild(a); a.click(); return true; })()";
        }

        juce::String navigateTo (const juce::String& address)
        {
            return "window.location.href = " + jsString (address) + "; true";
        }
    }

    TEST_F (WebViewDownloads, ThePageSavesNoFileByItselfAndStays)
    {
        server().setCannedResponse ("attachment.txt", { "200 OK", { "Content-Type: text/plain; charset=utf-8",
                                                                    "Content-Disposition: attachment; filename=\"report.txt\"" },
                                                        "text served as an attachment" });
        server().setCannedResponse ("unshowable.bin", { "200 OK", { "Content-Type: application/x-gorvel-unshowable" },
                                                        "bytes that the view cannot show" });
        struct Attempt
        {
            const char* label;
            juce::String script;
            juce::String requestTarget;     // what the web view asks the server for, if anything
        };

        const Attempt attempts[]
        {
            { "download link to a data: address",
              clickDownloadLink ("data:text/plain,written%20by%20the%20page", "notes.txt"), {} },
            { "download link to the page's own address",
              clickDownloadLink (server().urlFor ("product-page.html?copy"), "copy.html"), "/product-page.html?copy" },
            { "navigation to an attachment",
              navigateTo (server().urlFor ("attachment.txt")), "/attachment.txt" },
            { "navigation to a type that the view cannot show",
              navigateTo (server().urlFor ("unshowable.bin")), "/unshowable.bin" },
        };

        for (const auto& attempt : attempts)
        {
            SCOPED_TRACE (attempt.label);

            const TemporaryHome home;
            auto processor = makeProcessor (PluginMode::plugin);
            const HostedEditor hosted (*processor);
            ASSERT_TRUE (hosted.waitForFixturePage());

            ASSERT_TRUE (hosted.evaluate ("window.__gvStayMark = 'still here'; true").succeeded);
            server().clearRequestLog();

            ASSERT_TRUE (hosted.evaluate (attempt.script).succeeded);

            if (attempt.requestTarget.isNotEmpty())
            {
                ASSERT_TRUE (server().waitForRequest (attempt.requestTarget, gorveltest::hangGuardMs (10000)));
            }

            // A download that WebKit saves lands in the download folder well within this time.
            EXPECT_FALSE (runMessageLoopUntil ([&] { return ! home.filesWritten().isEmpty(); }, 3000))
                << home.filesWritten().joinIntoString (", ");

            EXPECT_EQ (hosted.valueAsJson ("window.__gvStayMark"), "\"still here\"");
            EXPECT_EQ (hosted.valueAsJson ("location.href"), productPageUrl().quoted());
        }
    }
}
