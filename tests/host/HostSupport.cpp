/*
 * Gives the tests a host built from JUCE's plug-in classes. TestHost registers the VST3 and LV2
 * formats behind one static pointer, and describe and instantiate reach the built bundles through
 * it. The state helpers take the plug-in's own JSON text out of the format-specific blob that
 * getStateInformation returns, and splice new text back in. The MIDI helpers convert between
 * vectors and MidiBuffer, runBlock passes noise and MIDI through one processBlock call, and
 * EditorWindow puts an editor on the desktop.
 */
#include "HostSupport.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <dlfcn.h>
#include <iomanip>
#include <map>

namespace juce::detail
{
    // JUCE's Linux message-queue step (juce_Messaging_linux.cpp): with false it blocks in the
    // event queue's poll until something is dispatched.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace gorvelhost
{
    namespace
    {
        // Set by a constructed TestHost and cleared by its destructor; formats() reads it, so
        // every describe or instantiate call needs a live host.
        TestHost* theHost = nullptr;

        // The plug-in wrapper's name for its state property in LV2 (the LV2 URI and "StateString").
        constexpr const char* lv2StateProperty = "StateString>";

        /** Position and length of the LV2 state literal's text inside the host's Turtle. */
        juce::Range<int> lv2StateLiteral (const juce::String& turtle)
        {
            // Finds the property name, then the first quote after it and the next quote after
            // that. For x:StateString> "QUJD" . the range covers QUJD. A missing property or quote
            // gives an empty range, as does an empty literal, and callers treat all of these as no
            // state.
            const auto property = turtle.indexOf (lv2StateProperty);
            if (property < 0)
                return {};

            const auto open = turtle.indexOfChar (property, '"');
            const auto close = open < 0 ? -1 : turtle.indexOfChar (open + 1, '"');
            return close < 0 ? juce::Range<int>() : juce::Range<int> (open + 1, close);
        }

        juce::MemoryBlock toBlock (const juce::String& text)
        {
            // Only the string's UTF-8 bytes, without a terminating NUL, so encoded or appended
            // text carries no extra byte.
            return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
        }

        /** VST3: the component state is the plug-in's text followed by the wrapper's private
            data, which starts with a NUL byte. */
        size_t endOfPluginText (const juce::MemoryBlock& componentState)
        {
            const auto* data = static_cast<const char*> (componentState.getData());
            // For bytes 'a','b','\0','x' the result is 2; with no NUL, find returns the end and
            // the whole size counts as text.
            return (size_t) (std::find (data, data + componentState.getSize(), '\0') - data);
        }

        int ignoreXError (Display*, XErrorEvent*)
        {
            return 0;
        }

        /** JUCE installs a forgiving X error handler only in applications made with
            START_JUCE_APPLICATION. A host made of JUCE's classes alone must install one, as
            every host does, or Xlib's default handler ends the process at the first error that
            a plug-in's window code provokes (without a window manager, JUCE asks for window
            manager atoms that do not exist). */
        void installXErrorHandler()
        {
            // The library is looked up by name at run time and its handle stays open; when either
            // lookup fails no handler is installed and Xlib's default stays.
            if (auto* x11 = dlopen ("libX11.so.6", RTLD_NOW))
                if (auto* setHandler = reinterpret_cast<XErrorHandler (*) (XErrorHandler)> (dlsym (x11, "XSetErrorHandler")))
                    setHandler (ignoreXError);
        }
    }

    //==============================================================================
    TestHost::TestHost()
    {
        jassert (theHost == nullptr);
        installXErrorHandler();
        formatManager.addFormat (new juce::VST3PluginFormat());
        formatManager.addFormat (new juce::LV2PluginFormat());
        theHost = this;
    }

    TestHost::~TestHost()
    {
        theHost = nullptr;
    }

    juce::AudioPluginFormatManager& TestHost::formats()
    {
        jassert (theHost != nullptr);
        return theHost->formatManager;
    }

    const std::vector<BuiltPlugin>& builtPlugins()
    {
        // Built once, on the first call, from the bundle paths the build passes in; the format
        // names must equal JUCE's, because describe compares them.
        static const std::vector<BuiltPlugin> plugins {
            { PluginKind::vst3, "VST3", GORVEL_VST3_BUNDLE },
            { PluginKind::lv2,  "LV2",  GORVEL_LV2_BUNDLE }
        };
        return plugins;
    }

    juce::PluginDescription describe (const BuiltPlugin& plugin)
    {
        // Cached per plug-in kind, so each bundle is scanned once per run; failures are not
        // cached, so they are scanned and reported again on the next call.
        static std::map<PluginKind, juce::PluginDescription> cache;

        if (const auto found = cache.find (plugin.kind); found != cache.end())
            return found->second;

        for (auto* format : TestHost::formats().getFormats())
        {
            if (format->getName() != plugin.formatName)
                continue;

            juce::OwnedArray<juce::PluginDescription> types;
            format->findAllTypesForFile (types, plugin.bundlePath);

            if (types.size() == 1)
                return cache[plugin.kind] = *types.getFirst();

            ADD_FAILURE() << plugin.formatName << ": " << types.size() << " plug-in types in " << plugin.bundlePath;
            return {};
        }

        ADD_FAILURE() << "the host has no " << plugin.formatName << " format";
        return {};
    }

    std::unique_ptr<juce::AudioPluginInstance> instantiate (const BuiltPlugin& plugin, double sampleRate, int maxBlockSize)
    {
        const auto description = describe (plugin);
        juce::String error;
        auto instance = TestHost::formats().createPluginInstance (description, sampleRate, maxBlockSize, error);

        if (instance == nullptr)
        {
            ADD_FAILURE() << plugin.formatName << " instance not created: " << error;
            return {};
        }

        // Buses are enabled before prepareToPlay so the channel counts that runBlock reads include
        // every bus the plug-in offers.
        instance->enableAllBuses();
        instance->prepareToPlay (sampleRate, maxBlockSize);
        return instance;
    }

    //==============================================================================
    juce::String pluginStateText (const BuiltPlugin& plugin, const juce::MemoryBlock& hostState)
    {
        if (plugin.kind == PluginKind::vst3)
        {
            const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
            const auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;
            juce::MemoryBlock componentState;

            if (component == nullptr || ! componentState.fromBase64Encoding (component->getAllSubText()))
                return {};

            // Only the bytes before the first NUL, read as UTF-8; the wrapper's private data is
            // dropped.
            return juce::String::fromUTF8 (static_cast<const char*> (componentState.getData()),
                                           (int) endOfPluginText (componentState));
        }

        // LV2: the host blob is Turtle text, and the quoted literal is base64 of the plug-in's
        // state text.
        const auto turtle = hostState.toString();
        const auto literal = lv2StateLiteral (turtle);
        juce::MemoryBlock pluginState;

        // A missing literal or text that is not base64 gives an empty string, which
        // savedPluginState parses as no object.
        if (literal.isEmpty() || ! pluginState.fromBase64Encoding (turtle.substring (literal.getStart(), literal.getEnd())))
            return {};

        return pluginState.toString();
    }

    juce::MemoryBlock withPluginStateText (const BuiltPlugin& plugin, const juce::MemoryBlock& hostState, const juce::String& text)
    {
        if (plugin.kind == PluginKind::vst3)
        {
            const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
            auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;
            juce::MemoryBlock oldState;

            if (component == nullptr || ! oldState.fromBase64Encoding (component->getAllSubText()))
                return {};

            // The new text, then the wrapper's private data as it was.
            auto newState = toBlock (text);
            // Keeps the old block from its NUL onward: old bytes 'o','l','d','\0','p' with new
            // text "{}" give '{','}','\0','p'.
            const auto textEnd = endOfPluginText (oldState);
            newState.append (static_cast<const char*> (oldState.getData()) + textEnd, oldState.getSize() - textEnd);

            component->deleteAllTextElements();
            component->addTextElement (newState.toBase64Encoding());

            juce::MemoryBlock result;
            juce::AudioProcessor::copyXmlToBinary (*xml, result);
            return result;
        }

        const auto turtle = hostState.toString();
        const auto literal = lv2StateLiteral (turtle);

        if (literal.isEmpty())
            return {};

        // The base64 of the new text takes the old literal's place between the same quotes; the
        // rest of the Turtle is kept.
        return toBlock (turtle.replaceSection (literal.getStart(), literal.getLength(), toBlock (text).toBase64Encoding()));
    }

    juce::var savedPluginState (const BuiltPlugin& plugin, juce::AudioPluginInstance& instance)
    {
        juce::MemoryBlock hostState;
        instance.getStateInformation (hostState);
        // Empty or unparsable text gives a void var.
        return juce::JSON::parse (pluginStateText (plugin, hostState));
    }

    void restorePluginState (const BuiltPlugin& plugin, juce::AudioPluginInstance& instance, const juce::String& jsonText)
    {
        juce::MemoryBlock hostState;
        // Starts from the instance's current blob, so only the plug-in's text changes and the
        // wrapper's own data goes back as it was.
        instance.getStateInformation (hostState);

        const auto newState = withPluginStateText (plugin, hostState, jsonText);
        // ASSERT_FALSE returns from this function on failure, so an empty blob never reaches
        // setStateInformation.
        ASSERT_FALSE (newState.isEmpty()) << "no plug-in state found in the " << plugin.formatName << " host state";

        instance.setStateInformation (newState.getData(), (int) newState.getSize());
    }

    juce::String pluginStateJson (const juce::String& instanceId, const juce::String& pageState, int editorWidth, int editorHeight)
    {
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty ("instanceId", instanceId);
        object->setProperty ("state", pageState);
        object->setProperty ("editorW", editorWidth);
        object->setProperty ("editorH", editorHeight);
        // The var takes ownership of the released object through its reference count.
        return juce::JSON::toString (juce::var (object.release()));
    }

    //==============================================================================
    std::ostream& operator<< (std::ostream& os, const TimedMidi& event)
    {
        os << "{";
        for (const auto byte : event.bytes)
            os << " " << std::hex << std::setw (2) << std::setfill ('0') << (int) byte << std::dec;
        return os << " @" << event.samplePosition << " }";
    }

    juce::MidiBuffer toMidiBuffer (const std::vector<TimedMidi>& events)
    {
        juce::MidiBuffer midi;

        for (const auto& event : events)
            midi.addEvent (event.bytes.data(), (int) event.bytes.size(), event.samplePosition);

        return midi;
    }

    std::vector<TimedMidi> eventsOf (const juce::MidiBuffer& midi)
    {
        std::vector<TimedMidi> events;

        for (const auto metadata : midi)
            events.push_back ({ Bytes (metadata.data, metadata.data + metadata.numBytes), metadata.samplePosition });

        return events;
    }

    void runBlock (juce::AudioPluginInstance& instance, juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi, int numSamples)
    {
        // As many channels as the wider side: an instrument with no inputs and a stereo output
        // gets 2.
        const auto numChannels = juce::jmax (instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
        audio.setSize (numChannels, numSamples, false, false, true);

        // Seeded with the block length, so blocks of the same size get the same noise; samples lie
        // in [-1, 1).
        juce::Random noise (numSamples);
        for (int channel = 0; channel < numChannels; ++channel)
            for (int i = 0; i < numSamples; ++i)
                audio.setSample (channel, i, noise.nextFloat() * 2.0f - 1.0f);

        instance.processBlock (audio, midi);
    }

    //==============================================================================
    void runIdleMessageLoopFor (int milliseconds)
    {
        JUCE_ASSERT_MESSAGE_THREAD

        // A coarse timer of the host's own makes sure the blocking wait ends near the deadline.
        struct WakeUp final : juce::Timer
        {
            void timerCallback() override {}
        } wakeUp;

        // Without this timer the wait below could block with no message due and miss the deadline;
        // each tick wakes it, so the loop ends at most about 250 ms late.
        wakeUp.startTimer (250);
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + milliseconds;

        while (juce::Time::getMillisecondCounterHiRes() < deadline)
            juce::detail::dispatchNextMessageOnSystemQueue (false);
    }

    //==============================================================================
    EditorWindow::EditorWindow (juce::AudioPluginInstance& instance)
    {
        // The returned editor is owned here; the window and listener are set up only when there is
        // one.
        editor.reset (instance.createEditorIfNeeded());

        if (editor == nullptr)
            return;

        window.setName (instance.getName());
        window.addAndMakeVisible (*editor);
        // The window takes the editor's size first; later resizes arrive through
        // componentMovedOrResized.
        window.setSize (editor->getWidth(), editor->getHeight());
        editor->addComponentListener (this);

        window.setTopLeftPosition (0, 0);
        window.addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar | juce::ComponentPeer::windowHasTitleBar);
        window.setVisible (true);
    }

    EditorWindow::~EditorWindow()
    {
        // close checks both the editor and the desktop state, so running it again after an
        // explicit close does nothing.
        close();
    }

    void EditorWindow::close()
    {
        if (editor != nullptr)
        {
            editor->removeComponentListener (this);
            editor.reset();
        }

        if (window.isOnDesktop())
            window.removeFromDesktop();
    }

    void EditorWindow::componentMovedOrResized (juce::Component& component, bool, bool wasResized)
    {
        if (wasResized)
            window.setSize (component.getWidth(), component.getHeight());
    }
}
