#include "PluginEditor.h"
#include "ProductPageAddress.h"
#include "VarConversion.h"

#include <GorvelPageScripts.h>

#if JUCE_LINUX
 #include <dlfcn.h>
#endif

namespace
{
   #if JUCE_LINUX
    /** JUCE loads WebKitGTK with dlopen() for the first web view and unloads it with the last one,
        while JavaScriptCore threads it started may still run: a host removing the last instance
        of the plug-in then crashes. One more reference that is never released keeps the library
        mapped for the life of the process. */
    void keepWebKitLoaded()
    {
        [[maybe_unused]] static const auto* const handle = []() -> void*
        {
            for (const auto* name : { "libwebkit2gtk-4.1.so", "libwebkit2gtk-4.0.so" })
                if (auto* h = dlopen (name, RTLD_NOW | RTLD_NODELETE))
                    return h;

            return nullptr;
        }();
    }
   #endif

    constexpr int defaultEditorWidth = 1440;
    constexpr int defaultEditorHeight = 900;
    constexpr int savedSizeReapplyDelayMs = 300;
    constexpr int windowFixUpDelayMs = 250;

    //==============================================================================
    juce::String utf16Escape (uint32_t codeUnit)
    {
        return "\\u" + juce::String::toHexString ((int) codeUnit).paddedLeft ('0', 4);
    }

    /** Text as the content of a double-quoted JavaScript/JSON string literal. Quotes,
        backslashes and control characters are escaped, and so is everything beyond ASCII
        (as UTF-16 escapes): the script stays pure ASCII, since JUCE's Linux web view sends
        text to its WebKit process with a length in characters and loses any message that
        holds a multi-byte character. The page sees the same string values either way. */
    juce::String escapeForStringLiteral (const juce::String& text)
    {
        juce::MemoryOutputStream out;

        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();

            switch (c)
            {
                case '"':  out << "\\\""; break;
                case '\\': out << "\\\\"; break;
                case '\b': out << "\\b";  break;
                case '\f': out << "\\f";  break;
                case '\n': out << "\\n";  break;
                case '\r': out << "\\r";  break;
                case '\t': out << "\\t";  break;

                default:
                    if (c >= 0x20 && c < 0x7f)
                        out << juce::String::charToString (c);
                    else if (c <= 0xffff)
                        out << utf16Escape ((uint32_t) c);
                    else
                        out << utf16Escape (0xd800u + (((uint32_t) c - 0x10000u) >> 10))
                            << utf16Escape (0xdc00u + (((uint32_t) c - 0x10000u) & 0x3ffu));
                    break;
            }
        }

        return out.toString();
    }

    juce::String toStringLiteral (const juce::String& text)
    {
        return "\"" + escapeForStringLiteral (text) + "\"";
    }

    /** [{"id":0,"name":"…"},…] for the slots of one device list. */
    template <typename Slot>
    juce::String portListText (const std::vector<Slot>& slots)
    {
        juce::String text ("[");

        for (size_t i = 0; i < slots.size(); ++i)
        {
            if (i > 0)
                text << ",";

            text << "{\"id\":" << juce::String ((int) i)
                 << ",\"name\":" << toStringLiteral (slots[i].name) << "}";
        }

        return text + "]";
    }

    /** {"id": i, "name": …} entries of one device list, as sent in "midiPortsChanged". */
    template <typename Slot>
    juce::var portListEntries (const std::vector<Slot>& slots)
    {
        juce::Array<juce::var> entries;

        for (size_t i = 0; i < slots.size(); ++i)
        {
            auto entry = std::make_unique<juce::DynamicObject>();
            entry->setProperty ("id", (int) i);
            entry->setProperty ("name", slots[i].name);
            entries.add (juce::var (entry.release()));
        }

        return entries;
    }

    template <typename Slot>
    bool identifiersDiffer (const juce::Array<juce::MidiDeviceInfo>& fresh, const std::vector<Slot>& slots)
    {
        if ((size_t) fresh.size() != slots.size())
            return true;

        for (size_t i = 0; i < slots.size(); ++i)
            if (fresh.getReference ((int) i).identifier != slots[i].identifier)
                return true;

        return false;
    }

    /** New slots in the order of the fresh list; an open device moves over from the first
        old slot with the same identifier. Devices left in the old slots are the caller's. */
    template <typename Slot>
    std::vector<Slot> rebuildSlots (std::vector<Slot>& oldSlots, const juce::Array<juce::MidiDeviceInfo>& fresh)
    {
        std::vector<Slot> slots;
        slots.reserve ((size_t) fresh.size());

        for (const auto& info : fresh)
        {
            Slot slot { info.identifier, info.name, nullptr };

            const auto old = std::find_if (oldSlots.begin(), oldSlots.end(),
                                           [&] (const Slot& s) { return s.identifier == info.identifier; });
            if (old != oldSlots.end())
                slot.device = std::move (old->device);

            slots.push_back (std::move (slot));
        }

        return slots;
    }

    bool containsIdentifier (const juce::Array<juce::MidiDeviceInfo>& devices, const juce::String& identifier)
    {
        return std::any_of (devices.begin(), devices.end(),
                            [&] (const juce::MidiDeviceInfo& d) { return d.identifier == identifier; });
    }

    //==============================================================================
   #if JUCE_LINUX
    /** Runs before the page's scripts: JUCE's Linux web view loses every page message that
        holds a multi-byte character, so the page's messages to the native side are sent with
        everything beyond ASCII written as \u escapes (the JSON text keeps its value). */
    constexpr const char* asciiPageMessagesScript = R"js(
