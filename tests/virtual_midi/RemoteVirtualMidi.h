#pragma once

// Steers the virtual MIDI system inside another process (an application started with
// libvirtual_midi_preload.so preloaded and VIRTUAL_MIDI_SOCKET set) over its control socket.
// The functions mirror VirtualMidi.h; a failed request throws std::runtime_error.

#include "MachineSpeed.h"
#include "VirtualMidi.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace virtualmidi
{
    class RemoteVirtualMidi
    {
    public:
        /** Connects, retrying while the socket is not there yet; null when the time runs out. */
        static std::unique_ptr<RemoteVirtualMidi> connect (const std::string& socketPath, int timeoutMs = gorveltest::hangGuardMs (5000));

        ~RemoteVirtualMidi();

        void reset();
        int addOutputDevice (const std::string& name);
        int addInputDevice (const std::string& name);
        void removeDevice (int handle);
        void restoreDevice (int handle);
        void renameDevice (int handle, const std::string& newName);
        std::string identifierOf (int handle);
        void setFailOpen (const std::string& name, bool shouldFail);
        int connectionCount (int handle);
        int totalOpens (int handle);
        std::vector<ReceivedMessage> messagesAt (int outputHandle);
        std::vector<ReceivedMessage> takeMessagesAt (int outputHandle);
        bool waitForMessages (int outputHandle, size_t count, int timeoutMs = gorveltest::hangGuardMs (2000));
        void inject (int inputHandle, const std::vector<uint8_t>& bytes);

        RemoteVirtualMidi (const RemoteVirtualMidi&) = delete;
        RemoteVirtualMidi& operator= (const RemoteVirtualMidi&) = delete;

    private:
        explicit RemoteVirtualMidi (int socketFd);

        std::vector<std::string> request (const std::vector<std::string>& fields);
        int requestInt (const std::vector<std::string>& fields);
        std::vector<ReceivedMessage> requestMessages (const std::vector<std::string>& fields);

        std::mutex mutex;              // one request at a time from any thread
        const int fd;
        std::string pending;           // bytes read past the last reply; guarded by mutex
    };
}
