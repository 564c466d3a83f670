/*
 * Provides four fuzz checks and the process set-up they need. Each check takes the fuzz input's
 * bytes and builds processors, plus an editor for the page cases, against virtual MIDI devices. It
 * then returns an empty text when the observed behaviour matches a model of the documented rules,
 * or a description of the first mismatch. prepareFuzzProcess must run before any check, since the
 * download case uses the shared process state, and releaseFuzzProcess runs after the last. The
 * fixed device set is installed on first use and shared across checks until a case clears
 * fixedDevicesInstalled, which makes the next use reinstall it.
 */
#include "FuzzCases.h"

#include "MachineSpeed.h"
#include "MessageLoop.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "VirtualMidi.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gorvelfuzz
{
    namespace
    {
        using Processor = GORVELTESKAudioProcessor;
        using Editor = GORVELTESKAudioProcessorEditor;

        //==============================================================================
        // The process set-up.

        struct ProcessState
        {
            // Keeps JUCE's ALSA client alive: without a holder, every device listing would open
            // a client and close it again, joining its input thread (up to 100 ms each time).
            juce::MidiDeviceListConnection deviceListConnection;
            // The fuzzers' own home folder; the download case requires its Desktop folder to stay
            // empty.
            juce::File home;
            // Download events since the message loop last ran long enough for their dialogs to
            // finish; checkPageEvent resets it at 64.
            int pendingDialogs = 0;
        };

        // Deliberately not destroyed at exit: the fuzzers end without shutting JUCE down, and its
        // device-list connection must not outlive JUCE's own objects. A plain pointer keeps it
        // reachable, so the leak checker does not count it.
        ProcessState* process = nullptr;

        //==============================================================================
        // Devices. The fixed set serves the first three cases; the script case installs its own.

        struct Device
        {
            // The handle returned by virtualmidi when the device was added; it looks up the
            // device's identifier, connection count and number of opens.
            int handle = 0;
            // The name as JUCE text, compared with the port name the state chooses and with
            // failingName.
            juce::String name;
        };

        // Holds devices in the order they were added, which need not be the order JUCE lists them;
        // handlesInListOrder maps one to the other.
        struct DeviceSet
        {
            std::vector<Device> outputs, inputs;
        };

        // An output and an input of this name fail every open.
        const juce::String failingName ("Broken");

        // Cleared by cases that install other devices or may leave a device mid-message, so the
        // next fixed-set case installs the set again.
        bool fixedDevicesInstalled = false;
        // checkPerInstanceState reads this directly, relying on the useFixedDevices call at its
        // start to have made it current.
        DeviceSet fixedDevices;

        void installDevices (const std::vector<std::string>& outputNames,
                             const std::vector<std::string>& inputNames,
                             DeviceSet& devices)
        {
            // virtualmidi is reset and failingName is marked to fail opening before any device is
            // added, so the mark is in place for the output and the input of that name from their
            // first open.
            virtualmidi::reset();
            virtualmidi::setFailOpen (failingName.toStdString(), true);
            // Emptied before refilling, so a set reused across calls holds only this install's
            // devices.
            devices = {};

            // The sized form: JUCE's unsized UTF-8 constructor overruns its buffer on overlong forms.
            const auto textOfName = [] (const std::string& name) { return juce::String::fromUTF8 (name.data(), (int) name.size()); };

            // Handles are kept in the order the names were given, so entries at the same index in
            // outputNames and devices.outputs belong together.
            for (const auto& name : outputNames)
                devices.outputs.push_back ({ virtualmidi::addOutputDevice (name), textOfName (name) });

            for (const auto& name : inputNames)
                devices.inputs.push_back ({ virtualmidi::addInputDevice (name), textOfName (name) });
        }

        // Installs the fixed set only once; later calls hand back the same handles until a case
        // clears fixedDevicesInstalled.
        const DeviceSet& useFixedDevices()
        {
            if (! fixedDevicesInstalled)
            {
                // Two outputs share a name: only the first of them may ever be chosen.
                installDevices ({ "Synth A", "Synth B", "Synth A", failingName.toStdString() },
                                { "Keys", "Pads", failingName.toStdString() },
                                fixedDevices);
                fixedDevicesInstalled = true;
            }

            return fixedDevices;
        }

        /** Handles of the devices in the order JUCE lists them (the order of the editor's lists). */
        std::vector<int> handlesInListOrder (const juce::Array<juce::MidiDeviceInfo>& listed,
                                             const std::vector<Device>& devices)
        {
            std::vector<int> handles;

            // Matches by identifier rather than by name, since names repeat: both Synth A outputs
            // must map to their own handles. Listed devices that match none of ours are skipped.
            for (const auto& info : listed)
                for (const auto& device : devices)
                    if (juce::String (virtualmidi::identifierOf (device.handle)) == info.identifier)
                        handles.push_back (device.handle);

            return handles;
        }

        //==============================================================================
        std::unique_ptr<Processor> makeProcessor (bool standalone)
        {
            // The type applies to the next processor constructed, so it is set just before
            // make_unique and put back to Undefined right after, leaving processors made elsewhere
            // unaffected.
            juce::AudioProcessor::setTypeOfNextNewPlugin (standalone ? juce::AudioProcessor::wrapperType_Standalone
                                                                     : juce::AudioProcessor::wrapperType_VST3);
            auto processor = std::make_unique<Processor>();
            juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
            // Both calls use 48 kHz and 512 samples, matching the 512-sample buffer that
            // checkNoteThruOutcome hands to processBlock.
            processor->setRateAndBufferSizeDetails (48000.0, 512);
            processor->prepareToPlay (48000.0, 512);
            return processor;
        }

        /** Runs what is already posted to the message queue, without waiting for more. */
        void dispatchPendingMessages()
        {
            gorveltest::runMessageLoopUntil ([] { return false; }, 0);
        }

        juce::String textOf (const uint8_t* data, size_t size)
        {
            // The byte count is clamped to INT_MAX because fromUTF8 takes an int; invalid bytes
            // are left to JUCE's decoder.
            return juce::String::fromUTF8 (reinterpret_cast<const char*> (data),
                                           (int) juce::jmin (size, (size_t) std::numeric_limits<int>::max()));
        }

        //==============================================================================
        // The conversions that the page's values go through, as the behaviour is documented:
        // a whole number keeps its low 32 bits, a fraction is truncated toward zero, a text
        // gives its leading integer, true gives 1 and everything else 0.

        int lowBitsOf (double wholeNumber)
        {
            // Reduces modulo 2^32 and moves negatives into range; e.g. 4294967297.0 gives 1 and
            // -1.0 gives -1 + 2^32 = 4294967295, which reads back as -1.
            auto low = std::fmod (wholeNumber, 4294967296.0);

            if (low < 0)
                low += 4294967296.0;

            // Going through uint32_t wraps values from 2^31 upward to negative ints, e.g.
            // 3000000000.0 becomes -1294967296.
            return (int) (uint32_t) low;
        }

        int leadingIntegerOf (const juce::String& text)
        {
            // Skips leading whitespace, takes one optional minus and then digits; the first other
            // character ends the number, so " 12ab" gives 12 while "-" and "abc" give 0.
            auto p = text.getCharPointer().findEndOfWhitespace();
            const bool negative = *p == '-';

            if (negative)
                ++p;

            // Unsigned arithmetic wraps modulo 2^32 on long digit runs, matching the low-32-bit
            // rule for whole numbers; e.g. "4294967297" gives 1.
            uint32_t value = 0;

            for (; *p >= '0' && *p <= '9'; ++p)
                value = value * 10u + (uint32_t) (*p - '0');

            // The negation is also unsigned, so "-5" gives 0u - 5 = 4294967291, which reads back
            // as -5.
            return (int) (negative ? 0u - value : value);
        }

        int expectedInt (const juce::var& value)
        {
            // Only one of these tests can hold for a given var. Int64 keeps its low 32 bits like a
            // whole double does, and objects, arrays and void fall through to 0.
            if (value.isString())    return leadingIntegerOf (value.toString());
            if (value.isInt())       return (int) value;
            if (value.isInt64())     return (int) (uint32_t) (juce::int64) value;
            if (value.isBool())      return (bool) value ? 1 : 0;

            if (value.isDouble())
            {
                // Truncation goes toward zero, so 2.9 gives 2 and -2.9 gives -2; NaN and
                // infinities give 0 instead of reaching lowBitsOf.
                const auto truncated = std::trunc ((double) value);
                return std::isfinite (truncated) ? lowBitsOf (truncated) : 0;
            }

            return 0;
        }

        /** The note-thru channel and port name that a per-instance state chooses. */
        struct NoteThruChoice
        {
            int channel = 0;
            juce::String portName;
        };

        NoteThruChoice expectedNoteThru (const juce::String& stateText)
        {
            NoteThruChoice choice;
            // The choice is modelled from the text alone, independently of the processor's own
            // parsing; text that is not a JSON object leaves channel 0 and no port.
            const auto state = juce::JSON::parse (stateText);

            if (state.getDynamicObject() == nullptr)
                return choice;

            const auto channel = expectedInt (state["channel"]);
            // A channel outside 1 to 16, such as 0 or 17, becomes 0, which checkNoteThruOutcome
            // expects to come out as channel 1.
            choice.channel = (channel >= 1 && channel <= 16) ? channel : 0;

            const auto& ports = state["ports"];
            // No port is chosen unless ports is an object whose outputs member is an array.
            const auto* outputs = ports.getDynamicObject() != nullptr ? ports["outputs"].getArray() : nullptr;

            if (outputs == nullptr)
                return choice;

            // first is the first usable name and preferred the first whose portIdx reads as 0;
            // e.g. entries (A, 1), (B, 0), (C, 0) choose B, and (A, 1), (B, 2) fall back to A.
            juce::String first, preferred;

            for (const auto& entry : *outputs)
            {
                if (entry.getDynamicObject() == nullptr)
                    continue;

                const auto name = entry["portName"].toString();

                // Entries with no or an empty portName are ignored for both first and preferred.
                if (name.isEmpty())
                    continue;

                if (first.isEmpty())
                    first = name;

                if (preferred.isEmpty() && expectedInt (entry["portIdx"]) == 0)
                    preferred = name;
            }

            choice.portName = preferred.isNotEmpty() ? preferred : first;
            return choice;
        }

        /** The output that the choice opens: the first listed device of that name, unless it
            fails to open; 0 when none. */
        int expectedNoteThruHandle (const NoteThruChoice& choice, const std::vector<Device>& outputsInListOrder)
        {
            // Only the first name match counts, so of the two Synth A outputs the earlier-listed
            // one is expected. A match on failingName expects nothing open rather than the next
            // device of that name.
            for (const auto& device : outputsInListOrder)
                if (device.name == choice.portName)
                    return device.name == failingName ? 0 : device.handle;

            return 0;
        }

        std::vector<Device> fixedOutputsInListOrder()
        {
            const auto& devices = useFixedDevices();
            std::vector<Device> ordered;

            // Each handle matches exactly one entry in the fixed outputs, so the two Synth A
            // outputs stay separate entries in list order.
            for (const auto handle : handlesInListOrder (juce::MidiOutput::getAvailableDevices(), devices.outputs))
                for (const auto& device : devices.outputs)
                    if (device.handle == handle)
                        ordered.push_back (device);

            return ordered;
        }

        /** Empty when exactly the device `open` (0: none) of the list has a connection. */
        juce::String checkOnlyOpen (const std::vector<Device>& devices, int open, const char* what)
        {
            for (const auto& device : devices)
            {
                // Every device must show one connection if it is the open one and none otherwise;
                // the first device that differs is reported.
                const auto connections = virtualmidi::connectionCount (device.handle);
                const auto expected = device.handle == open ? 1 : 0;

                if (connections != expected)
                    return juce::String (what) + " \"" + device.name + "\" (handle " + juce::String (device.handle)
                         + ") has " + juce::String (connections) + " connections, expected " + juce::String (expected);
            }

            return {};
        }

        /** The note-thru rule, observed: the right output is open, and a note on channel 1
            comes out of it on the chosen channel. */
        juce::String checkNoteThruOutcome (Processor& processor, const juce::String& stateText)
        {
            const auto outputs = fixedOutputsInListOrder();
            const auto choice = expectedNoteThru (stateText);
            const auto handle = expectedNoteThruHandle (choice, outputs);

            // Checked before any note is sent, so a wrong or extra connection is reported instead
            // of a missing echo.
            if (auto problem = checkOnlyOpen (outputs, handle, "note-thru output"); problem.isNotEmpty())
                return problem + " for target \"" + choice.portName + "\"";

            // With no expected output, as for a state naming Broken or no usable port, nothing can
            // be sent and checked.
            if (handle == 0)
                return {};

            // Discards anything the output already received, so only the echo of the blocks below
            // is counted.
            virtualmidi::takeMessagesAt (handle);

            // JUCE's output thread drops a scheduled message that it reaches more than 200 ms
            // late, which happens on a loaded machine: a note that never arrives is sent again.
            const uint8_t noteOn[] = { 0x90, 60, 100 };
            std::vector<virtualmidi::ReceivedMessage> received;

            // At most five attempts, each waiting up to hangGuardMs (2000) for one message; the
            // loop stops at the first attempt that receives any.
            for (int attempt = 0; attempt < 5 && received.empty(); ++attempt)
            {
                juce::MidiBuffer midi;
                // Note 60 at velocity 100 on channel 1 (status 0x90), placed at sample 0 of the
                // block.
                midi.addEvent (juce::MidiMessage (noteOn, 3, 0.0), 0);
                juce::AudioBuffer<float> audio (2, 512);
                processor.processBlock (audio, midi);
                processor.drainMidiInput();

                if (virtualmidi::waitForMessages (handle, 1, gorveltest::hangGuardMs (2000)))
                    received = virtualmidi::takeMessagesAt (handle);
            }

            if (received.empty())
                return "no echo reached the note-thru output";

            // The status carries the chosen channel less one, or 0 when none was chosen; e.g.
            // channel 10 gives 0x99.
            const std::vector<uint8_t> expected { (uint8_t) (0x90 | (choice.channel > 0 ? choice.channel - 1 : 0)), 60, 100 };

            // Two or more messages, or bytes other than the expected three, fail the check.
            if (received.size() != 1 || received.front().bytes != expected)
                return "the echo did not come out once on channel " + juce::String (choice.channel);

            return {};
        }

        //==============================================================================
        // Text checks.

        /** RFC 3629 UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF. */
        bool isStrictUtf8 (const char* bytes, size_t size)
        {
            // Walks one sequence at a time: the lead byte gives the number of continuation bytes
            // and the smallest value that length may encode. E.g. C0 80 decodes to 0, below 0x80,
            // an overlong form; ED A0 80 decodes to 0xD800, a surrogate.
            const auto* p = reinterpret_cast<const unsigned char*> (bytes);
            size_t i = 0;

            while (i < size)
            {
                const auto c = p[i];

                if (c < 0x80) { ++i; continue; }

                int extra = 0;
                uint32_t value = 0, minimum = 0;

                // Stray continuation bytes 80 to BF and lead bytes F8 to FF match no pattern and
                // fail.
                if      ((c & 0xe0) == 0xc0) { extra = 1; value = c & 0x1fu; minimum = 0x80; }
                else if ((c & 0xf0) == 0xe0) { extra = 2; value = c & 0x0fu; minimum = 0x800; }
                else if ((c & 0xf8) == 0xf0) { extra = 3; value = c & 0x07u; minimum = 0x10000; }
                else return false;

                // The sequence needs the bytes up to index i + extra, so a sequence cut off by the
                // end of the input fails.
                if (i + (size_t) extra >= size)
                    return false;

                for (int k = 1; k <= extra; ++k)
                {
                    if ((p[i + (size_t) k] & 0xc0) != 0x80)
                        return false;

                    value = (value << 6) | (p[i + (size_t) k] & 0x3fu);
                }

                // E.g. F4 90 80 80 decodes to 0x110000 and fails the upper bound.
                if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
                    return false;

                i += (size_t) extra + 1;
            }

            return true;
        }

        bool isStrictUtf8 (const juce::String& text)
        {
            // Checks the text's own UTF-8 bytes.
            return isStrictUtf8 (text.toRawUTF8(), text.getNumBytesAsUTF8());
        }

        /** Reads a strict JSON string literal at pos; false when there is none. */
        bool skipStrictJsonString (const std::string& text, size_t& pos)
        {
            // On success pos is just past the closing quote; on failure pos stops wherever
            // scanning ended, which callers do not use since the whole check fails.
            if (pos >= text.size() || text[pos] != '"')
                return false;

            for (++pos; pos < text.size();)
            {
                const auto c = (unsigned char) text[pos++];

                if (c == '"')
                    return true;

                // Raw control characters below 0x20 must be escaped in strict JSON, so a literal
                // newline or tab inside the string fails.
                if (c < 0x20)
                    return false;

                if (c != '\\')
                    continue;

                if (pos >= text.size())
                    return false;

                const auto escape = text[pos++];

                if (escape == 'u')
                {
                    for (int k = 0; k < 4; ++k, ++pos)
                        if (pos >= text.size() || ! std::isxdigit ((unsigned char) text[pos]))
                            return false;
                }
                else if (escape == 0 || std::strchr ("\"\\/bfnrt", escape) == nullptr)
                {
                    // The escape == 0 test is needed because strchr would otherwise match a NUL
                    // against its set's terminator.
                    return false;
                }
            }

            // Text that ends before a closing quote holds no complete literal.
            return false;
        }

        // Accepts an optional minus, then either a single 0 or digits not starting with 0. So "-0"
        // passes, while "012" stops after the 0 and leaves "12" to fail the literal that follows.
        bool skipJsonInteger (const std::string& text, size_t& pos)
        {
            if (pos < text.size() && text[pos] == '-')
                ++pos;

            if (pos >= text.size() || ! std::isdigit ((unsigned char) text[pos]))
                return false;

            if (text[pos] == '0')
                return ++pos, true;

            while (pos < text.size() && std::isdigit ((unsigned char) text[pos]))
                ++pos;

            return true;
        }

        bool skipLiteral (const std::string& text, size_t& pos, const char* literal)
        {
            const auto length = std::strlen (literal);

            // compare limits its length to what remains, so a shorter remaining text compares
            // unequal and fails.
            if (text.compare (pos, length, literal) != 0)
                return false;

            pos += length;
            return true;
        }

        /** The saved state: strict UTF-8 JSON, one object with the four keys in their order,
            two strings and two integers, in the documented multi-line layout. */
        juce::String checkSavedLayout (const juce::MemoryBlock& saved)
        {
            // Works on the raw bytes so that invalid UTF-8 and NUL bytes are caught rather than
            // altered by a conversion to text.
            const std::string text (static_cast<const char*> (saved.getData()), saved.getSize());

            if (! isStrictUtf8 (text.data(), text.size()))
                return "the written state is not valid UTF-8";

            // A NUL is a valid one-byte UTF-8 sequence, so it needs this separate test.
            if (text.find ('\0') != std::string::npos)
                return "the written state holds a NUL byte";

            size_t pos = 0;
            // Matched byte for byte: CRLF line ends, two-space indents, a space after each colon
            // and no trailing comma. E.g. the same object written on one line fails at the first
            // literal.
            const auto ok = skipLiteral (text, pos, "{\r\n  \"instanceId\": ")
                         && skipStrictJsonString (text, pos)
                         && skipLiteral (text, pos, ",\r\n  \"state\": ")
                         && skipStrictJsonString (text, pos)
                         && skipLiteral (text, pos, ",\r\n  \"editorW\": ")
                         && skipJsonInteger (text, pos)
                         && skipLiteral (text, pos, ",\r\n  \"editorH\": ")
                         && skipJsonInteger (text, pos)
                         && skipLiteral (text, pos, "\r\n}")
                         && pos == text.size();

            return ok ? juce::String() : "the written state is not strict JSON in the saved layout: " + juce::String (text);
        }

        // The four values a saved state carries, compared across a restore so that saving and
        // restoring must give the same values back.
        struct SavedValues
        {
            juce::String instanceId, state;
            int width = 0, height = 0;

            bool operator== (const SavedValues& other) const
            {
                return instanceId == other.instanceId && state == other.state
                    && width == other.width && height == other.height;
            }
        };

        SavedValues valuesOf (const Processor& processor)
        {
            return { processor.getInstanceId(), processor.getPerInstanceState(),
                     processor.getEditorWidth(), processor.getEditorHeight() };
        }

        //==============================================================================
        // Script checks: the editor writes its literals with a few escapes and everything
        // else as printable ASCII.

        bool isScriptCharacter (char c)
        {
            // Newline is the only control character allowed, since checkPageScripts joins the user
            // scripts with "\n" and the declarations end with ";\n".
            return c == '\n' || (c >= 0x20 && c <= 0x7e);
        }

        /** Reads the double-quoted literal at pos as the editor writes it; the UTF-16 code units
            it denotes, or nothing when it holds anything else. */
        std::optional<std::u16string> readScriptLiteral (const juce::String& script, int& pos)
        {
            if (pos >= script.length() || script[pos] != '"')
                return std::nullopt;

            std::u16string units;

            for (++pos; pos < script.length();)
            {
                const auto c = script[pos++];

                if (c == '"')
                    return units;

                if (c != '\\')
                {
                    // Raw characters outside printable ASCII are refused, so the editor must
                    // escape them.
                    if (c < 0x20 || c > 0x7e)
                        return std::nullopt;

                    units.push_back ((char16_t) c);
                    continue;
                }

                if (pos >= script.length())
                    return std::nullopt;

                switch (script[pos++])
                {
                    case '"':  units.push_back (u'"');  break;
                    case '\\': units.push_back (u'\\'); break;
                    case 'b':  units.push_back (u'\b'); break;
                    case 'f':  units.push_back (u'\f'); break;
                    case 'n':  units.push_back (u'\n'); break;
                    case 'r':  units.push_back (u'\r'); break;
                    case 't':  units.push_back (u'\t'); break;

                    case 'u':
                    {
                        if (pos + 4 > script.length())
                            return std::nullopt;

                        const auto hex = script.substring (pos, pos + 4);

                        if (! hex.containsOnly ("0123456789abcdefABCDEF"))
                            return std::nullopt;

                        // Any four hex digits are taken as one unit, lone surrogates included.
                        units.push_back ((char16_t) hex.getHexValue32());
                        pos += 4;
                        break;
                    }

                    default:
                        return std::nullopt;
                }
            }

            // Reaching the end without a closing quote leaves the literal malformed.
            return std::nullopt;
        }

        /** The UTF-16 form of a text made of Unicode scalar values; nothing for other texts,
            whose literal is then only checked for its syntax. */
        std::optional<std::u16string> utf16Of (const juce::String& text)
        {
            // Text that is not strict UTF-8 gets no UTF-16 form here, so checkLiteralAt checks
            // only the literal's syntax for it.
            if (! isStrictUtf8 (text))
                return std::nullopt;

            std::u16string units;

            for (auto p = text.getCharPointer(); ! p.isEmpty();)
            {
                const auto c = (uint32_t) p.getAndAdvance();

                if (c < 0x10000)
                {
                    units.push_back ((char16_t) c);
                }
                else
                {
                    // E.g. U+1F600: minus 0x10000 is 0xF600, whose top ten bits 0x3D give D83D and
                    // whose low ten bits 0x200 give DE00.
                    units.push_back ((char16_t) (0xd800u + ((c - 0x10000u) >> 10)));
                    units.push_back ((char16_t) (0xdc00u + ((c - 0x10000u) & 0x3ffu)));
                }
            }

            return units;
        }

        juce::String checkLiteralAt (const juce::String& script, int& pos, const juce::String& expected, const char* what)
        {
            // A malformed literal always fails. The decoded units are compared only when the
            // expected text has a UTF-16 form.
            const auto decoded = readScriptLiteral (script, pos);

            if (! decoded.has_value())
                return juce::String ("malformed string literal for ") + what;

            const auto wanted = utf16Of (expected);

            if (wanted.has_value() && *wanted != *decoded)
                return juce::String ("the literal for ") + what + " does not decode to \"" + expected + "\"";

            return {};
        }

        bool expectText (const juce::String& script, int& pos, const juce::String& literal)
        {
            // substring stops at the end of the script, so a shorter tail compares unequal instead
            // of reading past it.
            if (script.substring (pos, pos + literal.length()) != literal)
                return false;

            pos += literal.length();
            return true;
        }

        /** [{"id":0,"name":"…"},…] at pos, one entry per expected name. */
        juce::String checkPortList (const juce::String& script, int& pos, const juce::StringArray& names, const char* what)
        {
            // Ids must run 0, 1, 2 in the order of names with no whitespace, e.g.
            // [{"id":0,"name":"A"},{"id":1,"name":"B"}]; with no names the list must be exactly
            // [].
            if (! expectText (script, pos, "["))
                return juce::String ("no port list for ") + what;

            for (int i = 0; i < names.size(); ++i)
            {
                if (! expectText (script, pos, (i > 0 ? ",{\"id\":" : "{\"id\":") + juce::String (i) + ",\"name\":"))
                    return juce::String ("entry ") + juce::String (i) + " of " + what + " is malformed";

                if (auto problem = checkLiteralAt (script, pos, names[i], what); problem.isNotEmpty())
                    return problem;

                if (! expectText (script, pos, "}"))
                    return juce::String ("entry ") + juce::String (i) + " of " + what + " is not closed";
            }

            return expectText (script, pos, "]") ? juce::String() : juce::String ("the port list for ") + what + " is not closed";
        }

        juce::StringArray namesOf (const juce::Array<juce::MidiDeviceInfo>& devices)
        {
            juce::StringArray names;

            for (const auto& device : devices)
                names.add (device.name);

            return names;
        }

        uint64_t fnv1a (const uint8_t* data, size_t size)
        {
            // 64-bit FNV-1a with its standard offset basis and prime; it only names the dumped
            // script files after the input bytes.
            uint64_t hash = 14695981039346656037ull;

            for (size_t i = 0; i < size; ++i)
                hash = (hash ^ data[i]) * 1099511628211ull;

            return hash;
        }

        /** Splits the bytes at NUL bytes into at most `count` fields; missing ones are empty. */
        std::vector<std::string> fieldsOf (const uint8_t* data, size_t size, size_t count)
        {
            // Each NUL starts the next field and bytes after the last field are dropped. With
            // count 3, "a\0b" gives a, b and an empty field, while "a\0b\0c\0d" gives a, b and c.
            std::vector<std::string> fields (count);
            size_t field = 0;

            for (size_t i = 0; i < size && field < count; ++i)
            {
                if (data[i] == 0)
                    ++field;
                else
                    fields[field].push_back ((char) data[i]);
            }

            return fields;
        }

        /** The bytes as the content of a JSON string: quotes, backslashes and control
            characters escaped, every other byte as it is. */
        std::string jsonEscapedBytes (const std::string& bytes)
        {
            std::string escaped;

            for (const auto c : bytes)
            {
                if (c == '"' || c == '\\')
                    escaped += { '\\', c };
                else if ((unsigned char) c < 0x20)
                    escaped += juce::String::formatted ("\\u%04x", (int) (unsigned char) c).toStdString();
                else
                    escaped += c;
            }

            return escaped;
        }

        /** The editor of a processor, as a host makes it. */
        std::unique_ptr<Editor> makeEditor (Processor& processor)
        {
            // The base-class pointer owns the editor until the cast succeeds, so an editor of
            // another class is destroyed on return. Release then hands ownership to the typed
            // pointer without a second owner.
            std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorIfNeeded());
            auto* ours = dynamic_cast<Editor*> (editor.get());

            if (ours == nullptr)
                return {};

            editor.release();
            return std::unique_ptr<Editor> (ours);
        }
    }

    //==============================================================================
    void prepareFuzzProcess()
    {
        // stdin is not the fuzzers' business; keep anything from writing to a terminal there.
        if (std::freopen ("/dev/null", "r", stdin) == nullptr)
            std::abort();

        // The fake dialog folder goes first in PATH, so programs there are found before system
        // ones of the same name; without PATH, /usr/bin:/bin is used.
        const juce::String path (std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "/usr/bin:/bin");
        ::setenv ("PATH", (juce::String (GORVEL_FUZZ_FAKE_DIALOG_DIR) + ":" + path).toRawUTF8(), 1);

        // Made through unique_ptr and then released, so nothing deletes it at exit.
        process = std::make_unique<ProcessState>().release();

        // A home of the fuzzers' own with a desktop folder: the save dialog starts there and
        // makes it the working directory.
        process->home = juce::File (GORVEL_FUZZ_HOME_DIR);
        // The Desktop folder exists before any download dialog starts; checkPageEvent counts what
        // ends up in it.
        process->home.getChildFile ("Desktop").createDirectory();
        ::setenv ("HOME", process->home.getFullPathName().toRawUTF8(), 1);

        // The callback is empty: only the connection's lifetime matters here.
        process->deviceListConnection = juce::MidiDeviceListConnection::make ([] {});
    }

    void releaseFuzzProcess()
    {
        // Returns at once when prepareFuzzProcess never ran or release already did.
        if (process == nullptr)
            return;

        gorveltest::runMessageLoopFor (300);   // lets pending save dialogs finish
        virtualmidi::reset();
        // The exchange clears process before the state is destroyed, so a second call finds
        // nullptr.
        std::unique_ptr<ProcessState> (std::exchange (process, nullptr)).reset();
    }

    //==============================================================================
    juce::String checkSavedState (const uint8_t* data, size_t size)
    {
        useFixedDevices();

        // Restores the fuzz bytes, then requires the written state to have the strict layout, to
        // restore the same four values into a fresh processor, and to be written back byte for
        // byte.
        const auto first = makeProcessor (false);
        // Clamped to INT_MAX because setStateInformation takes an int size.
        first->setStateInformation (data, (int) juce::jmin (size, (size_t) std::numeric_limits<int>::max()));
        const auto restored = valuesOf (*first);

        juce::MemoryBlock saved;
        first->getStateInformation (saved);

        if (auto problem = checkSavedLayout (saved); problem.isNotEmpty())
            return problem;

        const auto second = makeProcessor (false);
        second->setStateInformation (saved.getData(), (int) saved.getSize());

        // Compared with the values after the first restore rather than with the input, which may
        // hold anything.
        if (! (valuesOf (*second) == restored))
            return "the written state restores other values: " + juce::String (static_cast<const char*> (saved.getData()), saved.getSize());

        juce::MemoryBlock savedAgain;
        second->getStateInformation (savedAgain);

        // A second write must equal the first, so one save and restore leaves the bytes unchanged.
        if (savedAgain != saved)
            return "the restored copy writes other bytes";

        return {};
    }

    //==============================================================================
    juce::String checkPerInstanceState (const uint8_t* data, size_t size)
    {
        useFixedDevices();

        const auto text = textOf (data, size);
        const auto processor = makeProcessor (false);

        processor->setPerInstanceState (text);

        // The text must be stored exactly as given, whatever it holds.
        if (processor->getPerInstanceState() != text)
            return "the stored state differs from the text handed over";

        if (auto problem = checkNoteThruOutcome (*processor, text); problem.isNotEmpty())
            return problem;

        // The same text again stores the channel again and leaves the port as it is.
        std::vector<int> opensBefore;
        for (const auto& device : fixedDevices.outputs)
            opensBefore.push_back (virtualmidi::totalOpens (device.handle));

        processor->setPerInstanceState (text);

        // Any output opened again by the repeated text fails, including a reopen of the one
        // already in use.
        for (size_t i = 0; i < fixedDevices.outputs.size(); ++i)
            if (virtualmidi::totalOpens (fixedDevices.outputs[i].handle) != opensBefore[i])
                return "the same state handed over twice opened \"" + fixedDevices.outputs[i].name + "\" again";

        // Checked once more to show that the repeated text left the output and channel working.
        return checkNoteThruOutcome (*processor, text);
    }

    //==============================================================================
    juce::String checkPageEvent (const uint8_t* data, size_t size)
    {
        // The first byte picks the event by its low two bits and the mode by bit 2, and the rest
        // is the JSON payload; e.g. 0x06 sends fileDownload in standalone mode.
        static const char* const eventIds[] = { "midiSend", "midiOpenInput", "fileDownload", "gvStateChanged" };

        if (size == 0)
            return {};

        const auto& devices = useFixedDevices();
        const juce::String eventId (eventIds[data[0] & 3]);
        const bool standalone = (data[0] & 4) != 0;
        const auto payload = juce::JSON::fromString (textOf (data + 1, size - 1));

        const auto processor = makeProcessor (standalone);
        auto editor = makeEditor (*processor);

        if (editor == nullptr)
            return "the processor made no editor of its own class";

        // Taken in JUCE's listing order, the order of the editor's lists, so a payload port index
        // maps straight to a handle.
        const auto outputs = handlesInListOrder (juce::MidiOutput::getAvailableDevices(), devices.outputs);
        const auto inputs = handlesInListOrder (juce::MidiInput::getAvailableDevices(), devices.inputs);

        int delivered = 0;
        const auto options = editor->buildWebOptions();

        // The payload goes to each listener with a matching id, and exactly one must exist.
        for (const auto& [id, listener] : options.getEventListeners())
        {
            if (id.toString() == eventId)
            {
                listener (payload);
                ++delivered;
            }
        }

        if (delivered != 1)
            return "the editor has " + juce::String (delivered) + " listeners for \"" + eventId + "\"";

        juce::String problem;

        // Looks up a handle in both lists; an unknown handle gives an empty name, which never
        // equals failingName.
        const auto nameOfHandle = [&] (int handle)
        {
            for (const auto* list : { &devices.outputs, &devices.inputs })
                for (const auto& device : *list)
                    if (device.handle == handle)
                        return device.name;

            return juce::String();
        };

        const auto expectOpenAt = [&] (const std::vector<int>& handles, int port, bool allowed, const std::vector<Device>& list, const char* what)
        {
            // A device is expected open only when the event allows it, the port is in range and
            // the device is not the failing one; otherwise nothing in the list may be open. E.g.
            // port -1 or a port past the list expects no connection.
            const auto open = (allowed && port >= 0 && port < (int) handles.size()
                               && nameOfHandle (handles[(size_t) port]) != failingName)
                                  ? handles[(size_t) port] : 0;
            return checkOnlyOpen (list, open, what);
        };

        if (eventId == "midiSend")
        {
            const auto port = expectedInt (payload["port"]);
            // An output may open only when data is an array, and no input may open.
            problem = expectOpenAt (outputs, port, payload["data"].isArray(), devices.outputs, "output");

            if (problem.isEmpty())
                problem = checkOnlyOpen (devices.inputs, 0, "input");

            // Arbitrary bytes can leave a device mid-message (an unterminated system-exclusive
            // message swallows what follows): the next input gets fresh devices.
            fixedDevicesInstalled = false;
        }
        else if (eventId == "midiOpenInput")
        {
            const auto port = expectedInt (payload["port"]);
            // Inputs may open only in standalone mode, and no output may open.
            problem = expectOpenAt (inputs, port, standalone, devices.inputs, "input");

            if (problem.isEmpty())
                problem = checkOnlyOpen (devices.outputs, 0, "output");
        }
        else if (eventId == "gvStateChanged")
        {
            // The stored text must equal the payload's state read as text, and the note-thru rule
            // must then hold for it.
            if (processor->getPerInstanceState() != payload["state"].toString())
                problem = "the stored state is not the payload's \"state\" text";
            else
                problem = checkNoteThruOutcome (*processor, processor->getPerInstanceState());
        }
        else
        {
            // A download opens no MIDI device on either side.
            problem = checkOnlyOpen (devices.outputs, 0, "output");

            if (problem.isEmpty())
                problem = checkOnlyOpen (devices.inputs, 0, "input");

            // The dialog answers later; let a batch of them finish now and then.
            if (++process->pendingDialogs >= 64)
            {
                // Running the loop after every 64 downloads lets queued dialogs finish without
                // waiting on each input.
                gorveltest::runMessageLoopFor (150);
                process->pendingDialogs = 0;
            }

            // Any file or folder counts, including one left by an earlier input's dialog that
            // finished in the loop above.
            if (process->home.getChildFile ("Desktop").getNumberOfChildFiles (juce::File::findFilesAndDirectories) != 0)
                problem = "a cancelled download left a file on the desktop";
        }

        // The editor goes first and its posted messages are drained while the processor still
        // exists.
        editor.reset();
        dispatchPendingMessages();
        return problem;
    }

    //==============================================================================
    juce::String checkPageScripts (const uint8_t* data, size_t size)
    {
        if (size == 0)
            return {};

        // Bit 0 selects the mode, bits 1 and 2 the number of outputs and bits 3 and 4 the number
        // of inputs, each 0 to 3. E.g. 0x0B is standalone with one output and one input.
        const bool standalone = (data[0] & 1) != 0;
        const auto numOutputs = (size_t) ((data[0] >> 1) & 3);
        const auto numInputs = (size_t) ((data[0] >> 3) & 3);
        // The fields hold the output names, the input names, then the instance id and the state,
        // in that order.
        const auto fields = fieldsOf (data + 1, size - 1, numOutputs + numInputs + 2);

        DeviceSet devices;
        installDevices ({ fields.begin(), fields.begin() + (long) numOutputs },
                        { fields.begin() + (long) numOutputs, fields.begin() + (long) (numOutputs + numInputs) },
                        devices);
        // The fixed set has been replaced, so the next fixed-set case installs it again.
        fixedDevicesInstalled = false;

        // The instance id and the state arrive as a project file brings them: raw bytes in a
        // saved state, malformed UTF-8 included.
        const auto processor = makeProcessor (standalone);
        // Holds only the instance id and the state, with just the escapes JSON needs, so raw bytes
        // reach the processor as a project file would bring them.
        const auto saved = "{\"instanceId\": \"" + jsonEscapedBytes (fields[numOutputs + numInputs])
                         + "\", \"state\": \"" + jsonEscapedBytes (fields.back()) + "\"}";
        processor->setStateInformation (saved.data(), (int) saved.size());
        // Read before the editor exists, for the blank-state check at the end.
        const auto state = processor->getPerInstanceState();

        auto editor = makeEditor (*processor);

        if (editor == nullptr)
            return "the processor made no editor of its own class";

        // The expected names come from JUCE's listing; in plug-in mode the input list must hold
        // only Editor::dawPortName.
        const auto script = editor->buildWebOptions().getUserScripts().joinIntoString ("\n");
        const auto outputNames = namesOf (juce::MidiOutput::getAvailableDevices());
        const auto inputNames = standalone ? namesOf (juce::MidiInput::getAvailableDevices())
                                           : juce::StringArray (Editor::dawPortName);
        editor.reset();
        dispatchPendingMessages();

        // Setting GORVEL_FUZZ_SCRIPT_DIR keeps each script, named after the hash of the whole
        // input, for inspection.
        if (const auto* folder = std::getenv ("GORVEL_FUZZ_SCRIPT_DIR"); folder != nullptr && *folder != 0)
            juce::File (folder).getChildFile (juce::String::toHexString ((juce::int64) fnv1a (data, size)) + ".js")
                .replaceWithText (script);

        // Characters above 0x7f are rejected before the cast to char, which would otherwise
        // truncate them.
        for (auto p = script.getCharPointer(); ! p.isEmpty();)
            if (const auto c = p.getAndAdvance(); c > 0x7f || ! isScriptCharacter ((char) c))
                return "the script holds the character " + juce::String::toHexString ((int) c) + ", which is not printable ASCII";

        // The device-list globals, at the start of the editor's own script.
        auto pos = script.indexOf ("var _juceMidiPorts = ");

        if (pos < 0)
            return "the script declares no _juceMidiPorts";

        // The output list must start right after the prefix, with no space.
        pos += juce::String ("var _juceMidiPorts = ").length();

        if (auto problem = checkPortList (script, pos, outputNames, "outputs"); problem.isNotEmpty())
            return problem;

        if (! expectText (script, pos, ";\nvar _juceMidiInputPorts = "))
            return "_juceMidiInputPorts does not follow _juceMidiPorts";

        if (auto problem = checkPortList (script, pos, inputNames, "inputs"); problem.isNotEmpty())
            return problem;

        if (! expectText (script, pos, ";\n"))
            return "the input list's declaration is not closed";

        // Searched from the start of the script: standalone scripts must not declare it at all.
        const auto idPos = script.indexOf ("\nvar _gvInstanceId = ");

        if (standalone)
            return idPos < 0 ? juce::String() : juce::String ("standalone mode declares _gvInstanceId");

        if (idPos < 0)
            return "plug-in mode declares no _gvInstanceId";

        pos = idPos + juce::String ("\nvar _gvInstanceId = ").length();

        if (auto problem = checkLiteralAt (script, pos, processor->getInstanceId(), "the instance id"); problem.isNotEmpty())
            return problem;

        if (! expectText (script, pos, ";\nvar _gvInstanceState = "))
            return "_gvInstanceState does not follow _gvInstanceId";

        // A state that is empty or only whitespace must reach the page as null, and that must end
        // the script.
        if (state.trim().isEmpty())
            return script.substring (pos) == "null;\n" ? juce::String() : juce::String ("an empty state is not null");

        // Anything between the prefix and the first quote is skipped, so only the literal itself
        // is checked.
        pos = script.indexOfChar (pos, '"');

        if (pos < 0)
            return "the state reaches the page without a string literal";

        if (auto problem = checkLiteralAt (script, pos, processor->getPerInstanceState(), "the state"); problem.isNotEmpty())
            return problem;

        // After the state literal, only the script's ending is checked.
        return script.endsWith (";\n") ? juce::String() : juce::String ("the script does not end with its declaration");
    }
}
