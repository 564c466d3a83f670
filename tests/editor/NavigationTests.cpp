// The web view stays on the product page's origin: the page cannot take the native bridge to
// another site by a link, a location change or one of its own addresses that redirects, and a
// refused navigation leaves the page as it is. A product page that is unreachable, redirected to
// another origin or not showable shows a plain text (the framework's load-error page) in place
// of an empty view.

#include "EditorTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>
#include "MachineSpeed.h"

namespace gorveltest
{
    namespace
    {
        // Provides server(), productPageUrl() and setProductPageAddress(), which every test here
        // uses for the fixture's own HTTP server and product page address.
        class Navigation  : public EditorTest {};

        // The two ways a page can leave for another address: clicking an anchor it adds, or
        // assigning location.href.
        enum class Way { link, location };

        // Both scripts end by returning true, so evaluate() succeeds once the navigation has been
        // started, whatever the web view then decides. The target always passes through jsString,
        // so any address becomes one string literal.
        juce::String navigateScript (Way way, const juce::String& target)
        {
            if (way == Way::location)
                return "window.location.href = " + jsString (target) + "; true";

            // The anchor is added to the document and clicked, so the web view is asked about a
            // link navigation, not a script location change.
            return "(function () { var a = document.createElement('a'); a.href = " + jsString (target) + ";"
                   " a.textContent = 'go'; document.body.appendChild(a); a.click(); return true; })()";
        }

        /** A same-origin frame that the page adds to itself, whose request shows when the web
            view has decided on everything the page asked for before. */
        const juce::String afterRefusal { "product-page.html?frame-after-refusal" };

        // Adds an iframe for the given address. Its request reaching the server is the fence used
        // after each navigation attempt.
        juce::String addFrameScript (const juce::String& address)
        {
            return "(function () { var f = document.createElement('iframe'); f.src = " + jsString (address) + ";"
                   " document.body.appendChild(f); return true; })()";
        }

        // Matches each log entry by its start, so passing a Host value such as "localhost:" plus
        // the port finds any request sent under that host name. An empty log gives false.
        bool anyRequestFrom (const juce::StringArray& log, const juce::String& hostPrefix)
        {
            for (const auto& entry : log)
                if (entry.startsWith (hostPrefix))
                    return true;

            return false;
        }

        /** A port on 127.0.0.1 that is bound but never listens: every connection is refused. */
        class RefusingPort
        {
        public:
            // Binds to port 0 on loopback so the system picks a free port, then reads it back with
            // getsockname. If socket, bind or getsockname fails, port stays 0, which the test
            // checks before using it.
            RefusingPort()
            {
                sockaddr_in address {};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
                socklen_t length = sizeof (address);

                // socket is set by its default member initializer before this body runs, so a
                // failed socket() (-1) skips binding.
                if (socket >= 0
                     && ::bind (socket, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0
                     && ::getsockname (socket, reinterpret_cast<sockaddr*> (&address), &length) == 0)
                    port = ntohs (address.sin_port);
            }

            // Closing releases the port. While the object lives, the port stays bound without
            // listening, so connections to it are refused rather than answered.
            ~RefusingPort()   { if (socket >= 0) ::close (socket); }

            int getPort() const noexcept   { return port; }

        private:
            // SOCK_CLOEXEC keeps the descriptor out of any process this one starts, so only this
            // object holds the port.
            const int socket = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int port = 0;

            JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RefusingPort)
        };
    }

    // Each target runs on a fresh editor, so a refusal in one case leaves nothing behind for the
    // next.
    TEST_F (Navigation, OtherOriginsAreRefusedAndTheProductPageStays)
    {
        // A second server whose port differs from the fixture's. Its log shows whether a refused
        // "other port" navigation reached it anyway.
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

        // The "other scheme" and "remote site" targets have no host to check, so for them only the
        // stay mark and the address are compared.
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
            // Cleared after the page has loaded, so the log holds only requests caused by the
            // navigation attempt and the frame.
            server().clearRequestLog();

            ASSERT_TRUE (hosted.evaluate (navigateScript (target.way, target.address)).succeeded);

            // The web view asks about a frame that the page adds afterwards only after it asked
            // about the navigation, and carries out the answers in that order: once the frame's
            // request arrives, the navigation has been refused or has taken the page away.
            ASSERT_TRUE (hosted.evaluate (addFrameScript (server().urlFor (afterRefusal))).succeeded);
            // The frame is same-origin and allowed, so its request must arrive. A page that never
            // asks for it fails here, not as a hang in the checks below.
            EXPECT_TRUE (server().waitForRequest ("/" + afterRefusal)) << "the page did not ask for its frame";

            // The mark survives only if no other document replaced this one, even for a moment.
            EXPECT_EQ (hosted.valueAsJson ("window.__gvStayMark"), "\"still here\"");
            // valueAsJson returns JSON text, so the expected address is compared with its double
            // quotes.
            EXPECT_EQ (hosted.valueAsJson ("location.href"), productPageUrl().quoted());

            // Each log is searched for requests sent under the target's Host. A refused navigation
            // must have sent none to either server.
            if (target.hostThatMustNotBeAsked.isNotEmpty())
            {
                EXPECT_FALSE (anyRequestFrom (server().getRequestLog(), target.hostThatMustNotBeAsked));
                EXPECT_FALSE (anyRequestFrom (otherServer.getRequestLog(), target.hostThatMustNotBeAsked));
            }
        }
    }

    // The same origin with a new query, and about:blank, must be followed: the page's address
    // becomes the target within the wait.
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
            // The target is captured once in quoted form, so each pass compares JSON text with
            // JSON text.
            EXPECT_TRUE (runMessageLoopUntil ([&hosted, expected = address.quoted()] { return hosted.valueAsJson ("location.href") == expected; }, gorveltest::hangGuardMs (10000)));
        }
    }
}