(function () {
    var post = window.__JUCE__.postMessage;
    window.__JUCE__.postMessage = function (text) {
        if (typeof text === "string")
            text = text.replace(/[\u007f-\uffff]/g, function (c) {
                return "\\u" + ("000" + c.charCodeAt(0).toString(16)).slice(-4);
            });
        return post.call(window.__JUCE__, text);
    };
})();)js";
   #endif

    /** scheme://host[:port] of an address, lower-cased, with the scheme's default port left
        out; empty for addresses that carry user information or no host. */
    juce::String originOf (const juce::String& address)
    {
        const auto scheme = address.upToFirstOccurrenceOf ("://", false, false).toLowerCase();
        if (scheme.isEmpty() || ! address.contains ("://"))
            return {};

        const auto rest = address.fromFirstOccurrenceOf ("://", false, false);
        const auto authority = rest.substring (0, rest.indexOfAnyOf ("/?#") < 0 ? rest.length()
                                                                                : rest.indexOfAnyOf ("/?#"))
                                   .toLowerCase();

        if (authority.isEmpty() || authority.containsChar ('@'))
            return {};

        const juce::String defaultPort (scheme == "https" ? ":443" : (scheme == "http" ? ":80" : ""));
        const auto hostAndPort = (defaultPort.isNotEmpty() && authority.endsWith (defaultPort))
                                     ? authority.dropLastCharacters (defaultPort.length())
                                     : authority;

        return scheme + "://" + hostAndPort;
    }

    /** The web view serves the product page alone: main-frame navigation elsewhere is
        refused, so no other site reaches the native bridge. The framework's own blank page
        (shown while the view is hidden) and its plain-text error page stay allowed. */
    class ProductPageBrowser final : public juce::WebBrowserComponent
    {
    public:
        ProductPageBrowser (const Options& options, const juce::String& pageAddress)
            : WebBrowserComponent (options), pageOrigin (originOf (pageAddress))
        {
        }

        bool pageAboutToLoad (const juce::String& newURL) override
        {
            return newURL == "about:blank"
                || newURL.startsWith ("data:text/plain,")
                || (pageOrigin.isNotEmpty() && originOf (newURL) == pageOrigin);
        }

    private:
        const juce::String pageOrigin;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProductPageBrowser)
    };

    //==============================================================================
    /** Hides every button labelled exactly "Options" below root (root itself is not tested). */
    void hideStandaloneOptionsButton (juce::Component* root)
    {
        if (root == nullptr)
            return;

        for (auto* child : root->getChildren())
        {
            if (auto* button = dynamic_cast<juce::Button*> (child))
                if (button->getButtonText() == "Options")
                    button->setVisible (false);

            hideStandaloneOptionsButton (child);
        }
    }

    /** The name the page proposes, cut to its last path component so that the dialog always
        starts in the desktop folder; empty when no plain file name is left. */
    juce::String safeDownloadFileName (const juce::String& proposed)
    {
        const auto name = proposed.fromLastOccurrenceOf ("/", false, false);
        return (name == "." || name == "..") ? juce::String() : name;
    }

    void writeDownload (const juce::FileChooser& chooser, const juce::String& text)
    {
        const auto file = chooser.getResult();

        if (file.getFullPathName().isEmpty())
            return;

        file.replaceWithText (text, false, false, "\r\n");
    }
}

