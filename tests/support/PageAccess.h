#pragma once

#include <JuceHeader.h>
#include "MachineSpeed.h"

namespace gorveltest
{
    /** The result of a script run in a page. */
    struct ScriptResult
    {
        bool completed = false;     // false: no answer within the time allowed
        bool succeeded = false;     // false: the script threw, or did not run
        juce::var value;            // the script's value, converted through JSON (undefined when none)
        juce::String error;
    };

    /** Runs the script in the web view's page and waits (pumping the message loop) for its value.
        Any text may be used in both directions: the harness keeps its own messages to and from the
        web view's process ASCII (see PageAccess.cpp).
    */
    ScriptResult evaluateInPage (juce::WebBrowserComponent& webView, const juce::String& script, int timeoutMs = gorveltest::hangGuardMs (10000));

    /** The value of the expression as the page's JSON.stringify writes it, or "undefined" when
        it writes nothing (undefined, a function) or the expression throws (then "error: …").
    */
    juce::String pageValueAsJson (juce::WebBrowserComponent& webView, const juce::String& expression);

    /** The first juce::WebBrowserComponent among the component's descendants, or null. */
    juce::WebBrowserComponent* findWebView (juce::Component& root);

    /** Waits until the page in the web view is a fully loaded fixture page (tests/fixtures),
        i.e. its load event has fired.
    */
    bool waitForFixturePage (juce::WebBrowserComponent& webView, int timeoutMs = gorveltest::hangGuardMs (15000));

    /** Reads the events that the fixture page's listeners recorded: an array of
        { "id": event id, "payload": payload }, oldest first.
    */
    class PageEventRecorder
    {
    public:
        explicit PageEventRecorder (juce::WebBrowserComponent& webViewToRead) : webView (webViewToRead) {}

        /** Also records the event id from now on (the page records "midiReceive" and
            "midiPortsChanged" from its first script on).
        */
        void listenTo (const juce::String& eventId);

        juce::Array<juce::var> getEvents() const;

        /** Waits until at least count events have been recorded; returns them. */
        juce::Array<juce::var> waitForEvents (int count, int timeoutMs = gorveltest::hangGuardMs (10000)) const;

        void clear();

    private:
        juce::WebBrowserComponent& webView;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PageEventRecorder)
    };
}
