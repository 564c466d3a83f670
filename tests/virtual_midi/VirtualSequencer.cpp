/*
 * Emulates the ALSA sequencer inside the process. One Sequencer holds clients keyed by id, their
 * ports, the subscriptions between ports and a list of virtual devices, all guarded by one mutex.
 * Each application client is opened through a _snd_seq handle and has an eventfd that becomes
 * readable when its sequencer-side queue goes from empty to non-empty. Events sent through the
 * output calls pass through deliver and deliverTo. They either land in such a queue, where input
 * later moves them into the handle's input buffer, or reach an output device, which decodes them
 * to bytes and records them. Devices are kernel-type clients with one port, added and removed by
 * plugIn and unplug; client and port starts and exits, port changes and subscription changes are
 * announced to subscribers of the system announce port.
 */
#include "VirtualSequencer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace virtualmidi::detail
{
namespace
{
    // The system client's two port numbers come from ALSA's constants, so clients that look up the
    // announce port by number find it here.
    constexpr int systemTimerPort = SND_SEQ_PORT_SYSTEM_TIMER;
    constexpr int systemAnnouncePort = SND_SEQ_PORT_SYSTEM_ANNOUNCE;
    // Subscribing needs both bits on the far side: the plain capability for direct access and the
    // SUBS one for subscriptions.
    constexpr unsigned int readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    constexpr unsigned int writable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

    // Variable-length events keep their bytes outside the event, at data.ext.ptr with length
    // data.ext.len, and VARUSR marks memory owned by the caller; fixed-length events carry no such
    // payload.
    bool carriesPayload (const snd_seq_event_t& event)
    {
        const auto kind = event.flags & SND_SEQ_EVENT_LENGTH_MASK;
        return kind == SND_SEQ_EVENT_LENGTH_VARIABLE || kind == SND_SEQ_EVENT_LENGTH_VARUSR;
    }

    /** ALSA keeps client and port names in 64-byte fields. */
    std::string alsaName (const char* name)
    {
        // strnlen stops at the first NUL or after 63 characters, which leaves room for the
        // terminator copyName writes; a null name becomes an empty string.
        return name == nullptr ? std::string() : std::string (name, strnlen (name, 63));
    }

    void copyName (char (&destination)[64], const std::string& name)
    {
        // The name is cut to 63 bytes and always terminated, so a 70-character name keeps its
        // first 63.
        const auto length = std::min (name.size(), sizeof (destination) - 1);
        std::memcpy (destination, name.data(), length);
        destination[length] = 0;
    }

    void raiseSignal (int fd)
    {
        // Writing 1 to the eventfd raises its counter, so poll on it reports POLLIN; a failed
        // write is ignored.
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (fd, &one, sizeof (one));
    }

    void clearSignal (int fd)
    {
        // A read resets the eventfd counter to zero, so poll stops reporting it readable. On a
        // counter that is already zero the read fails with EAGAIN, because the fd is opened
        // non-blocking, and that result is ignored too.
        uint64_t value = 0;
        [[maybe_unused]] const auto wasRead = ::read (fd, &value, sizeof (value));
    }
}

double nowMs()
{
    timespec t {};
    clock_gettime (CLOCK_MONOTONIC, &t);
    // Monotonic time at microsecond resolution, converted to milliseconds: 2 s and 500000123 ns
    // give 2500000 µs, which is 2500.0 ms.
    const auto micros = (int64_t) t.tv_sec * 1000000 + t.tv_nsec / 1000;
    return (double) micros * 0.001;
}

//==============================================================================
StoredEvent StoredEvent::copyOf (const snd_seq_event_t& event)
{
    // The event is copied whole. For a variable-length event its payload bytes are copied as well,
    // so the stored event no longer depends on the caller's buffer.
    StoredEvent result;
    result.event = event;

    if (carriesPayload (event))
    {
        const auto* data = static_cast<const uint8_t*> (event.data.ext.ptr);
        const auto length = event.data.ext.len;

        if (data != nullptr && length > 0)
            result.payload.assign (data, data + length);

        // Like the kernel, keep user-memory payloads inline with the event from here on.
        result.event.flags = (unsigned char) ((event.flags & ~SND_SEQ_EVENT_LENGTH_MASK) | SND_SEQ_EVENT_LENGTH_VARIABLE);
        // The pointer is cleared because the payload vector may move along with the StoredEvent;
        // attachPayload sets it again just before the event is handed out.
        result.event.data.ext.len = (unsigned int) result.payload.size();
        result.event.data.ext.ptr = nullptr;
    }

    return result;
}

size_t StoredEvent::cells() const
{
    constexpr auto cell = sizeof (snd_seq_event_t);
    // One cell holds the event, and the payload is rounded up to whole event-sized cells. With an
    // event size of E bytes, a payload of E+1 bytes takes 2 cells, so 3 in all; with no payload
    // the result is 1.
    return 1 + (payload.size() + cell - 1) / cell;
}

size_t StoredEvent::bytes() const
{
    // Unlike cells, this counts the exact byte size. It is what the output buffer's limit is
    // measured in.
    return sizeof (snd_seq_event_t) + payload.size();
}

void StoredEvent::attachPayload()
{
    // The pointer refers into this object's own payload, so this must be called after the last
    // move of the StoredEvent and before its event is read.
    if (carriesPayload (event))
        event.data.ext.ptr = payload.empty() ? nullptr : payload.data();
}

//==============================================================================
void Sequencer::CodecDeleter::operator() (snd_midi_event_t* codec) const
{
    // Lets Codec, a unique pointer, free the encoder or decoder when it goes out of scope.
    snd_midi_event_free (codec);
}

Sequencer::Codec Sequencer::makeCodec (size_t bufferSize)
{
    snd_midi_event_t* codec = nullptr;

    // Returns an empty Codec when the allocation fails; receiveAtDevice and inject check for null
    // before using one.
    if (snd_midi_event_new (bufferSize, &codec) < 0)
        return {};

    // Every message keeps its status byte: devices record exactly what was sent.
    snd_midi_event_no_status (codec, 1);
    return Codec (codec);
}

bool Sequencer::sameAddress (const snd_seq_addr_t& a, const snd_seq_addr_t& b)
{
    return a.client == b.client && a.port == b.port;
}

snd_seq_addr_t Sequencer::address (int client, int port)
{
    snd_seq_addr_t result;
    // Both fields are one byte, so a client or port above 255 wraps round.
    result.client = (unsigned char) client;
    result.port = (unsigned char) port;
    return result;
}

//==============================================================================
Sequencer& Sequencer::get()
{
    // Never destroyed: JUCE may still close its sequencer handle during static destruction.
    union Holder
    {
        // The union's empty destructor does not destroy its member. ~Sequencer therefore never
        // runs, and the mutex and maps stay usable for as long as the process lives.
        Holder() : sequencer() {}
        ~Holder() {}
        Sequencer sequencer;
    };

    static Holder holder;
    return holder.sequencer;
}

Sequencer::Sequencer()
{
    // The system client exists from construction on. It has a timer port and an announce port, and
    // subscribers of the announce port receive every announcement made by announceEvent.
    Client& system = clients[SND_SEQ_CLIENT_SYSTEM];
    system.id = SND_SEQ_CLIENT_SYSTEM;
    system.name = "System";
    system.type = SND_SEQ_KERNEL_CLIENT;

    Port timer;
    timer.number = systemTimerPort;
    timer.name = "Timer";
    timer.capability = readable | writable;
    system.ports[timer.number] = timer;

    Port announcements;
    announcements.number = systemAnnouncePort;
    announcements.name = "Announce";
    announcements.capability = readable;
    system.ports[announcements.number] = announcements;
}

Sequencer::~Sequencer() = default;

//==============================================================================
Sequencer::Client* Sequencer::findClient (int id)
{
    const auto iter = clients.find (id);
    return iter == clients.end() ? nullptr : &iter->second;
}

const Sequencer::Client* Sequencer::findClient (int id) const
{
    const auto iter = clients.find (id);
    return iter == clients.end() ? nullptr : &iter->second;
}

const Sequencer::Port* Sequencer::findPort (const snd_seq_addr_t& addr) const
{
    if (const auto* client = findClient (addr.client))
    {
        const auto iter = client->ports.find (addr.port);
        return iter == client->ports.end() ? nullptr : &iter->second;
    }

    return nullptr;
}

Sequencer::Client* Sequencer::ownClient (snd_seq_t* seq)
{
    if (seq == nullptr)
        return nullptr;

    // A handle is accepted only while the client registered under its id still points back at it.
    // A closed handle is rejected even after a later open has reused its id.
    auto* client = findClient (seq->clientId);
    return client != nullptr && client->handle == seq ? client : nullptr;
}

Sequencer::Device* Sequencer::findDevice (int handle)
{
    // Device handles are 1-based indices into devices, so handle 1 is devices[0]. Handle 0 finds
    // nothing, and a Client's deviceHandle of 0 marks a client that is not a device.
    return handle >= 1 && (size_t) handle <= devices.size() ? &devices[(size_t) handle - 1] : nullptr;
}

const Sequencer::Device* Sequencer::findDevice (int handle) const
{
    return handle >= 1 && (size_t) handle <= devices.size() ? &devices[(size_t) handle - 1] : nullptr;
}

int Sequencer::lowestFreeClientId (int first, int last) const
{
    // Returns the lowest unused id in [first, last], or -1 when every id in that range is taken.
    for (int id = first; id <= last; ++id)
        if (clients.count (id) == 0)
            return id;

    return -1;
}

int Sequencer::lowestFreePort (const Client& client) const
{
    for (int port = 0; port < maxPorts; ++port)
        if (client.ports.count (port) == 0)
            return port;

    return -1;
}

bool Sequencer::refusesConnections (const snd_seq_addr_t& addr) const
{
    const auto* client = findClient (addr.client);

    // Only device clients can refuse connections, and only while their device's name is in
    // failingNames; application clients and the system client never refuse.
    if (client == nullptr || client->deviceHandle == 0)
        return false;

    const auto* device = findDevice (client->deviceHandle);
    return device != nullptr && failingNames.count (device->name) != 0;
}

//==============================================================================
void Sequencer::announceEvent (snd_seq_event_t event)
{
    // An announcement is always fixed-length and direct, and its source is the system announce
    // port. Every subscriber of that port gets it through deliverTo with bySubscription set, so
    // the write-capability check is skipped.
    event.flags = SND_SEQ_EVENT_LENGTH_FIXED;
    event.queue = SND_SEQ_QUEUE_DIRECT;
    event.source = address (SND_SEQ_CLIENT_SYSTEM, systemAnnouncePort);

    const auto announcePort = event.source;

    for (const auto& sub : subscriptions)
        if (sameAddress (sub.sender, announcePort))
            deliverTo (sub.dest, event, true);
}

void Sequencer::announce (snd_seq_event_type_t type, const snd_seq_addr_t& addr)
{
    snd_seq_event_t event {};
    event.type = type;
    event.data.addr = addr;
    announceEvent (event);
}

void Sequencer::announceConnection (snd_seq_event_type_t type, const Subscription& sub)
{
    snd_seq_event_t event {};
    event.type = type;
    event.data.connect.sender = sub.sender;
    event.data.connect.dest = sub.dest;
    announceEvent (event);
}

void Sequencer::removeSubscriptionsOfLocked (const snd_seq_addr_t& addr)
{
    std::vector<Subscription> removed;

    // This removes every subscription that has addr at either end. The unsubscribe announcements
    // are sent only after the erase, so the removed subscriptions themselves no longer receive
    // them.
    subscriptions.erase (std::remove_if (subscriptions.begin(), subscriptions.end(),
                                         [&] (const Subscription& sub)
                                         {
                                             if (! sameAddress (sub.sender, addr) && ! sameAddress (sub.dest, addr))
                                                 return false;

                                             removed.push_back (sub);
                                             return true;
                                         }),
                         subscriptions.end());

    for (const auto& sub : removed)
        announceConnection (SND_SEQ_EVENT_PORT_UNSUBSCRIBED, sub);
}

void Sequencer::removePortLocked (Client& client, int port)
{
    const auto addr = address (client.id, port);
    // Subscriptions are dropped, each with its own announcement, before the port disappears and
    // its exit is announced.
    removeSubscriptionsOfLocked (addr);
    client.ports.erase (port);
    announce (SND_SEQ_EVENT_PORT_EXIT, addr);
}

void Sequencer::removeClientLocked (int id)
{
    auto* client = findClient (id);

    if (client == nullptr)
        return;

    // Ports are removed one at a time so that each one announces its exit. Only then is the
    // eventfd closed and the client's exit announced, with port 0 in the address.
    while (! client->ports.empty())
        removePortLocked (*client, client->ports.begin()->first);

    if (client->eventFd >= 0)
        ::close (client->eventFd);

    clients.erase (id);
    announce (SND_SEQ_EVENT_CLIENT_EXIT, address (id, 0));
}

//==============================================================================
int Sequencer::deliver (int senderClient, snd_seq_event_t event)
{
    // The source client is always overwritten with the sender's id, while the source port is taken
    // from the caller's event.
    event.source.client = (unsigned char) senderClient;

    if (event.dest.client == SND_SEQ_ADDRESS_SUBSCRIBERS)
    {
        // An event for subscribers goes to every subscription whose sender is the source address.
        // It returns 0 even when no subscription matches or a delivery fails.
        for (const auto& sub : subscriptions)
            if (sameAddress (sub.sender, event.source))
                deliverTo (sub.dest, event, true);

        return 0;
    }

    if (event.dest.client == SND_SEQ_ADDRESS_BROADCAST)
        return 0;   // broadcasts are not modelled

    return deliverTo (event.dest, event, false);
}

int Sequencer::deliverTo (const snd_seq_addr_t& dest, snd_seq_event_t event, bool bySubscription)
{
    auto* client = findClient (dest.client);
    const auto* port = findPort (dest);

    if (client == nullptr || port == nullptr)
        return -ENOENT;

    // A direct send to another client's port needs that port to allow writing. Subscribed delivery
    // skips this check because subscribe checked the capabilities when the connection was made.
    if (! bySubscription && client->id != event.source.client
         && (port->capability & SND_SEQ_PORT_CAP_WRITE) == 0)
        return -EPERM;

    event.dest = dest;

    // Only output devices record what reaches them; an event sent to an input device is dropped
    // and still returns 0. Clients with a handle get the event queued, and the system client has
    // neither, so events sent to it go nowhere.
    if (client->deviceHandle != 0)
    {
        if (auto* device = findDevice (client->deviceHandle); device != nullptr && device->isOutput)
            receiveAtDevice (*device, event);
    }
    else if (client->handle != nullptr)
    {
        enqueue (*client, event);
    }

    return 0;
}

void Sequencer::enqueue (Client& client, const snd_seq_event_t& event)
{
    auto stored = StoredEvent::copyOf (event);

    // The queue holds at most clientQueueCells. An event that would go over the limit is dropped
    // and counted in eventsLost, which fillClientInfo reports.
    if (client.queueCells + stored.cells() > clientQueueCells)
    {
        ++client.eventsLost;
        return;
    }

    const bool wasEmpty = client.queue.empty();
    client.queueCells += stored.cells();
    client.queue.push_back (std::move (stored));

    // The eventfd is raised only when the queue goes from empty to non-empty. It stays readable
    // until fetchIntoInputBuffer or dropInput empties the queue.
    if (wasEmpty)
        raiseSignal (client.eventFd);
}

void Sequencer::receiveAtDevice (Device& device, const snd_seq_event_t& event)
{
    if (device.decoder == nullptr)
        return;

    // The buffer has room for a short message, or for a sysex piece's whole payload plus slack.
    std::vector<uint8_t> bytes (16 + (carriesPayload (event) ? event.data.ext.len : 0));
    const auto numBytes = snd_midi_event_decode (device.decoder.get(), bytes.data(), (long) bytes.size(), &event);

    // An event that decodes to no bytes, or fails to decode, is not recorded.
    if (numBytes <= 0)
        return;

    bytes.resize ((size_t) numBytes);

    if (event.type != SND_SEQ_EVENT_SYSEX)
    {
        record (device, std::move (bytes));
        return;
    }

    // A long sysex travels as several events; the device sees one message.
    if (bytes.front() == 0xf0 && ! device.pendingSysex.empty())
        record (device, std::exchange (device.pendingSysex, {}));   // unterminated: a new one began

    device.pendingSysex.insert (device.pendingSysex.end(), bytes.begin(), bytes.end());

    // For a 300-byte sysex that arrives in pieces, the first piece starts with F0, later pieces
    // are appended, and the whole message is recorded once when a piece ends in F7.
    if (device.pendingSysex.back() == 0xf7)
        record (device, std::exchange (device.pendingSysex, {}));
}

void Sequencer::record (Device& device, std::vector<uint8_t> bytes)
{
    // Called with the mutex held. The arrival time is taken here, and every waitForMessages waiter
    // is woken to check its count again.
    device.received.push_back ({ std::move (bytes), nowMs() });
    messageArrived.notify_all();
}

//==============================================================================
int Sequencer::open (snd_seq_t** handle, int streams, int mode)
{
    if (handle == nullptr)
        return -EINVAL;

    *handle = nullptr;

    // SND_SEQ_OPEN_DUPLEX is the input and output bits together, so this requires at least one
    // direction.
    if ((streams & SND_SEQ_OPEN_DUPLEX) == 0)
        return -EINVAL;

    // This eventfd is the client's poll descriptor; it is closed by removeClientLocked, or right
    // away if no client id is free.
    const int fd = eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

    if (fd < 0)
        return -errno;

    // The handle is built before the lock is taken and given to the caller only once its client
    // exists, so every early return frees it.
    auto seq = std::make_unique<_snd_seq>();
    seq->streams = streams;
    seq->name = "default";
    seq->nonBlocking = (mode & SND_SEQ_NONBLOCK) != 0;

    const Lock lock (mutex);
    // The lowest free id at or above firstApplicationClient is used, so an id freed by close is
    // taken again by the next open.
    const int id = lowestFreeClientId (firstApplicationClient, maxClients - 1);

    if (id < 0)
    {
        ::close (fd);
        return -ENOMEM;
    }

    Client& client = clients[id];
    client.id = id;
    client.name = "Client-" + std::to_string (id);
    client.type = SND_SEQ_USER_CLIENT;
    client.handle = seq.get();
    client.eventFd = fd;
    seq->clientId = id;

    announce (SND_SEQ_EVENT_CLIENT_START, address (id, 0));
    *handle = seq.release();
    return 0;
}

int Sequencer::close (snd_seq_t* seq)
{
    if (seq == nullptr)
        return -EINVAL;

    // From here on the handle is always deleted, even when its client is already gone.
    const std::unique_ptr<_snd_seq> owned (seq);
    const Lock lock (mutex);

    if (ownClient (seq) != nullptr)
        removeClientLocked (seq->clientId);

    return 0;
}

int Sequencer::pollDescriptor (snd_seq_t* seq) const
{
    const Lock lock (mutex);
    // Looks the client up by id alone. This is the eventfd that input polls and that test code
    // polls.
    const auto* client = seq != nullptr ? findClient (seq->clientId) : nullptr;
    return client != nullptr ? client->eventFd : -1;
}

int Sequencer::setNonBlocking (snd_seq_t* seq, bool shouldNotBlock)
{
    const Lock lock (mutex);

    if (ownClient (seq) == nullptr)
        return -EBADFD;

    seq->nonBlocking = shouldNotBlock;
    return 0;
}

int Sequencer::setClientName (snd_seq_t* seq, const char* name)
{
    const Lock lock (mutex);

    if (auto* client = ownClient (seq))
    {
        client->name = alsaName (name);
        return 0;
    }

    return -EBADFD;
}

int Sequencer::setClientInfo (snd_seq_t* seq, const snd_seq_client_info_t& info)
{
    const Lock lock (mutex);

    // Only the caller's own client can be changed, and only its name is taken from info.
    if (auto* client = ownClient (seq); client != nullptr && info.client == client->id)
    {
        client->name = alsaName (info.name);
        return 0;
    }

    return -EINVAL;
}

void Sequencer::fillSystemInfo (snd_seq_system_info_t& info) const
{
    const Lock lock (mutex);
    info.queues = 32;
    info.clients = maxClients;
    info.ports = maxPorts;
    info.channels = 256;
    // The count includes the system client and every device client that is plugged in.
    info.curClients = (int) clients.size();
    info.curQueues = 0;
}

int Sequencer::fillClientInfo (int id, snd_seq_client_info_t& info) const
{
    const Lock lock (mutex);
    return fillClientInfoLocked (id, info);
}

int Sequencer::fillClientInfoLocked (int id, snd_seq_client_info_t& info) const
{
    const auto* client = findClient (id);

    if (client == nullptr)
        return -ENOENT;

    info.client = client->id;
    info.type = client->type;
    copyName (info.name, client->name);
    info.numPorts = (int) client->ports.size();
    info.eventLost = client->eventsLost;
    info.card = -1;
    // Only clients with a handle report a pid, and all of them report this process's pid.
    info.pid = client->handle != nullptr ? (int) getpid() : -1;
    return 0;
}

int Sequencer::queryNextClient (snd_seq_client_info_t& info) const
{
    const Lock lock (mutex);
    // upper_bound returns the next higher id. Starting from client -1 therefore yields the lowest
    // id, the system client.
    const auto iter = clients.upper_bound (info.client);
    return iter == clients.end() ? -ENOENT : fillClientInfoLocked (iter->first, info);
}

//==============================================================================
int Sequencer::createPort (snd_seq_t* seq, snd_seq_port_info_t& info)
{
    const Lock lock (mutex);
    auto* client = ownClient (seq);

    if (client == nullptr)
        return -EBADFD;

    // The name is cut the same way setFailOpen cuts the names it stores, so long names still
    // match.
    const auto name = alsaName (info.name);

    // JUCE names the port it opens a device through after that device: refusing it is what
    // makes juce::MidiInput/MidiOutput::openDevice fail.
    if (failingNames.count (name) != 0 && (info.capability & (SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_SUBS_WRITE)) == 0)
        return -EPERM;

    int number = -1;

    if ((info.flags & portFlagGivenPort) != 0)
    {
        // When the caller asks for a number, it must be free or the call fails with EBUSY.
        // Otherwise the lowest free number is used, and both paths are range-checked below.
        number = info.addr.port;

        if (client->ports.count (number) != 0)
            return -EBUSY;
    }
    else
    {
        number = lowestFreePort (*client);
    }

    if (number < 0 || number >= maxPorts)
        return -ENOMEM;

    Port port;
    port.number = number;
    port.name = name;
    port.capability = info.capability;
    port.type = info.type;
    port.midiChannels = info.midiChannels;
    port.midiVoices = info.midiVoices;
    port.synthVoices = info.synthVoices;
    // Of the caller's flags, only the timestamp flags are kept.
    port.flags = info.flags & (portFlagTimestamp | portFlagTimestampReal);
    port.timeQueue = info.timeQueue;
    client->ports[number] = port;

    // The assigned address is written back into info, which is how the caller learns its port
    // number.
    info.addr = address (client->id, number);
    announce (SND_SEQ_EVENT_PORT_START, info.addr);
    return 0;
}

int Sequencer::deletePort (snd_seq_t* seq, int port)
{
    const Lock lock (mutex);
    auto* client = ownClient (seq);

    if (client == nullptr)
        return -EBADFD;

    if (client->ports.count (port) == 0)
        return -ENOENT;

    removePortLocked (*client, port);
    return 0;
}

int Sequencer::fillPortInfo (int clientId, int portNumber, snd_seq_port_info_t& info) const
{
    const Lock lock (mutex);
    return fillPortInfoLocked (clientId, portNumber, info);
}

int Sequencer::fillPortInfoLocked (int clientId, int portNumber, snd_seq_port_info_t& info) const
{
    const auto addr = address (clientId, portNumber);
    const auto* port = findPort (addr);

    if (port == nullptr)
        return -ENOENT;

    info.addr = addr;
    copyName (info.name, port->name);
    info.capability = port->capability;
    info.type = port->type;
    info.midiChannels = port->midiChannels;
    info.midiVoices = port->midiVoices;
    info.synthVoices = port->synthVoices;
    info.flags = port->flags;
    info.timeQueue = port->timeQueue;
    // Usage counts are not stored; they are counted from the subscriptions on each query. readUse
    // counts subscriptions with this port as sender, and writeUse counts those with it as
    // destination.
    info.readUse = (int) std::count_if (subscriptions.begin(), subscriptions.end(),
                                        [&] (const Subscription& sub) { return sameAddress (sub.sender, addr); });
    info.writeUse = (int) std::count_if (subscriptions.begin(), subscriptions.end(),
                                         [&] (const Subscription& sub) { return sameAddress (sub.dest, addr); });
    return 0;
}

int Sequencer::setPortInfo (snd_seq_t* seq, int portNumber, const snd_seq_port_info_t& info)
{
    const Lock lock (mutex);
    auto* client = ownClient (seq);

    if (client == nullptr)
        return -EBADFD;

    const auto iter = client->ports.find (portNumber);

    if (iter == client->ports.end())
        return -ENOENT;

    auto& port = iter->second;
    // All editable fields are replaced and a port change is announced; failing names are not
    // checked here.
    port.name = alsaName (info.name);
    port.capability = info.capability;
    port.type = info.type;
    port.midiChannels = info.midiChannels;
    port.midiVoices = info.midiVoices;
    port.synthVoices = info.synthVoices;
    port.flags = info.flags & (portFlagTimestamp | portFlagTimestampReal);
    port.timeQueue = info.timeQueue;

    announce (SND_SEQ_EVENT_PORT_CHANGE, address (client->id, portNumber));
    return 0;
}

int Sequencer::queryNextPort (snd_seq_port_info_t& info) const
{
    const Lock lock (mutex);
    const auto* client = findClient (info.addr.client);

    if (client == nullptr)
        return -ENOENT;

    // The port field is one byte: starting from -1 (255) wraps round to port 0.
    const int first = (info.addr.port + 1) & 0xff;
    // lower_bound finds the port with that number or the next higher one, which walks a client's
    // ports in ascending order.
    const auto iter = client->ports.lower_bound (first);
    return iter == client->ports.end() ? -ENOENT : fillPortInfoLocked (client->id, iter->first, info);
}

//==============================================================================
int Sequencer::subscribe (snd_seq_t* seq, const snd_seq_port_subscribe_t& request)
{
    const Lock lock (mutex);
    const auto* requester = ownClient (seq);

    if (requester == nullptr)
        return -EBADFD;

    const auto* senderPort = findPort (request.sender);
    const auto* destPort = findPort (request.dest);

    if (senderPort == nullptr || destPort == nullptr)
        return -EINVAL;

    // A device under a failing name refuses subscriptions in both directions, before any
    // capability is checked.
    if (refusesConnections (request.sender) || refusesConnections (request.dest))
        return -EPERM;

    const bool ownsSender = requester->id == request.sender.client;
    const bool ownsDest = requester->id == request.dest.client;

    // The requester may connect its own ports freely. NO_EXPORT on either end blocks connections
    // made by a third client, and a far end must carry both the plain and the SUBS capability.
    if (! ownsSender && ! ownsDest
         && ((senderPort->capability | destPort->capability) & SND_SEQ_PORT_CAP_NO_EXPORT) != 0)
        return -EPERM;

    if (! ownsSender && (senderPort->capability & readable) != readable)
        return -EPERM;

    if (! ownsDest && (destPort->capability & writable) != writable)
        return -EPERM;

    // Only subscriptions from the same sender conflict. The same destination again returns EBUSY,
    // and so does an exclusive flag on either the existing or the new subscription.
    for (const auto& sub : subscriptions)
    {
        if (! sameAddress (sub.sender, request.sender))
            continue;

        if (sameAddress (sub.dest, request.dest))
            return -EBUSY;

        if ((sub.flags & subsFlagExclusive) != 0 || (request.flags & subsFlagExclusive) != 0)
            return -EBUSY;
    }

    Subscription sub;
    sub.sender = request.sender;
    sub.dest = request.dest;
    sub.queue = request.queue;
    sub.flags = request.flags & (subsFlagExclusive | subsFlagTimeUpdate | subsFlagTimeReal);
    subscriptions.push_back (sub);

    // Every new subscription with a device at one end adds one to that device's totalOpens. A
    // connection between two devices counts for both.
    for (const auto& end : { sub.sender, sub.dest })
        if (const auto* client = findClient (end.client); client != nullptr && client->deviceHandle != 0)
            ++findDevice (client->deviceHandle)->totalOpens;

    announceConnection (SND_SEQ_EVENT_PORT_SUBSCRIBED, sub);
    return 0;
}

int Sequencer::unsubscribe (snd_seq_t* seq, const snd_seq_port_subscribe_t& request)
{
    const Lock lock (mutex);

    if (ownClient (seq) == nullptr)
        return -EBADFD;

    const auto iter = std::find_if (subscriptions.begin(), subscriptions.end(), [&] (const Subscription& sub)
    {
        // A match needs only the sender and destination addresses; queue and flags are ignored.
        return sameAddress (sub.sender, request.sender) && sameAddress (sub.dest, request.dest);
    });

    if (iter == subscriptions.end())
        return -ENOENT;

    const auto removed = *iter;
    subscriptions.erase (iter);
    announceConnection (SND_SEQ_EVENT_PORT_UNSUBSCRIBED, removed);
    return 0;
}

int Sequencer::fillSubscription (snd_seq_port_subscribe_t& request) const
{
    const Lock lock (mutex);

    for (const auto& sub : subscriptions)
    {
        if (sameAddress (sub.sender, request.sender) && sameAddress (sub.dest, request.dest))
        {
            request.queue = sub.queue;
            request.flags = sub.flags;
            return 0;
        }
    }

    return -ENOENT;
}

int Sequencer::querySubscribers (snd_seq_query_subscribe_t& query) const
{
    const Lock lock (mutex);

    if (findPort (query.root) == nullptr)
        return -ENOENT;

    // A read query lists subscriptions that have the root as sender and reports their
    // destinations; a write query does the reverse.
    const bool reading = query.type == SND_SEQ_QUERY_SUBS_READ;
    std::vector<const Subscription*> matches;

    for (const auto& sub : subscriptions)
        if (sameAddress (reading ? sub.sender : sub.dest, query.root))
            matches.push_back (&sub);

    // numSubs is set before the index is checked, so an out-of-range index still tells the caller
    // how many subscriptions there are.
    query.numSubs = (int) matches.size();

    if (query.index < 0 || (size_t) query.index >= matches.size())
        return -ENOENT;

    const auto& sub = *matches[(size_t) query.index];
    query.addr = reading ? sub.dest : sub.sender;
    query.queue = sub.queue;
    query.flags = sub.flags;
    return 0;
}

//==============================================================================
int Sequencer::outputDirect (snd_seq_t* seq, const snd_seq_event_t& event)
{
    if (seq == nullptr || (seq->streams & SND_SEQ_OPEN_OUTPUT) == 0)
        return -ENXIO;

    const Lock lock (mutex);

    if (ownClient (seq) == nullptr)
        return -EBADFD;

    const auto result = deliver (seq->clientId, event);
    // On success this returns the bytes the event took, its size plus any payload. Failed
    // deliveries to subscribers are not reported, because deliver returns 0 for them.
    const auto length = sizeof (snd_seq_event_t) + (carriesPayload (event) ? event.data.ext.len : 0);
    return result < 0 ? result : (int) length;
}

int Sequencer::outputBuffered (snd_seq_t* seq, const snd_seq_event_t& event, bool drainWhenFull)
{
    if (seq == nullptr || (seq->streams & SND_SEQ_OPEN_OUTPUT) == 0)
        return -ENXIO;

    const Lock lock (mutex);

    if (ownClient (seq) == nullptr)
        return -EBADFD;

    auto stored = StoredEvent::copyOf (event);

    // An event larger than the whole buffer could never fit, so it fails with EINVAL instead of
    // EAGAIN.
    if (stored.bytes() > seq->outputBufferBytes)
        return -EINVAL;

    const auto used = [seq]
    {
        size_t total = 0;

        for (const auto& pending : seq->outputBuffer)
            total += pending.bytes();

        return total;
    };

    // When the event does not fit, the call either fails with EAGAIN or drains the buffer first.
    // The return value is the number of bytes pending after the append.
    if (used() + stored.bytes() > seq->outputBufferBytes)
    {
        if (! drainWhenFull)
            return -EAGAIN;

        drainOutputLocked (seq);
    }

    seq->outputBuffer.push_back (std::move (stored));
    return (int) used();
}

int Sequencer::drainOutputLocked (snd_seq_t* seq)
{
    // The buffer is swapped out before delivery, and each event's payload pointer is attached
    // again because copyOf cleared it; delivery errors are ignored.
    auto pending = std::exchange (seq->outputBuffer, {});

    for (auto& stored : pending)
    {
        stored.attachPayload();
        deliver (seq->clientId, stored.event);
    }

    return 0;
}

int Sequencer::drainOutput (snd_seq_t* seq)
{
    if (seq == nullptr || (seq->streams & SND_SEQ_OPEN_OUTPUT) == 0)
        return -ENXIO;

    const Lock lock (mutex);

    if (ownClient (seq) == nullptr)
        return -EBADFD;

    return drainOutputLocked (seq);
}

int Sequencer::outputPending (snd_seq_t* seq) const
{
    const Lock lock (mutex);
    size_t total = 0;

    if (seq != nullptr)
        for (const auto& pending : seq->outputBuffer)
            total += pending.bytes();

    return (int) total;
}

int Sequencer::extractOutput (snd_seq_t* seq, snd_seq_event_t** event)
{
    const Lock lock (mutex);

    if (event != nullptr)
        *event = nullptr;

    if (seq == nullptr || seq->outputBuffer.empty())
        return -ENOENT;

    // The extracted event is kept in the handle, so its pointer and payload stay valid until the
    // next extract.
    seq->lastExtracted = std::move (seq->outputBuffer.front());
    seq->outputBuffer.erase (seq->outputBuffer.begin());
    seq->lastExtracted.attachPayload();

    if (event != nullptr)
        *event = &seq->lastExtracted.event;

    return 0;
}

int Sequencer::dropOutput (snd_seq_t* seq)
{
    const Lock lock (mutex);

    if (seq == nullptr)
        return -EINVAL;

    seq->outputBuffer.clear();
    return 0;
}

int Sequencer::setOutputBufferSize (snd_seq_t* seq, size_t size)
{
    const Lock lock (mutex);

    if (seq == nullptr || size < sizeof (snd_seq_event_t))
        return -EINVAL;

    // Changing the size discards whatever output is pending.
    seq->outputBuffer.clear();
    seq->outputBufferBytes = size;
    return 0;
}

size_t Sequencer::getOutputBufferSize (snd_seq_t* seq) const
{
    const Lock lock (mutex);
    return seq != nullptr ? seq->outputBufferBytes : 0;
}

//==============================================================================
void Sequencer::fetchIntoInputBuffer (snd_seq_t* seq, Client& client)
{
    size_t cells = 0;

    while (! client.queue.empty())
    {
        auto& next = client.queue.front();
        const auto nextCells = next.cells();

        // The first event is always taken, even when it is larger than the input buffer, so an
        // oversized event cannot stall input. After that, events move over until the next one
        // would exceed inputBufferCells.
        if (cells > 0 && cells + nextCells > seq->inputBufferCells)
            break;

        cells += nextCells;
        client.queueCells -= nextCells;
        seq->inputBuffer.push_back (std::move (next));
        client.queue.pop_front();
    }

    // The eventfd is cleared only when the queue has been emptied; if events are left it stays
    // readable.
    if (client.queue.empty())
        clearSignal (client.eventFd);
}

int Sequencer::input (snd_seq_t* seq, snd_seq_event_t** event)
{
    if (event == nullptr)
        return -EINVAL;

    *event = nullptr;

    if (seq == nullptr || (seq->streams & SND_SEQ_OPEN_INPUT) == 0)
        return -ENXIO;

    for (;;)
    {
        int fd = -1;

        {
            const Lock lock (mutex);
            auto* client = ownClient (seq);

            if (client == nullptr)
                return -EBADFD;

            // The input buffer is used first, and the queue is fetched from only once that buffer
            // is empty, as with libasound's own input buffer.
            if (seq->inputBuffer.empty())
                fetchIntoInputBuffer (seq, *client);

            if (! seq->inputBuffer.empty())
            {
                // The returned pointer refers to lastInput, so it and its payload stay valid until
                // the next input call.
                seq->lastInput = std::move (seq->inputBuffer.front());
                seq->inputBuffer.pop_front();
                seq->lastInput.attachPayload();
                *event = &seq->lastInput.event;
                return 1;   // a positive count, as libasound returns on success
            }

            if (seq->nonBlocking)
                return -EAGAIN;

            // The fd is copied while the lock is held. poll then runs unlocked so that other
            // threads can enqueue events; after a wake-up or EINTR the loop tries again.
            fd = client->eventFd;
        }

        // Blocking mode: wait, without the lock, until something is queued.
        pollfd descriptor { fd, POLLIN, 0 };

        if (::poll (&descriptor, 1, -1) < 0 && errno != EINTR)
            return -errno;
    }
}

int Sequencer::inputPending (snd_seq_t* seq, bool fetchFromSequencer)
{
    const Lock lock (mutex);

    if (seq == nullptr || (seq->streams & SND_SEQ_OPEN_INPUT) == 0)
        return 0;

    // Returns the number of events in the handle's input buffer, fetching from the queue only when
    // that buffer is empty and the caller asks for it. After one of two fetched events has been
    // read, this returns 1 without touching the queue.
    if (seq->inputBuffer.empty() && fetchFromSequencer)
        if (auto* client = ownClient (seq))
            fetchIntoInputBuffer (seq, *client);

    return (int) seq->inputBuffer.size();
}

int Sequencer::dropInput (snd_seq_t* seq, bool alsoSequencerQueue)
{
    const Lock lock (mutex);

    if (seq == nullptr)
        return -EINVAL;

    seq->inputBuffer.clear();

    if (alsoSequencerQueue)
    {
        if (auto* client = ownClient (seq))
        {
            client->queue.clear();
            client->queueCells = 0;
            clearSignal (client->eventFd);
        }
    }

    return 0;
}

int Sequencer::setInputBufferSize (snd_seq_t* seq, size_t size)
{
    const Lock lock (mutex);

    if (seq == nullptr || size < sizeof (snd_seq_event_t))
        return -EINVAL;

    seq->inputBuffer.clear();
    // The size is rounded down to whole events; the check above makes it at least one event.
    seq->inputBufferCells = size / sizeof (snd_seq_event_t);
    return 0;
}

size_t Sequencer::getInputBufferSize (snd_seq_t* seq) const
{
    const Lock lock (mutex);
    return seq != nullptr ? seq->inputBufferCells * sizeof (snd_seq_event_t) : 0;
}

//==============================================================================
void Sequencer::plugIn (int handle)
{
    // Callers pass only handles inside the device list. The device's client comes back under its
    // fixed clientId with a single port 0, so its identifier survives unplugging and plugging in
    // again.
    auto& device = *findDevice (handle);

    Client client;
    client.id = device.clientId;
    client.name = device.name;
    client.type = SND_SEQ_KERNEL_CLIENT;
    client.deviceHandle = handle;

    Port port;
    port.number = 0;
    port.name = device.name;
    // Output devices can only be written to and input devices can only be read from, both with
    // subscriptions allowed.
    port.capability = device.isOutput ? writable : readable;
    port.type = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_PORT;
    port.midiChannels = 16;
    client.ports[port.number] = port;

    clients[client.id] = std::move (client);
    device.present = true;

    // The client start is announced before the port start, in the same order a new application
    // client and its port produce.
    announce (SND_SEQ_EVENT_CLIENT_START, address (device.clientId, 0));
    announce (SND_SEQ_EVENT_PORT_START, address (device.clientId, 0));
}

void Sequencer::unplug (int handle)
{
    auto& device = *findDevice (handle);
    device.present = false;
    // A partly received sysex is thrown away, so it cannot be joined to a message sent after the
    // device returns. Removing the client also removes its subscriptions, and plugIn does not
    // restore them.
    device.pendingSysex.clear();
    removeClientLocked (device.clientId);
}

void Sequencer::reset()
{
    const Lock lock (mutex);

    // Every present device is unplugged first, so its client exits with the usual announcements.
    // Then the devices are forgotten and device client numbers start again.
    for (int handle = 1; (size_t) handle <= devices.size(); ++handle)
        if (findDevice (handle)->present)
            unplug (handle);

    devices.clear();
    failingNames.clear();
    nextDeviceClient = firstDeviceClient;
    // Wakes waiters, whose handles no longer find a device, so they keep waiting until their
    // timeout.
    messageArrived.notify_all();
}

int Sequencer::addDevice (const std::string& name, bool isOutput)
{
    const Lock lock (mutex);

    // Device clients take ids from firstDeviceClient up to, but not including,
    // firstApplicationClient. When those run out the result is 0, which is not a valid handle, and
    // ids come back only after reset.
    if (nextDeviceClient >= firstApplicationClient)
        return 0;

    Device device;
    device.name = alsaName (name.c_str());
    device.isOutput = isOutput;
    device.clientId = nextDeviceClient++;

    // Only outputs keep a decoder; inputs build an encoder on each inject.
    if (isOutput)
        device.decoder = makeCodec (16);

    devices.push_back (std::move (device));
    // The handle is the new size of the list, which is the device's index plus one.
    const auto handle = (int) devices.size();
    plugIn (handle);
    return handle;
}

void Sequencer::removeDevice (int handle)
{
    const Lock lock (mutex);

    if (const auto* device = findDevice (handle); device != nullptr && device->present)
        unplug (handle);
}

void Sequencer::restoreDevice (int handle)
{
    const Lock lock (mutex);

    if (const auto* device = findDevice (handle); device != nullptr && ! device->present)
        plugIn (handle);
}

void Sequencer::renameDevice (int handle, const std::string& newName)
{
    const Lock lock (mutex);
    auto* device = findDevice (handle);

    if (device == nullptr)
        return;

    device->name = alsaName (newName.c_str());

    // A device renamed while unplugged takes the new name at its next plugIn.
    if (! device->present)
        return;

    auto& client = clients[device->clientId];
    client.name = device->name;
    client.ports[0].name = device->name;
    announce (SND_SEQ_EVENT_PORT_CHANGE, address (device->clientId, 0));
}

std::string Sequencer::identifierOf (int handle) const
{
    const Lock lock (mutex);
    const auto* device = findDevice (handle);
    // The identifier is the client number followed by "-0", so client 20 gives "20-0"; an unknown
    // handle gives an empty string.
    return device != nullptr ? std::to_string (device->clientId) + "-0" : std::string();
}

void Sequencer::setFailOpen (const std::string& name, bool shouldFail)
{
    const Lock lock (mutex);

    // The name is cut as alsaName cuts it, matching what createPort compares against.
    if (shouldFail)
        failingNames.insert (alsaName (name.c_str()));
    else
        failingNames.erase (alsaName (name.c_str()));
}

int Sequencer::connectionCount (int handle) const
{
    const Lock lock (mutex);
    const auto* device = findDevice (handle);

    if (device == nullptr)
        return 0;

    // Counts every subscription with the device's client at either end, on any port.
    return (int) std::count_if (subscriptions.begin(), subscriptions.end(), [device] (const Subscription& sub)
    {
        return sub.sender.client == device->clientId || sub.dest.client == device->clientId;
    });
}

int Sequencer::totalOpens (int handle) const
{
    const Lock lock (mutex);
    const auto* device = findDevice (handle);
    return device != nullptr ? device->totalOpens : 0;
}

std::vector<ReceivedMessage> Sequencer::messagesAt (int handle, bool andForget)
{
    const Lock lock (mutex);
    auto* device = findDevice (handle);

    if (device == nullptr)
        return {};

    // With andForget set, the recorded list is swapped out, so the next call starts empty.
    return andForget ? std::exchange (device->received, {}) : device->received;
}

bool Sequencer::waitForMessages (int handle, size_t count, int timeoutMs)
{
    Lock lock (mutex);

    // The mutex is released while waiting. The predicate is checked again on each wake-up from
    // record or reset, and false is returned on timeout.
    return messageArrived.wait_for (lock, std::chrono::milliseconds (timeoutMs), [&]
    {
        const auto* device = findDevice (handle);
        return device != nullptr && device->received.size() >= count;
    });
}

void Sequencer::inject (int handle, const std::vector<uint8_t>& bytes)
{
    const Lock lock (mutex);
    const auto* device = findDevice (handle);

    // Bytes are injected only into input devices that are plugged in; for any other handle they
    // are dropped.
    if (device == nullptr || ! device->present || device->isOutput)
        return;

    // A hardware port's driver turns its byte stream into events through a small buffer, so
    // long sysex messages reach applications in several pieces.
    const auto encoder = makeCodec (deviceEncoderBuffer);

    if (encoder == nullptr)
        return;

    const auto* data = bytes.data();
    auto remaining = (long) bytes.size();

    while (remaining > 0)
    {
        snd_seq_event_t event;
        snd_seq_ev_clear (&event);

        // encode returns the number of bytes it took. An event of type NONE means more bytes are
        // needed, for example in the middle of a message. For b0 01 10 02 20, running status gives
        // two controller events.
        const auto used = snd_midi_event_encode (encoder.get(), data, remaining, &event);

        if (used <= 0)
            break;

        data += used;
        remaining -= used;

        if (event.type == SND_SEQ_EVENT_NONE)
            continue;

        // Port 0 is the device's only port, and deliver fills in the client. Each finished event
        // goes directly to every subscriber of that port.
        snd_seq_ev_set_source (&event, 0);
        snd_seq_ev_set_subs (&event);
        snd_seq_ev_set_direct (&event);
        deliver (device->clientId, event);
    }
}
}