//==============================================================================
GORVELTESKAudioProcessorEditor::GORVELTESKAudioProcessorEditor (GORVELTESKAudioProcessor& p)
    : AudioProcessorEditor (&p), audioProcessor (p)
{
    runningAsPlugin = audioProcessor.wrapperType != juce::AudioProcessor::wrapperType_Standalone;

    // The MIDI thread takes weak references to this editor; make the shared holder here, on
    // the message thread, before any input can be opened.
    juce::Component::SafePointer<GORVELTESKAudioProcessorEditor> { this };

    deviceListConnection = juce::MidiDeviceListConnection::make ([] {});

    for (const auto& info : juce::MidiOutput::getAvailableDevices())
        midiOutputs.push_back ({ info.identifier, info.name, nullptr });

    if (runningAsPlugin)
    {
        midiInputs.push_back ({ dawPortIdentifier, dawPortName, nullptr });
    }
    else
    {
        for (const auto& info : juce::MidiInput::getAvailableDevices())
            midiInputs.push_back ({ info.identifier, info.name, nullptr });
    }

   #if JUCE_LINUX
    keepWebKitLoaded();
   #endif
    webView = std::make_unique<ProductPageBrowser> (buildWebOptions(), getProductPageAddress());

    const auto bounds = initialEditorBounds();
    setSize (bounds.getWidth(), bounds.getHeight());
    setResizable (true, true);
    addAndMakeVisible (*webView);
    webView->goToURL (getProductPageAddress());

    startTimer (portPollTimerId, 2000);
    if (runningAsPlugin)
        startTimer (dawDrainTimerId, 16);

    sizeTrackingEnabled = true;

    if (runningAsPlugin)
    {
        juce::Timer::callAfterDelay (savedSizeReapplyDelayMs,
                                     [editor = juce::Component::SafePointer<GORVELTESKAudioProcessorEditor> (this)]
                                     {
                                         if (editor != nullptr)
                                             editor->reapplySavedSize();
                                     });
    }
}

GORVELTESKAudioProcessorEditor::~GORVELTESKAudioProcessorEditor()
{
    closeAllInputs();
    webView.reset();
}

void GORVELTESKAudioProcessorEditor::closeAllInputs()
{
    for (auto& slot : midiInputs)
        if (slot.device != nullptr)
            slot.device->stop();

    // Stopping an input does not wait for a delivery that is already running; deleting it
    // does. Delete the inputs now, while everything that a delivery touches still exists.
    std::vector<std::unique_ptr<juce::MidiInput>> openInputs;
    {
        const juce::ScopedLock lock (midiInputsLock);
        for (auto& slot : midiInputs)
            if (slot.device != nullptr)
                openInputs.push_back (std::move (slot.device));
    }
    openInputs.clear();
}

//==============================================================================
juce::Rectangle<int> GORVELTESKAudioProcessorEditor::initialEditorBounds() const
{
    auto width = defaultEditorWidth;
    auto height = defaultEditorHeight;

    if (audioProcessor.wrapperType != juce::AudioProcessor::wrapperType_Standalone)
    {
        const auto savedWidth = audioProcessor.getEditorWidth();
        const auto savedHeight = audioProcessor.getEditorHeight();

        if (savedWidth > 0 && savedHeight > 0)
        {
            width = savedWidth;
            height = savedHeight;
        }
    }

    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
    {
        width = juce::jmin (width, display->userArea.getWidth());
        height = juce::jmin (height, display->userArea.getHeight() - 32);
    }

    return { width, height };
}

