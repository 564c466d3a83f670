#pragma once

// Core of the virtual MIDI system: an in-process model of the ALSA sequencer (clients, ports,
// subscriptions, event delivery and the system announce port). The snd_seq_* entry points in
// AlsaSequencerApi.cpp and the test control interface in VirtualMidi.cpp both drive it.
// It depends on nothing but the C++ library and libasound's MIDI byte codec, so the same code
// can be linked into a test executable or built as a preloadable shared library.

#include "VirtualMidi.h"

#include <alsa/asoundlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

//==============================================================================
// Layouts of ALSA's opaque records, as this sequencer fills them. Callers only see them
// through the snd_seq_*_sizeof/get/set functions, so any layout works.

struct _snd_seq_system_info
{
    int queues, clients, ports, channels, curClients, curQueues;
};

struct _snd_seq_client_info
{
    int client;
    snd_seq_client_type_t type;
    char name[64];
    unsigned int filterFlags;
    unsigned char eventFilter[32];
    int numPorts;
    int eventLost;
    int card;
    int pid;
};

struct _snd_seq_port_info
{
    snd_seq_addr_t addr;
    char name[64];
    unsigned int capability;
    unsigned int type;
    int midiChannels, midiVoices, synthVoices;
    int readUse, writeUse;
    unsigned int flags;
    int timeQueue;
};

struct _snd_seq_port_subscribe
{
    snd_seq_addr_t sender, dest;
    int queue;
    unsigned int flags;
};

struct _snd_seq_query_subscribe
{
    snd_seq_addr_t root;
    snd_seq_query_subs_type_t type;
    int index;
    int numSubs;
    snd_seq_addr_t addr;
    int queue;
    unsigned int flags;
};

namespace virtualmidi::detail
{
    // Flags shared by port-info and subscription records (the kernel's values).
    constexpr unsigned int portFlagGivenPort      = 1u << 0;
    constexpr unsigned int portFlagTimestamp      = 1u << 1;
    constexpr unsigned int portFlagTimestampReal  = 1u << 2;
    constexpr unsigned int subsFlagExclusive      = 1u << 0;
    constexpr unsigned int subsFlagTimeUpdate     = 1u << 1;
    constexpr unsigned int subsFlagTimeReal       = 1u << 2;

    /** CLOCK_MONOTONIC in milliseconds, computed exactly as juce::Time::getMillisecondCounterHiRes(). */
    double nowMs();

    /** A sequencer event together with the variable-length payload it carries (sysex). */
    struct StoredEvent
    {
        static StoredEvent copyOf (const snd_seq_event_t& event);

        /** Space the event takes in a sequencer buffer, in event-sized cells. */
        size_t cells() const;

        /** Size in bytes as snd_seq_event_length() reports it. */
        size_t bytes() const;

        /** Points the event's payload pointer at the stored payload. */
        void attachPayload();

        snd_seq_event_t event {};
        std::vector<uint8_t> payload;
    };
}

//==============================================================================
/** The library-side state of an open sequencer handle. */
struct _snd_seq
{
    int clientId = -1;
    int streams = 0;
    std::string name;

    // Everything below is guarded by the Sequencer's mutex.
    bool nonBlocking = false;                                          // set by any thread
    std::deque<virtualmidi::detail::StoredEvent> inputBuffer;          // filled from the client's queue, drained by the reading thread
    size_t inputBufferCells = 500;
    std::vector<virtualmidi::detail::StoredEvent> outputBuffer;        // snd_seq_event_output's pending events, any sending thread
    size_t outputBufferBytes = 16 * 1024;

    // The event last handed out by snd_seq_event_input / snd_seq_extract_output; the returned
    // pointer stays valid until the next such call on this handle (only the reading thread calls).
    virtualmidi::detail::StoredEvent lastInput;
    virtualmidi::detail::StoredEvent lastExtracted;
};

namespace virtualmidi::detail
{
    //==============================================================================
    /** The one virtual sequencer of the process. Every member function takes the lock itself. */
    class Sequencer
    {
    public:
        static Sequencer& get();

        //==============================================================================
        // Sequencer API (called through the snd_seq_* functions)
        int open (snd_seq_t** handle, int streams, int mode);
        int close (snd_seq_t* seq);
        int pollDescriptor (snd_seq_t* seq) const;
        int setNonBlocking (snd_seq_t* seq, bool shouldNotBlock);
        int setClientName (snd_seq_t* seq, const char* name);
        int setClientInfo (snd_seq_t* seq, const snd_seq_client_info_t& info);

        void fillSystemInfo (snd_seq_system_info_t& info) const;
        int fillClientInfo (int client, snd_seq_client_info_t& info) const;
        int queryNextClient (snd_seq_client_info_t& info) const;

        int createPort (snd_seq_t* seq, snd_seq_port_info_t& info);
        int deletePort (snd_seq_t* seq, int port);
        int fillPortInfo (int client, int port, snd_seq_port_info_t& info) const;
        int setPortInfo (snd_seq_t* seq, int port, const snd_seq_port_info_t& info);
        int queryNextPort (snd_seq_port_info_t& info) const;

        int subscribe (snd_seq_t* seq, const snd_seq_port_subscribe_t& sub);
        int unsubscribe (snd_seq_t* seq, const snd_seq_port_subscribe_t& sub);
        int fillSubscription (snd_seq_port_subscribe_t& sub) const;
        int querySubscribers (snd_seq_query_subscribe_t& query) const;