namespace gorveltest
{
    // The first step goes to an address on the product page's own origin, which is allowed. The
    // server answers it with a redirect whose Location is another origin, and the web view must
    // refuse that second step.
    TEST_F (Navigation, AnOwnAddressThatRedirectsToAnotherOriginIsRefusedAndTheProductPageStays)
    {
        const LoopbackHttpServer otherServer;
        ASSERT_NE (otherServer.getPort(), 0);

        // The fixture's server reached as "localhost", which the origin check treats as a
        // different host from 127.0.0.1.
        const auto otherHost = "localhost:" + juce::String (server().getPort());
        const auto otherPortHost = "127.0.0.1:" + juce::String (otherServer.getPort());

        // A 302 and a 307 both lead off the origin. Each canned response has a Location header and
        // an empty body.
        server().setCannedResponse ("redirect-to-other-host", { "302 Found", { "Location: http://" + otherHost + "/product-page.html?elsewhere" }, {} });
        server().setCannedResponse ("redirect-to-other-port", { "307 Temporary Redirect", { "Location: http://" + otherPortHost + "/product-page.html" }, {} });

        struct Redirect
        {
            Way way;
            juce::String path;
            juce::String hostThatMustNotBeAsked;   // as the request's Host header starts
        };

        const Redirect redirects[]
        {
            { Way::link,     "redirect-to-other-host", otherHost },
            { Way::location, "redirect-to-other-host", otherHost },
            { Way::location, "redirect-to-other-port", otherPortHost },
        };

        for (const auto& redirect : redirects)
        {
            SCOPED_TRACE ((redirect.path + (redirect.way == Way::link ? ", link" : ", location")).toStdString());

            auto processor = makeProcessor (PluginMode::plugin);
            const HostedEditor hosted (*processor);
            ASSERT_TRUE (hosted.waitForFixturePage());

            ASSERT_TRUE (hosted.evaluate ("window.__gvStayMark = 'still here'; true").succeeded);
            server().clearRequestLog();

            ASSERT_TRUE (hosted.evaluate (navigateScript (redirect.way, server().urlFor (redirect.path))).succeeded);
            // Confirms the allowed first request reached the server before checking that its
            // redirect was not followed.
            ASSERT_TRUE (server().waitForRequest ("/" + redirect.path));

            // The refused redirect ends the load; an error page that replaced the product page
            // would be shown well within this time.
            EXPECT_FALSE (runMessageLoopUntil ([&] { return hosted.valueAsJson ("location.href") != productPageUrl().quoted(); }, 3000))
                << hosted.valueAsJson ("location.href");

            // The mark shows the product page's document is the same one, not a reload of it.
            EXPECT_EQ (hosted.valueAsJson ("window.__gvStayMark"), "\"still here\"");
            // Neither server may see a request under the redirect's target host, whether a second
            // request to the fixture's port or one to the other port.
            EXPECT_FALSE (anyRequestFrom (server().getRequestLog(), redirect.hostThatMustNotBeAsked));
            EXPECT_FALSE (anyRequestFrom (otherServer.getRequestLog(), redirect.hostThatMustNotBeAsked));
        }
    }

