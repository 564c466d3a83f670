#include "PageAccess.h"
#include "MessageLoop.h"

#include <memory>

namespace gorveltest
{
    namespace
    {
        /** The text as a JavaScript string literal made of ASCII characters only. */
        juce::String asciiStringLiteral (const juce::String& text)
        {
            return juce::JSON::toString (juce::var (text), juce::JSON::FormatOptions{}.withSpacing (juce::JSON::Spacing::none)
                                                                                      .withEncoding (juce::JSON::Encoding::ascii));
        }

        // JUCE 8.0.6's Linux web view sends each message between the app and its WebKit process
        // as a length in characters followed by that many UTF-8 bytes, so a message that holds a
        // non-ASCII character arrives cut short and is dropped. The harness keeps its own traffic
        // ASCII both ways: the script travels as an ASCII string literal that the page evaluates,
        // and the page answers with JSON in which every non-ASCII character is escaped.
        juce::String asciiSafeEvaluation (const juce::String& script)
        {
            return "(function () {"
                   " var answer;"
                   " try { var value = (0, eval)(" + asciiStringLiteral (script) + ");"
                   " answer = value === undefined ? {} : { value: value }; }"
                   " catch (e) { answer = { error: String(e) }; }"
                   " return JSON.stringify(answer).replace(/[\\u007f-\\uffff]/g, function (c) {"
                   " return '\\\\u' + ('000' + c.charCodeAt(0).toString(16)).slice(-4); });"
                   " })()";
        }
    }

    ScriptResult evaluateInPage (juce::WebBrowserComponent& webView, const juce::String& script, int timeoutMs)
    {
        // The answer may come after the wait has given up, so it goes to a shared record.
        auto result = std::make_shared<ScriptResult>();

        webView.evaluateJavascript (asciiSafeEvaluation (script), [result] (juce::WebBrowserComponent::EvaluationResult r)
        {
            result->completed = true;

            if (const auto* error = r.getError())
            {
                result->error = error->message.isNotEmpty() ? error->message : juce::String ("script failed");
                return;
            }

            const auto answer = juce::JSON::parse (r.getResult()->toString());

            if (answer.hasProperty ("error"))
            {
                result->error = answer["error"].toString();
                return;
            }

            result->succeeded = true;
            result->value = answer.hasProperty ("value") ? answer["value"] : juce::var::undefined();
        });

        runMessageLoopUntil ([&] { return result->completed; }, timeoutMs);
        return *result;
    }

    juce::String pageValueAsJson (juce::WebBrowserComponent& webView, const juce::String& expression)
    {
        const auto result = evaluateInPage (webView, "JSON.stringify(" + expression + ")");

        if (! result.completed)
            return "no answer from the page";

        if (! result.succeeded)
            return "error: " + result.error;

        return result.value.isUndefined() ? juce::String ("undefined") : result.value.toString();
    }

    juce::WebBrowserComponent* findWebView (juce::Component& root)
    {
        for (auto* child : root.getChildren())
        {
            if (auto* webView = dynamic_cast<juce::WebBrowserComponent*> (child))
                return webView;

            if (auto* nested = findWebView (*child))
                return nested;
        }

        return nullptr;
    }

    bool waitForFixturePage (juce::WebBrowserComponent& webView, int timeoutMs)
    {
        return runMessageLoopUntil ([&]
        {
            const auto ready = evaluateInPage (webView, "!! (window.__gvFixture && window.__gvFixture.loaded)", 2000);

            if (ready.succeeded && (bool) ready.value)
                return true;

            runMessageLoopFor (20);
            return false;
        }, timeoutMs);
    }

    void PageEventRecorder::listenTo (const juce::String& eventId)
    {
        evaluateInPage (webView, "window.__gvFixture.listen(" + juce::JSON::toString (eventId) + ")");
    }

    juce::Array<juce::var> PageEventRecorder::getEvents() const
    {
        const auto result = evaluateInPage (webView, "window.__gvFixture ? window.__gvFixture.events : []");

        if (const auto* events = result.value.getArray())
            return *events;

        return {};
    }

    juce::Array<juce::var> PageEventRecorder::waitForEvents (int count, int timeoutMs) const
    {
        juce::Array<juce::var> events;

        runMessageLoopUntil ([&]
        {
            events = getEvents();

            if (events.size() >= count)
                return true;

            runMessageLoopFor (10);
            return false;
        }, timeoutMs);

        return events;
    }

    void PageEventRecorder::clear()
    {
        evaluateInPage (webView, "window.__gvFixture.events.length = 0");
    }
}