        int outputDirect (snd_seq_t* seq, const snd_seq_event_t& event);
        int outputBuffered (snd_seq_t* seq, const snd_seq_event_t& event, bool drainWhenFull);
        int drainOutput (snd_seq_t* seq);
        int outputPending (snd_seq_t* seq) const;
        int extractOutput (snd_seq_t* seq, snd_seq_event_t** event);
        int dropOutput (snd_seq_t* seq);
        int setOutputBufferSize (snd_seq_t* seq, size_t size);
        size_t getOutputBufferSize (snd_seq_t* seq) const;

        int input (snd_seq_t* seq, snd_seq_event_t** event);
        int inputPending (snd_seq_t* seq, bool fetchFromSequencer);
        int dropInput (snd_seq_t* seq, bool alsoSequencerQueue);
        int setInputBufferSize (snd_seq_t* seq, size_t size);
        size_t getInputBufferSize (snd_seq_t* seq) const;

        //==============================================================================
        // Test control (called through VirtualMidi.h)
        void reset();
        int addDevice (const std::string& name, bool isOutput);
        void removeDevice (int handle);
        void restoreDevice (int handle);
        void renameDevice (int handle, const std::string& newName);
        std::string identifierOf (int handle) const;
        void setFailOpen (const std::string& name, bool shouldFail);
        int connectionCount (int handle) const;
        int totalOpens (int handle) const;
        std::vector<ReceivedMessage> messagesAt (int handle, bool andForget);
        bool waitForMessages (int handle, size_t count, int timeoutMs);
        void inject (int handle, const std::vector<uint8_t>& bytes);

        Sequencer (const Sequencer&) = delete;
        Sequencer& operator= (const Sequencer&) = delete;

    private:
        Sequencer();
        ~Sequencer();

        struct Port
        {
            int number = 0;
            std::string name;
            unsigned int capability = 0;
            unsigned int type = 0;
            int midiChannels = 0, midiVoices = 0, synthVoices = 0;
            unsigned int flags = 0;
            int timeQueue = 0;
        };

        struct Client
        {
            int id = 0;
            std::string name;
            snd_seq_client_type_t type = SND_SEQ_USER_CLIENT;
            std::map<int, Port> ports;
            int deviceHandle = 0;                 // non-zero for a virtual device's client
            snd_seq_t* handle = nullptr;          // the application's handle, for its own clients
            int eventFd = -1;                     // readable while the queue below holds events
            std::deque<StoredEvent> queue;        // delivered events the library has not read yet
            size_t queueCells = 0;
            int eventsLost = 0;
        };

        struct Subscription
        {
            snd_seq_addr_t sender {}, dest {};
            int queue = 0;
            unsigned int flags = 0;
        };

        struct CodecDeleter { void operator() (snd_midi_event_t* codec) const; };
        using Codec = std::unique_ptr<snd_midi_event_t, CodecDeleter>;

        struct Device
        {
            std::string name;
            bool isOutput = true;
            int clientId = 0;
            bool present = true;
            int totalOpens = 0;
            Codec decoder;                        // output devices: events back to bytes
            std::vector<uint8_t> pendingSysex;    // sysex chunks received so far
            std::vector<ReceivedMessage> received;
        };

        using Lock = std::unique_lock<std::mutex>;

        static Codec makeCodec (size_t bufferSize);
        static bool sameAddress (const snd_seq_addr_t& a, const snd_seq_addr_t& b);
        static snd_seq_addr_t address (int client, int port);

        Client* findClient (int id);
        const Client* findClient (int id) const;
        const Port* findPort (const snd_seq_addr_t& addr) const;
        Client* ownClient (snd_seq_t* seq);
        Device* findDevice (int handle);
        const Device* findDevice (int handle) const;
        int lowestFreeClientId (int first, int last) const;
        int fillClientInfoLocked (int client, snd_seq_client_info_t& info) const;
        int fillPortInfoLocked (int client, int port, snd_seq_port_info_t& info) const;
        int lowestFreePort (const Client& client) const;
        bool refusesConnections (const snd_seq_addr_t& addr) const;

        void plugIn (int handle);
        void unplug (int handle);
        void removeClientLocked (int id);
        void removePortLocked (Client& client, int port);
        void removeSubscriptionsOfLocked (const snd_seq_addr_t& addr);
        void announce (snd_seq_event_type_t type, const snd_seq_addr_t& addr);
        void announceConnection (snd_seq_event_type_t type, const Subscription& sub);
        void announceEvent (snd_seq_event_t event);

        int deliver (int senderClient, snd_seq_event_t event);
        int deliverTo (const snd_seq_addr_t& dest, snd_seq_event_t event, bool bySubscription);
        void enqueue (Client& client, const snd_seq_event_t& event);
        void receiveAtDevice (Device& device, const snd_seq_event_t& event);
        void record (Device& device, std::vector<uint8_t> bytes);
        void fetchIntoInputBuffer (snd_seq_t* seq, Client& client);
        int drainOutputLocked (snd_seq_t* seq);

        mutable std::mutex mutex;
        std::condition_variable messageArrived;    // signalled (under mutex) when a device records a message

        // All guarded by mutex.
        std::map<int, Client> clients;
        std::vector<Subscription> subscriptions;
        std::vector<Device> devices;               // handle h is devices[h - 1]
        std::set<std::string> failingNames;
        int nextDeviceClient = firstDeviceClient;

        static constexpr int firstDeviceClient = 20;
        static constexpr int firstApplicationClient = 128;
        static constexpr int maxClients = 192;
        static constexpr int maxPorts = 254;
        static constexpr size_t clientQueueCells = 1000;
        static constexpr size_t deviceEncoderBuffer = 256;
    };
}
