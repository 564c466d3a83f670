#pragma once

// Helpers for tests that drive JUCE's MIDI classes on the virtual MIDI system.

#include "MachineSpeed.h"
#include "VirtualMidi.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

// JUCE's message dispatch step on Linux, as JUCE's own plug-in wrappers declare it.
namespace juce::detail
{
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace virtualmidi::testsupport
{
    using Bytes = std::vector<uint8_t>;
    using DeviceList = std::vector<std::pair<std::string, std::string>>;   // name, identifier

    inline DeviceList listOf (const juce::Array<juce::MidiDeviceInfo>& devices)
    {
        DeviceList result;

        for (const auto& device : devices)
            result.emplace_back (device.name.toStdString(), device.identifier.toStdString());

        return result;
    }

    /** A system-exclusive message of the given total length, F0 and F7 included. */
    inline Bytes sysex (size_t totalLength)
    {
        Bytes result (totalLength);

        for (size_t i = 0; i < totalLength; ++i)
            result[i] = (uint8_t) (i % 0x7f);

        result.front() = 0xf0;
        result.back() = 0xf7;
        return result;
    }

    inline juce::MidiMessage messageOf (const Bytes& bytes)
    {
        return juce::MidiMessage (bytes.data(), (int) bytes.size());
    }

    inline Bytes bytesOf (const juce::MidiMessage& message)
    {
        const auto* data = message.getRawData();
        return Bytes (data, data + message.getRawDataSize());
    }

    inline std::vector<Bytes> bytesOf (const std::vector<ReceivedMessage>& messages)
    {
        std::vector<Bytes> result;

        for (const auto& message : messages)
            result.push_back (message.bytes);

        return result;
    }

    /** Dispatches JUCE's pending messages on this thread, which must be the message thread,
        until the condition holds or the time is up. */
    template <typename Condition>
    bool dispatchMessagesUntil (Condition&& condition, int timeoutMs = gorveltest::hangGuardMs (2000))
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        return true;
    }

    /** Records what a juce::MidiInput delivers, and on which threads. */
    class Collector final : public juce::MidiInputCallback
    {
    public:
        Collector() = default;

        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
        {
            const std::scoped_lock lock (mutex);
            messages.push_back (bytesOf (message));
            threads.insert (std::this_thread::get_id());
            arrived.notify_all();
        }

        bool waitFor (size_t count, int timeoutMs = gorveltest::hangGuardMs (2000))
        {
            std::unique_lock lock (mutex);
            return arrived.wait_for (lock, std::chrono::milliseconds (timeoutMs), [&] { return messages.size() >= count; });
        }

        std::vector<Bytes> received() const
        {
            const std::scoped_lock lock (mutex);
            return messages;
        }

        bool calledOn (std::thread::id thread) const
        {
            const std::scoped_lock lock (mutex);
            return threads.count (thread) != 0;
        }

    private:
        mutable std::mutex mutex;
        std::condition_variable arrived;        // signalled by JUCE's MIDI thread under mutex
        std::vector<Bytes> messages;            // written by JUCE's MIDI thread, read by the test; guarded by mutex
        std::set<std::thread::id> threads;      // same

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Collector)
    };
}
