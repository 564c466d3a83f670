// Measurement (not a test of speed): milliseconds from the start of the editor's construction
// until the fixture page's first script runs and finds the injected globals. Ten editors in
// one run; prints each time and the median. Run: xvfb-run -a editor_page_timing

#include "EditorHost.h"
#include "LoopbackHttpServer.h"
#include "ProductPageSeam.h"
#include "VirtualMidi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <vector>

namespace gorveltest
{
    TEST (PageTiming, EditorConstructionToGlobalsInTheFirstPageScript)
    {
        const LoopbackHttpServer server;
        ASSERT_NE (server.getPort(), 0);
        setProductPageAddress (server.urlFor ("product-page.html"));

        virtualmidi::reset();
        virtualmidi::addOutputDevice ("Out A");
        virtualmidi::addInputDevice ("In A");

        constexpr int runs = 10;
        std::vector<double> toGlobals, construction;

        for (int run = 0; run < runs; ++run)
        {
            auto processor = makeProcessor (PluginMode::plugin);

            // Date.now() in the page and this clock are the same wall clock.
            const auto started = (double) juce::Time::currentTimeMillis();
            const HostedEditor hosted (*processor);
            construction.push_back ((double) juce::Time::currentTimeMillis() - started);

            ASSERT_TRUE (hosted.waitForFixturePage());
            ASSERT_EQ (hosted.valueAsJson ("window.__gvFixture.firstScript.globals._gvInstanceId"), "\"string\"");

            const auto seenAt = (double) hosted.evaluate ("window.__gvFixture.firstScript.at").value;
            toGlobals.push_back (seenAt - started);

            std::cout << "run " << run + 1 << ": globals seen after " << toGlobals.back()
                      << " ms (constructor took " << construction.back() << " ms)" << std::endl;
        }

        const auto median = [] (std::vector<double> values)
        {
            std::sort (values.begin(), values.end());
            return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2.0;
        };

        // For comparison: a bare web view with native integration, which starts WebKit's process
        // in its constructor just as the editor's does.
        std::vector<double> bareWebView;

        for (int run = 0; run < runs; ++run)
        {
            const auto started = juce::Time::getMillisecondCounterHiRes();
            const juce::WebBrowserComponent webView (juce::WebBrowserComponent::Options{}.withNativeIntegrationEnabled());
            bareWebView.push_back (juce::Time::getMillisecondCounterHiRes() - started);
        }

        std::cout << "median of " << runs << ": " << median (toGlobals) << " ms to the globals, "
                  << median (construction) << " ms in the editor's constructor, "
                  << median (bareWebView) << " ms to construct a bare web view" << std::endl;

        setProductPageAddress ("about:blank");
        virtualmidi::reset();
    }
}