void GORVELTESKAudioProcessorEditor::reapplySavedSize()
{
    const auto width = audioProcessor.getEditorWidth();
    const auto height = audioProcessor.getEditorHeight();

    if (width <= 0 || height <= 0)
        return;

    if (width == getWidth() && height == getHeight())
        return;

    setSize (width, height);
}

void GORVELTESKAudioProcessorEditor::resized()
{
    webView->setBounds (getLocalBounds());

    if (sizeTrackingEnabled && audioProcessor.wrapperType != juce::AudioProcessor::wrapperType_Standalone)
        audioProcessor.setEditorSize (getWidth(), getHeight());
}

//==============================================================================
juce::WebBrowserComponent::Options GORVELTESKAudioProcessorEditor::buildWebOptions()
{
    const auto polyfill = buildPolyfillScript();
    const auto stateBridge = buildStateBridgeScript();

    auto options = juce::WebBrowserComponent::Options{}.withNativeIntegrationEnabled();

   #if JUCE_LINUX
    options = options.withUserScript (asciiPageMessagesScript);
   #endif

    return options
        .withUserScript (polyfill + stateBridge)
        .withEventListener ("midiSend",       [this] (const juce::var& payload) { handleMidiSend (payload); })
        .withEventListener ("midiOpenInput",  [this] (const juce::var& payload) { handleOpenMidiInput (payload); })
        .withEventListener ("fileDownload",   [this] (const juce::var& payload) { handleFileDownload (payload); })
        .withEventListener ("gvStateChanged", [this] (const juce::var& payload) { handleStateChanged (payload); });
}

juce::String GORVELTESKAudioProcessorEditor::buildPolyfillScript() const
{
    const auto polyfill = juce::String::fromUTF8 (GorvelPageScripts::WebMidiPolyfill_js,
                                                  GorvelPageScripts::WebMidiPolyfill_jsSize);

    return "var _juceMidiPorts = " + portListText (midiOutputs)
         + ";\nvar _juceMidiInputPorts = " + portListText (midiInputs)
         + ";\n" + polyfill;
}

juce::String GORVELTESKAudioProcessorEditor::buildStateBridgeScript() const
{
    if (audioProcessor.wrapperType == juce::AudioProcessor::wrapperType_Standalone)
        return {};

    const auto id = audioProcessor.getInstanceId();
    const auto state = audioProcessor.getPerInstanceState();

    // The state comes from saved plug-in state, which travels in project files: it reaches
    // the page as data (a string that JSON.parse reads), never as code.
    const auto stateValue = state.trim().isEmpty()
                                ? juce::String ("null")
                                : "(function (text) { try { return JSON.parse (text); } catch (e) { return null; } })("
                                      + toStringLiteral (state) + ")";

    return "\nvar _gvInstanceId = " + toStringLiteral (id) + ";\n"
         + "var _gvInstanceState = " + stateValue + ";\n";
}

void GORVELTESKAudioProcessorEditor::handleStateChanged (const juce::var& payload)
{
    audioProcessor.setPerInstanceState (payload["state"].toString());
}

//==============================================================================
void GORVELTESKAudioProcessorEditor::handleMidiSend (const juce::var& payload)
{
    const auto port = varToInt (payload["port"]);
    const auto* data = payload["data"].getArray();

    if (data == nullptr || port < 0 || port >= (int) midiOutputs.size())
        return;

    auto& slot = midiOutputs[(size_t) port];

    if (slot.device == nullptr)
    {
        slot.device = juce::MidiOutput::openDevice (slot.identifier);

        if (slot.device == nullptr)
            return;
    }

    if (data->isEmpty())
        return;

    std::vector<uint8_t> bytes;
    bytes.reserve ((size_t) data->size());

    for (const auto& value : *data)
        bytes.push_back ((uint8_t) (varToInt (value) & 0xff));

    slot.device->sendMessageNow (juce::MidiMessage (bytes.data(), (int) bytes.size(), 0.0));
}

