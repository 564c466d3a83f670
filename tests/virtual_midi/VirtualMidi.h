#pragma once

// Test control interface of the virtual MIDI system: an in-process stand-in for the ALSA
// sequencer, on top of which JUCE's real Linux MIDI code runs in the tests.
//
// "Output device": a device that JUCE lists in juce::MidiOutput::getAvailableDevices() and
// can send to; it records every message that reaches it.
// "Input device": a device that JUCE lists in juce::MidiInput::getAvailableDevices(); tests
// inject bytes at it and JUCE's MIDI thread delivers them to an opened juce::MidiInput.

#include <cstdint>
#include <string>
#include <vector>
#include "MachineSpeed.h"

namespace virtualmidi
{
    struct ReceivedMessage
    {
        std::vector<uint8_t> bytes;
        double arrivalMs = 0.0;   // juce::Time::getMillisecondCounterHiRes() when it arrived
    };

    /** Removes every device and forgets every failure setting. Call between tests. */
    void reset();

    /** Adds a device and returns its handle. Devices are listed in the order added. */
    int addOutputDevice (const std::string& name);
    int addInputDevice (const std::string& name);

    /** Unplugs a device: it leaves the lists; connections to it are dropped. */
    void removeDevice (int handle);

    /** Plugs a removed device in again under the same identifier. */
    void restoreDevice (int handle);

    /** Renames a device, keeping its identifier. */
    void renameDevice (int handle, const std::string& newName);

    /** JUCE's identifier of the device ("client-port"). */
    std::string identifierOf (int handle);

    /** When set, every attempt to open (connect to) a device of this name fails. */
    void setFailOpen (const std::string& name, bool shouldFail);

    /** Number of open connections from JUCE to the device right now, and ever made. */
    int connectionCount (int handle);
    int totalOpens (int handle);

    /** Messages that reached an output device, oldest first; take empties the record. */
    std::vector<ReceivedMessage> messagesAt (int outputHandle);
    std::vector<ReceivedMessage> takeMessagesAt (int outputHandle);

    /** Waits (up to timeoutMs) until the output holds at least count messages. The default only
        guards against a hang: it returns as soon as they are there, and a loaded machine running
        a sanitizer build may take seconds to deliver. */
    bool waitForMessages (int outputHandle, size_t count, int timeoutMs = gorveltest::hangGuardMs (20000));

    /** Sends raw MIDI bytes from an input device to every connection (JUCE's opened inputs). */
    void inject (int inputHandle, const std::vector<uint8_t>& bytes);
}
