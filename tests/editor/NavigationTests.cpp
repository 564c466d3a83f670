// The web view stays on the product page's origin: the page cannot take the native bridge to
// another site by a link or a location change.

#include "EditorTestSupport.h"

namespace gorveltest
{
    namespace
    {
        class Navigation  : public EditorTest {};

        enum class Way { link, location };

        juce::String navigateScript (Way way, const juce::String& target)
        {
            if (way == Way::location)
                return "window.location.href = " + jsString (target) + "; true";

            return "(function () { var a = document.createElement('a'); a.href = " + jsString (target) + ";"
                   " a.textContent = 'go'; document.body.appendChild(a); a.click(); return true; })()";
        }

        bool anyRequestFrom (const juce::StringArray& log, const juce::String& hostPrefix)
        {
            for (const auto& entry : log)
                if (entry.startsWith (hostPrefix))
                    return true;

            return false;
        }
    }

    TEST_F (Navigation, OtherOriginsAreRefusedAndTheProductPageStays)
    {
        const LoopbackHttpServer otherServer;
        ASSERT_NE (otherServer.getPort(), 0);

        const auto port = juce::String (server().getPort());
        const auto otherHost = "localhost:" + port;
        const auto otherPortHost = "127.0.0.1:" + juce::String (otherServer.getPort());

        struct Target
        {
            const char* label;
            Way way;
            juce::String address;
            juce::String hostThatMustNotBeAsked;   // as the request's Host header starts
        };

        const Target refused[]
        {
            { "other host name, link",     Way::link,     "http://" + otherHost + "/product-page.html?elsewhere", otherHost },
            { "other host name, location", Way::location, "http://" + otherHost + "/product-page.html?elsewhere", otherHost },
            { "other port, link",          Way::link,     "http://" + otherPortHost + "/product-page.html", otherPortHost },
            { "other port, location",      Way::location, "http://" + otherPortHost + "/product-page.html", otherPortHost },
            { "other scheme",              Way::location, "https://127.0.0.1:" + port + "/product-page.html", {} },
            { "remote site",               Way::link,     "https://example.invalid/", {} },
        };

        for (const auto& target : refused)
        {
            SCOPED_TRACE (target.label);

            auto processor = makeProcessor (PluginMode::plugin);
            const HostedEditor hosted (*processor);
            ASSERT_TRUE (hosted.waitForFixturePage());

            // A mark on this document: gone if any other document replaces it.
            ASSERT_TRUE (hosted.evaluate ("window.__gvStayMark = 'still here'; true").succeeded);
            server().clearRequestLog();

            ASSERT_TRUE (hosted.evaluate (navigateScript (target.way, target.address)).succeeded);
            runMessageLoopFor (1500);

            EXPECT_EQ (hosted.valueAsJson ("window.__gvStayMark"), "\"still here\"");
            EXPECT_EQ (hosted.valueAsJson ("location.href"), productPageUrl().quoted());

            if (target.hostThatMustNotBeAsked.isNotEmpty())
            {
                EXPECT_FALSE (anyRequestFrom (server().getRequestLog(), target.hostThatMustNotBeAsked));
                EXPECT_FALSE (anyRequestFrom (otherServer.getRequestLog(), target.hostThatMustNotBeAsked));
            }
        }
    }

    TEST_F (Navigation, TheProductPagesOwnOriginAndTheBlankPageAreAllowed)
    {
        const std::pair<Way, juce::String> allowed[]
        {
            { Way::link,     productPageUrl() + "?moved" },
            { Way::location, productPageUrl() + "?moved" },
            { Way::location, "about:blank" },
        };

        for (const auto& [way, address] : allowed)
        {
            SCOPED_TRACE (address.toStdString());

            auto processor = makeProcessor (PluginMode::plugin);
            const HostedEditor hosted (*processor);
            ASSERT_TRUE (hosted.waitForFixturePage());

            ASSERT_TRUE (hosted.evaluate (navigateScript (way, address)).succeeded);
            EXPECT_TRUE (runMessageLoopUntil ([&hosted, expected = address.quoted()] { return hosted.valueAsJson ("location.href") == expected; }, 10000));
        }
    }
}