void GORVELTESKAudioProcessorEditor::handleOpenMidiInput (const juce::var& payload)
{
    const auto port = varToInt (payload["port"]);

    if (port < 0 || port >= (int) midiInputs.size())
        return;

    auto& slot = midiInputs[(size_t) port];

    if (slot.identifier == dawPortIdentifier || slot.device != nullptr)
        return;

    auto device = juce::MidiInput::openDevice (slot.identifier, this);

    if (device == nullptr)
        return;

    auto* input = device.get();
    {
        const juce::ScopedLock lock (midiInputsLock);
        slot.device = std::move (device);
    }
    input->start();
}

void GORVELTESKAudioProcessorEditor::handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message)
{
    int port = -1;
    {
        const juce::ScopedLock lock (midiInputsLock);

        for (size_t i = 0; i < midiInputs.size(); ++i)
        {
            if (midiInputs[i].device.get() == source)
            {
                port = (int) i;
                break;
            }
        }
    }

    if (port < 0)
        return;

    const auto* raw = message.getRawData();
    std::vector<uint8_t> bytes (raw, raw + message.getRawDataSize());

    juce::MessageManager::callAsync ([editor = juce::Component::SafePointer<GORVELTESKAudioProcessorEditor> (this),
                                      port,
                                      bytes = std::move (bytes)]
                                     {
                                         if (editor != nullptr)
                                             editor->emitMidiReceive (port, bytes);
                                     });
}

void GORVELTESKAudioProcessorEditor::emitMidiReceive (int port, const std::vector<uint8_t>& bytes)
{
    if (webView == nullptr)
        return;

    juce::Array<juce::var> data;
    data.ensureStorageAllocated ((int) bytes.size());

    for (const auto byte : bytes)
        data.add ((int) byte);

    auto payload = std::make_unique<juce::DynamicObject>();
    payload->setProperty ("port", port);
    payload->setProperty ("data", data);

    emitToPage ("midiReceive", juce::var (payload.release()));
}

void GORVELTESKAudioProcessorEditor::drainDawMidiInput()
{
    if (webView == nullptr)
        return;

    for (const auto& message : audioProcessor.drainMidiInput())
        emitMidiReceive (0, message);
}

void GORVELTESKAudioProcessorEditor::emitToPage (const juce::Identifier& eventId, const juce::var& payload)
{
   #if JUCE_LINUX
    // JUCE's Linux web view loses any command that holds a multi-byte character, so the
    // payload goes out as ASCII JSON (non-ASCII as \u escapes) through the same page call
    // that emitEventIfBrowserIsVisible makes, and under the same visibility rule.
    if (! webView->isVisible())
        return;

    const auto json = juce::JSON::toString (payload, juce::JSON::FormatOptions{}
                                                         .withSpacing (juce::JSON::Spacing::none)
                                                         .withEncoding (juce::JSON::Encoding::ascii));
    const auto argument = json.replace ("\\", "\\\\").replace ("'", "\\'").quoted ('\'');

    webView->evaluateJavascript ("window.__JUCE__.backend.emitByBackend(" + eventId.toString().quoted()
                                 + ", " + argument + ");");
   #else
    webView->emitEventIfBrowserIsVisible (eventId, payload);
   #endif
}

//==============================================================================
void GORVELTESKAudioProcessorEditor::timerCallback (int timerID)
{
    if (timerID == dawDrainTimerId)
        drainDawMidiInput();
    else
        pollDeviceLists();
}

void GORVELTESKAudioProcessorEditor::pollDeviceLists()
{
    const auto freshOutputs = juce::MidiOutput::getAvailableDevices();
    const auto freshInputs = runningAsPlugin ? juce::Array<juce::MidiDeviceInfo>()
                                             : juce::MidiInput::getAvailableDevices();

    const auto changed = identifiersDiffer (freshOutputs, midiOutputs)
                      || (! runningAsPlugin && identifiersDiffer (freshInputs, midiInputs));

    if (! changed)
        return;

    midiOutputs = rebuildSlots (midiOutputs, freshOutputs);

    if (! runningAsPlugin)
        rebuildInputList (freshInputs);

    emitPortsToJS();
}

