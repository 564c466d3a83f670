#pragma once

// The four fuzzed inputs and the invariants checked on each. The libFuzzer targets and the
// corpus replay test both run these, on the message thread, in a process prepared by
// prepareFuzzProcess(). Each check returns an empty text when every invariant held, or a
// description of the first one that broke; crashes and sanitizer reports end the process.

#include <JuceHeader.h>

#include <cstddef>
#include <cstdint>

namespace gorvelfuzz
{
    /** Environment for every case: a fake save dialog first in PATH (so a "fileDownload" never
        waits for a user), a private HOME, and a MIDI device-list connection that keeps JUCE's
        sequencer client alive between inputs. Call once JUCE's GUI is initialised. */
    void prepareFuzzProcess();

    /** Releases what prepareFuzzProcess() made; call before JUCE shuts down. */
    void releaseFuzzProcess();

    /** Arbitrary bytes through setStateInformation, then getStateInformation: the text written
        back is strict JSON in the saved-state layout and restores the same four values. */
    juce::String checkSavedState (const uint8_t* data, size_t size);

    /** Arbitrary text through setPerInstanceState with virtual outputs present: the port that
        opens and the echo's channel follow the note-thru rule, and a repeat changes nothing. */
    juce::String checkPerInstanceState (const uint8_t* data, size_t size);

    /** One page event with an arbitrary JSON payload, handed to the editor's listener: only
        the devices the rule allows are opened, and "gvStateChanged" stores the payload's text. */
    juce::String checkPageEvent (const uint8_t* data, size_t size);

    /** Device names and state texts from the input, then the editor's injected script: pure
        ASCII, and its literals decode to the names, the instance id and the state. When the
        environment variable GORVEL_FUZZ_SCRIPT_DIR names a folder, the script is also written
        there (one file per input) for a JavaScript syntax check. */
    juce::String checkPageScripts (const uint8_t* data, size_t size);
}