    // The product page address points at a bound port that refuses connections, so the very first
    // load fails.
    TEST_F (Navigation, AnUnreachableProductPageShowsTheLoadErrorText)
    {
        // Kept alive for the whole test, so the port stays bound and nothing else can start
        // listening on it in the meantime.
        const RefusingPort refusingPort;
        ASSERT_NE (refusingPort.getPort(), 0);
        // Set before makeProcessor, so the editor created next loads from this address.
        setProductPageAddress ("http://127.0.0.1:" + juce::String (refusingPort.getPort()) + "/product-page.html");

        auto processor = makeProcessor (PluginMode::plugin);
        const HostedEditor hosted (*processor);

        // The load-error page is a data: URL of plain text. valueAsJson quotes the address, hence
        // the leading double quote in the prefix.
        EXPECT_TRUE (runMessageLoopUntil ([&] { return hosted.valueAsJson ("location.href").startsWith ("\"data:text/plain,"); }, gorveltest::hangGuardMs (15000)))
            << hosted.valueAsJson ("location.href");

        // The error text that the address carries is what the page shows.
        const auto shownText = hosted.valueAsJson ("document.body.innerText.trim()");
        // An empty body would pass the comparison below vacuously, so it is ruled out first.
        EXPECT_NE (shownText, "\"\"");
        // Decodes the percent-encoded part of the address after the prefix and trims it, as the
        // shown text is trimmed too.
        EXPECT_EQ (shownText, hosted.valueAsJson ("decodeURIComponent(location.href.substring('data:text/plain,'.length)).trim()"));
    }

    // Three product pages that fail in different ways each end on the plain-text page, with a
    // reason that tells the redirect apart from the pages that cannot be shown.
    TEST_F (Navigation, AProductPageThatIsRedirectedElsewhereOrCannotBeShownShowsAPlainTextInstead)
    {
        const auto otherHost = "localhost:" + juce::String (server().getPort());

        server().setCannedResponse ("redirect-to-other-host", { "302 Found", { "Location: http://" + otherHost + "/product-page.html" }, {} });
        // Content-Disposition: attachment marks the HTML body as a download, not a page to show.
        server().setCannedResponse ("attachment.html", { "200 OK", { "Content-Type: text/html",
                                                                     "Content-Disposition: attachment; filename=\"page.html\"" },
                                                         "<p>served as an attachment</p>" });
        // A content type made up for this test, so no web view can display it.
        server().setCannedResponse ("unshowable.bin", { "200 OK", { "Content-Type: application/x-gorvel-unshowable" },
                                                        "bytes that the view cannot show" });

        // The product page's address, and what the text says.
        const std::pair<const char*, const char*> cases[]
        {
            { "redirect-to-other-host", "redirected to an address that is not allowed" },
            { "attachment.html",        "cannot be shown" },
            { "unshowable.bin",         "cannot be shown" },
        };

        for (const auto& [path, reason] : cases)
        {
            SCOPED_TRACE (path);
            // Each case sets its own address before its processor is made, and clears the log so
            // only this load's requests are checked.
            setProductPageAddress (server().urlFor (path));
            server().clearRequestLog();

            auto processor = makeProcessor (PluginMode::plugin);
            const HostedEditor hosted (*processor);

            EXPECT_TRUE (runMessageLoopUntil ([&] { return hosted.valueAsJson ("location.href").startsWith ("\"data:text/plain,"); }, gorveltest::hangGuardMs (15000)))
                << hosted.valueAsJson ("location.href");
            EXPECT_TRUE (hosted.valueAsJson ("document.body.innerText").contains (reason))
                << hosted.valueAsJson ("document.body.innerText");
            // The redirect is never followed, so no request reaches the server under the localhost
            // name. For the other two cases this holds trivially.
            EXPECT_FALSE (anyRequestFrom (server().getRequestLog(), otherHost));
        }
    }

    TEST_F (Navigation, ASchemesDefaultPortNamesTheSameOrigin)
    {
        // WebKit leaves default ports out of the addresses it asks about, so a ":443" or ":80"
        // comes in through the product page's own address; both spellings are one origin.
        struct Case
        {
            const char* candidate;
            bool allowed;
        };

        const std::pair<const char*, std::vector<Case>> productPages[]
        {
            { "https://127.0.0.1:443/app/", { { "https://127.0.0.1/app/next",     true },
                                              { "https://127.0.0.1:443/app/next", true },
                                              { "https://127.0.0.1:8443/app/",    false },
                                              { "http://127.0.0.1/app/",          false } } },
            { "https://127.0.0.1/app/",     { { "https://127.0.0.1:443/app/next", true },
                                              { "http://127.0.0.1:443/app/",      false } } },
            { "http://127.0.0.1:80/app/",   { { "http://127.0.0.1/app/next",      true },
                                              { "https://127.0.0.1:80/app/",      false } } },
            { "http://127.0.0.1/app/",      { { "http://127.0.0.1:80/app/next",   true },
                                              { "http://127.0.0.1:443/app/",      false } } },
        };

        for (const auto& [productPage, cases] : productPages)
        {
            // A new processor is made for each product page, so each editor judges candidates
            // against the address set just before it.
            setProductPageAddress (productPage);

            auto processor = makeProcessor (PluginMode::plugin);
            const HostedEditor hosted (*processor);

            for (const auto& c : cases)
                EXPECT_EQ (hosted.getWebView().pageAboutToLoad (c.candidate), c.allowed) << productPage << " asks for " << c.candidate;
        }
    }
}