void GORVELTESKAudioProcessorEditor::rebuildInputList (const juce::Array<juce::MidiDeviceInfo>& freshInputs)
{
    // Inputs whose devices vanished leave the list under the lock, and are stopped and
    // deleted outside it: deleting waits for a delivery in progress, which takes the lock.
    std::vector<std::unique_ptr<juce::MidiInput>> vanished;
    {
        const juce::ScopedLock lock (midiInputsLock);

        for (auto& slot : midiInputs)
            if (slot.device != nullptr && ! containsIdentifier (freshInputs, slot.identifier))
                vanished.push_back (std::move (slot.device));
    }

    for (auto& input : vanished)
        input->stop();

    vanished.clear();

    std::vector<MidiInputSlot> oldInputs;
    {
        const juce::ScopedLock lock (midiInputsLock);
        auto rebuilt = rebuildSlots (midiInputs, freshInputs);
        oldInputs = std::exchange (midiInputs, std::move (rebuilt));
    }

    // What is left in the old slots (a second slot of a duplicated identifier) is closed here.
    for (auto& slot : oldInputs)
        if (slot.device != nullptr)
            slot.device->stop();
}

void GORVELTESKAudioProcessorEditor::emitPortsToJS()
{
    if (webView == nullptr)
        return;

    auto payload = std::make_unique<juce::DynamicObject>();
    payload->setProperty ("outputs", portListEntries (midiOutputs));
    payload->setProperty ("inputs", portListEntries (midiInputs));

    emitToPage ("midiPortsChanged", juce::var (payload.release()));
}

//==============================================================================
juce::DocumentWindow* GORVELTESKAudioProcessorEditor::findEnclosingWindow() const
{
    for (auto* parent = getParentComponent(); parent != nullptr; parent = parent->getParentComponent())
        if (auto* window = dynamic_cast<juce::DocumentWindow*> (parent))
            return window;

    return nullptr;
}

void GORVELTESKAudioProcessorEditor::parentHierarchyChanged()
{
    if (windowConfigured)
        return;

    auto* window = findEnclosingWindow();

    if (window == nullptr)
        return;

    windowConfigured = true;

    window->setUsingNativeTitleBar (true);
    window->setTitleBarButtonsRequired (juce::DocumentWindow::allButtons, false);
    hideStandaloneOptionsButton (window);

    juce::Timer::callAfterDelay (windowFixUpDelayMs,
                                 [editor = juce::Component::SafePointer<GORVELTESKAudioProcessorEditor> (this)]
                                 {
                                     if (editor != nullptr)
                                         editor->fixUpStandaloneWindow();
                                 });
}

void GORVELTESKAudioProcessorEditor::fixUpStandaloneWindow()
{
    auto* window = findEnclosingWindow();

    if (window == nullptr)
        return;

    hideStandaloneOptionsButton (window);

    if (window->isFullScreen())
        return;

    auto targetWidth = 1440;
    auto targetHeight = 900;

    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
    {
        targetWidth = juce::jmin (display->userArea.getWidth(), 1440);
        targetHeight = juce::jmin (display->userArea.getHeight(), 940) - 40;
    }

    window->setResizeLimits (juce::jmin (targetWidth, 900), juce::jmin (targetHeight, 560), 100000, 100000);

    if (window->getWidth() < 1000 || window->getHeight() < 640)
        window->centreWithSize (targetWidth, targetHeight);
}

//==============================================================================
void GORVELTESKAudioProcessorEditor::handleFileDownload (const juce::var& payload)
{
    const auto name = safeDownloadFileName (payload["filename"].toString());
    const auto text = payload["content"].toString();

    if (name.isEmpty())
        return;

    const auto initialFile = juce::File (juce::File::getSpecialLocation (juce::File::userDesktopDirectory)
                                             .getFullPathName()
                                         + juce::File::getSeparatorString() + name);

    auto chooser = std::make_shared<juce::FileChooser> ("Save " + name, initialFile);

    chooser->launchAsync (juce::FileBrowserComponent::saveMode
                              | juce::FileBrowserComponent::canSelectFiles
                              | juce::FileBrowserComponent::warnAboutOverwriting,
                          [chooser, text] (const juce::FileChooser& fc) { writeDownload (fc, text); });
}
