// The ALSA sequencer's C entry points (snd_seq_*), defined with the signatures of
// <alsa/asoundlib.h> and served by the virtual sequencer. Linked into an executable (or
// preloaded), these definitions take the place of libasound's, which would need /dev/snd/seq.
// libasound's MIDI byte codec (snd_midi_event_*) is not replaced: it needs no sequencer.
//
// Every function that takes a snd_seq_t* or reads one of the records laid out in
// VirtualSequencer.h is defined here, so none of libasound's versions ever sees them.
// Queues (scheduling events for later) are not modelled: the queue calls fail with -ENXIO and
// events are delivered when they are output.

#include "VirtualSequencer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>

using virtualmidi::detail::Sequencer;
namespace vm = virtualmidi::detail;

namespace
{
    // The kernel's client filter flags.
    constexpr unsigned int filterBroadcast = 1u << 0;
    // Bit 2 marks error bounce. No mask is defined for bit 1, so the accessors below neither read
    // nor change it.
    constexpr unsigned int filterBounce    = 1u << 2;
    // The top bit records that the eventFilter bitmap is in force. It is set by adding a type or
    // installing a table, and cleared by a null table or a clear. While it is off,
    // snd_seq_client_info_get_event_filter returns null.
    constexpr unsigned int filterUseEvent  = 1u << 31;

    // Every *_malloc below goes through this function, and every *_free releases with std::free to
    // match. Because calloc zeroes the record, a new one reads as zero in every field until a
    // setter changes it.
    template <typename Record>
    int allocateRecord (Record** ptr)
    {
        // A null out-pointer is rejected before anything is allocated.
        if (ptr == nullptr)
            return -EINVAL;

        *ptr = static_cast<Record*> (std::calloc (1, sizeof (Record)));
        // If calloc fails, *ptr is left null and -ENOMEM is returned. Passing that null to the
        // matching *_free is harmless, because std::free ignores null.
        return *ptr != nullptr ? 0 : -ENOMEM;
    }

    // Only the bits in flag change. For example, flags 0b101 with flag 0b100 and on false gives
    // 0b001, and with on true it stays 0b101.
    void setFlag (unsigned int& flags, unsigned int flag, bool on)
    {
        // A single expression covers both directions, so callers pass a 0/1 test such as val != 0
        // rather than branching themselves.
        flags = on ? (flags | flag) : (flags & ~flag);
    }

    // The name is held in a fixed 64-byte array. The result always ends in a NUL: a name of 70
    // characters keeps its first 63, and a null name leaves an empty string.
    void copyName (char (&destination)[64], const char* name)
    {
        // The buffer is zero-filled first because strncpy leaves the last byte alone when the
        // source is too long, and it stops writing at the source's end. Without this step, old
        // text or garbage could follow the copied name.
        std::memset (destination, 0, sizeof (destination));

        if (name != nullptr)
            std::strncpy (destination, name, sizeof (destination) - 1);
    }

    // This builds the record that the connect and disconnect helpers pass to the sequencer. Only
    // the two addresses are filled; queue and flags stay zero from the {} initialiser.
    snd_seq_port_subscribe_t subscription (int senderClient, int senderPort, int destClient, int destPort)
    {
        snd_seq_port_subscribe_t sub {};
        // Each number is cast to unsigned char, so values above 255 wrap: client 300 becomes 44.
        sub.sender.client = (unsigned char) senderClient;
        sub.sender.port = (unsigned char) senderPort;
        sub.dest.client = (unsigned char) destClient;
        sub.dest.port = (unsigned char) destPort;
        return sub;
    }

    // Events whose length kind is variable, or variable user, carry data.ext.len bytes beyond the
    // fixed header. Every other kind has no payload.
    bool hasPayload (const snd_seq_event_t& event)
    {
        // Only the length bits of the flags are tested, so other flag bits such as timestamp mode
        // do not affect the answer.
        const auto kind = event.flags & SND_SEQ_EVENT_LENGTH_MASK;
        return kind == SND_SEQ_EVENT_LENGTH_VARIABLE || kind == SND_SEQ_EVENT_LENGTH_VARUSR;
    }
}

// C linkage gives these definitions the unmangled names that callers of libasound link against.
extern "C"
{

//==============================================================================
// Handles

int snd_seq_open (snd_seq_t** handle, const char* name, int streams, int mode)
{
    // One process-wide Sequencer serves every handle. On success, open has already filled *handle
    // before the name is stored.
    const auto result = Sequencer::get().open (handle, streams, mode);

    // The name is stored only when open succeeded and a name was given. Otherwise the handle keeps
    // whatever name open set.
    if (result == 0 && name != nullptr)
        (*handle)->name = name;

    return result;
}

// The configuration argument is ignored; this behaves exactly like snd_seq_open.
int snd_seq_open_lconf (snd_seq_t** handle, const char* name, int streams, int mode, snd_config_t*)
{
    return snd_seq_open (handle, name, streams, mode);
}

// The pointer comes from the handle's std::string. It stays valid until that string is assigned
// again or the handle is closed.
const char* snd_seq_name (snd_seq_t* seq)            { return seq != nullptr ? seq->name.c_str() : nullptr; }
// The same type is reported for every handle, including null.
snd_seq_type_t snd_seq_type (snd_seq_t*)             { return SND_SEQ_TYPE_HW; }
int snd_seq_close (snd_seq_t* handle)                { return Sequencer::get().close (handle); }
int snd_seq_nonblock (snd_seq_t* handle, int nonblock) { return Sequencer::get().setNonBlocking (handle, nonblock != 0); }
// The id is read straight from the handle; no call reaches the sequencer.
int snd_seq_client_id (snd_seq_t* handle)            { return handle != nullptr ? handle->clientId : -EINVAL; }

// At most one descriptor serves both directions, so the count is 0 or 1. For example, an
// input-only handle asked for POLLOUT gets 0, and asked for POLLIN|POLLOUT gets 1.
int snd_seq_poll_descriptors_count (snd_seq_t* handle, short events)
{
    if (handle == nullptr)
        return 0;

    // A direction counts only if the caller asks for it and the handle was opened with that
    // stream.
    const bool wantsInput = (events & POLLIN) != 0 && (handle->streams & SND_SEQ_OPEN_INPUT) != 0;
    const bool wantsOutput = (events & POLLOUT) != 0 && (handle->streams & SND_SEQ_OPEN_OUTPUT) != 0;
    return wantsInput || wantsOutput ? 1 : 0;
}

// This fills one pollfd with the sequencer's descriptor for the handle. It returns 1 even when
// neither requested direction is open, in which case the pollfd's events end up 0.
int snd_seq_poll_descriptors (snd_seq_t* handle, struct pollfd* pfds, unsigned int space, short events)
{
    if (handle == nullptr || pfds == nullptr || space < 1)
        return 0;

    short request = 0;

    // Requested events are masked by the handle's open streams, so a caller never waits for input
    // on an output-only handle.
    if ((handle->streams & SND_SEQ_OPEN_INPUT) != 0 && (events & POLLIN) != 0)
        request |= POLLIN;

    if ((handle->streams & SND_SEQ_OPEN_OUTPUT) != 0 && (events & POLLOUT) != 0)
        request |= POLLOUT;

    pfds->fd = Sequencer::get().pollDescriptor (handle);
    pfds->events = request;
    // revents is cleared here so that a value from an earlier poll cannot be mistaken for fresh
    // readiness.
    pfds->revents = 0;
    return 1;
}

// The handle is not consulted; the caller's revents from poll is passed straight through. Exactly
// one descriptor is accepted, matching the count above.
int snd_seq_poll_descriptors_revents (snd_seq_t*, struct pollfd* pfds, unsigned int nfds, unsigned short* revents)
{
    // An nfds other than 1 is refused, since snd_seq_poll_descriptors never hands out more than
    // one.
    if (pfds == nullptr || revents == nullptr || nfds != 1)
        return -EINVAL;

    *revents = (unsigned short) pfds->revents;
    return 0;
}

// Buffer sizes are read and set on the sequencer's per-handle state; this file adds no checks of
// its own.
size_t snd_seq_get_output_buffer_size (snd_seq_t* handle)          { return Sequencer::get().getOutputBufferSize (handle); }
size_t snd_seq_get_input_buffer_size (snd_seq_t* handle)           { return Sequencer::get().getInputBufferSize (handle); }
int snd_seq_set_output_buffer_size (snd_seq_t* handle, size_t size) { return Sequencer::get().setOutputBufferSize (handle, size); }
int snd_seq_set_input_buffer_size (snd_seq_t* handle, size_t size)  { return Sequencer::get().setInputBufferSize (handle, size); }

//==============================================================================
// System information

size_t snd_seq_system_info_sizeof()                                   { return sizeof (snd_seq_system_info_t); }
// System, client, pool, port and subscription records all share the calloc/std::free pairing from
// allocateRecord.
int snd_seq_system_info_malloc (snd_seq_system_info_t** ptr)          { return allocateRecord (ptr); }
void snd_seq_system_info_free (snd_seq_system_info_t* ptr)            { std::free (ptr); }
// Copying is plain struct assignment, and like the getters it expects non-null pointers.
void snd_seq_system_info_copy (snd_seq_system_info_t* dst, const snd_seq_system_info_t* src) { *dst = *src; }
// The getters read fields directly with no null checks.
int snd_seq_system_info_get_queues (const snd_seq_system_info_t* info)       { return info->queues; }
int snd_seq_system_info_get_clients (const snd_seq_system_info_t* info)      { return info->clients; }
int snd_seq_system_info_get_ports (const snd_seq_system_info_t* info)        { return info->ports; }
int snd_seq_system_info_get_channels (const snd_seq_system_info_t* info)     { return info->channels; }
int snd_seq_system_info_get_cur_clients (const snd_seq_system_info_t* info)  { return info->curClients; }
int snd_seq_system_info_get_cur_queues (const snd_seq_system_info_t* info)   { return info->curQueues; }

// The handle is only checked for null. The figures come from the shared sequencer rather than from
// this client.
int snd_seq_system_info (snd_seq_t* handle, snd_seq_system_info_t* info)
{
    if (handle == nullptr || info == nullptr)
        return -EINVAL;

    // fillSystemInfo overwrites the caller's record, so any values it held beforehand are not
    // kept.
    Sequencer::get().fillSystemInfo (*info);
    return 0;
}

//==============================================================================
// Client information

size_t snd_seq_client_info_sizeof()                                   { return sizeof (snd_seq_client_info_t); }
// These client-info records use the layout from VirtualSequencer.h, and the sequencer calls below
// fill them.
int snd_seq_client_info_malloc (snd_seq_client_info_t** ptr)          { return allocateRecord (ptr); }
void snd_seq_client_info_free (snd_seq_client_info_t* ptr)            { std::free (ptr); }
void snd_seq_client_info_copy (snd_seq_client_info_t* dst, const snd_seq_client_info_t* src) { *dst = *src; }

int snd_seq_client_info_get_client (const snd_seq_client_info_t* info)              { return info->client; }
snd_seq_client_type_t snd_seq_client_info_get_type (const snd_seq_client_info_t* info) { return info->type; }
const char* snd_seq_client_info_get_name (snd_seq_client_info_t* info)              { return info->name; }
// Each filter getter turns a flag bit into 0 or 1.
int snd_seq_client_info_get_broadcast_filter (const snd_seq_client_info_t* info)    { return (info->filterFlags & filterBroadcast) != 0; }
int snd_seq_client_info_get_error_bounce (const snd_seq_client_info_t* info)        { return (info->filterFlags & filterBounce) != 0; }
int snd_seq_client_info_get_card (const snd_seq_client_info_t* info)                { return info->card; }
int snd_seq_client_info_get_pid (const snd_seq_client_info_t* info)                 { return info->pid; }
int snd_seq_client_info_get_num_ports (const snd_seq_client_info_t* info)           { return info->numPorts; }
int snd_seq_client_info_get_event_lost (const snd_seq_client_info_t* info)          { return info->eventLost; }

// A null return tells the caller that no per-type filter is active. Otherwise the caller receives
// a pointer into the record itself, not a copy.
const unsigned char* snd_seq_client_info_get_event_filter (const snd_seq_client_info_t* info)
{
    return (info->filterFlags & filterUseEvent) != 0 ? info->eventFilter : nullptr;
}

void snd_seq_client_info_set_client (snd_seq_client_info_t* info, int client)       { info->client = client; }
// The name is cut to 63 characters and NUL-terminated by copyName.
void snd_seq_client_info_set_name (snd_seq_client_info_t* info, const char* name)   { copyName (info->name, name); }
void snd_seq_client_info_set_broadcast_filter (snd_seq_client_info_t* info, int val) { setFlag (info->filterFlags, filterBroadcast, val != 0); }
void snd_seq_client_info_set_error_bounce (snd_seq_client_info_t* info, int val)    { setFlag (info->filterFlags, filterBounce, val != 0); }

// Passing null turns the filter off but leaves the old bitmap bytes in place. Passing a table
// copies the full size of eventFilter from it.
void snd_seq_client_info_set_event_filter (snd_seq_client_info_t* info, unsigned char* filter)
{
    setFlag (info->filterFlags, filterUseEvent, filter != nullptr);

    if (filter != nullptr)
        std::memcpy (info->eventFilter, filter, sizeof (info->eventFilter));
}

// Unlike passing null to set_event_filter, this both disables the filter and zeroes every bit.
void snd_seq_client_info_event_filter_clear (snd_seq_client_info_t* info)
{
    setFlag (info->filterFlags, filterUseEvent, false);
    std::memset (info->eventFilter, 0, sizeof (info->eventFilter));
}

// Each event type owns one bit: byte type/8, bit type%8. Type 10 sets byte 1, mask 0x04. The & 31
// wraps types of 256 or more, so 260 lands in byte 0, bit 4. Adding a type also switches the
// filter on.
void snd_seq_client_info_event_filter_add (snd_seq_client_info_t* info, int eventType)
{
    setFlag (info->filterFlags, filterUseEvent, true);
    info->eventFilter[(eventType >> 3) & 31] |= (unsigned char) (1u << (eventType & 7));
}

// The bit is cleared, but the use flag stays set even if the bitmap becomes all zero.
void snd_seq_client_info_event_filter_del (snd_seq_client_info_t* info, int eventType)
{
    info->eventFilter[(eventType >> 3) & 31] &= (unsigned char) ~(1u << (eventType & 7));
}

// This reads the bit whether or not the use flag is on, and returns 0 or 1.
int snd_seq_client_info_event_filter_check (snd_seq_client_info_t* info, int eventType)
{
    return (info->eventFilter[(eventType >> 3) & 31] >> (eventType & 7)) & 1;
}

// The handle's own clientId selects the record; the query variant below takes any client number.
int snd_seq_get_client_info (snd_seq_t* handle, snd_seq_client_info_t* info)
{
    return handle != nullptr && info != nullptr ? Sequencer::get().fillClientInfo (handle->clientId, *info) : -EINVAL;
}

int snd_seq_get_any_client_info (snd_seq_t* handle, int client, snd_seq_client_info_t* info)
{
    return handle != nullptr && info != nullptr ? Sequencer::get().fillClientInfo (client, *info) : -EINVAL;
}

// A null handle is not rejected here; Sequencer::setClientInfo receives it as is.
int snd_seq_set_client_info (snd_seq_t* handle, snd_seq_client_info_t* info)
{
    return info != nullptr ? Sequencer::get().setClientInfo (handle, *info) : -EINVAL;
}

// info.client serves as the cursor for the next client to report, as the loop in
// snd_seq_parse_address shows by starting it at -1. The handle is only checked for null.
int snd_seq_query_next_client (snd_seq_t* handle, snd_seq_client_info_t* info)
{
    return handle != nullptr && info != nullptr ? Sequencer::get().queryNextClient (*info) : -EINVAL;
}

// A null name fails here, before it reaches the sequencer.
int snd_seq_set_client_name (snd_seq_t* seq, const char* name)
{
    return name != nullptr ? Sequencer::get().setClientName (seq, name) : -EINVAL;
}

// Event filters are accepted but not applied: every client receives every event type.
int snd_seq_set_client_event_filter (snd_seq_t* seq, int)   { return seq != nullptr ? 0 : -EINVAL; }

//==============================================================================
// Client memory pools: only their sizes are kept; the virtual sequencer never runs out.

struct _snd_seq_client_pool
{
    // This is the client the pool record describes, filled from the handle by
    // snd_seq_get_client_pool.
    int client;
    // The setters change only the caller's copy. snd_seq_set_client_pool stores nothing, so a
    // later get reports the fixed figures again.
    size_t outputPool, inputPool, outputRoom, outputFree, inputFree;
};

// Callers that size or allocate by this function get the struct laid out just above.
size_t snd_seq_client_pool_sizeof()                                  { return sizeof (snd_seq_client_pool_t); }
int snd_seq_client_pool_malloc (snd_seq_client_pool_t** ptr)         { return allocateRecord (ptr); }
void snd_seq_client_pool_free (snd_seq_client_pool_t* ptr)           { std::free (ptr); }
void snd_seq_client_pool_copy (snd_seq_client_pool_t* dst, const snd_seq_client_pool_t* src) { *dst = *src; }
int snd_seq_client_pool_get_client (const snd_seq_client_pool_t* info)          { return info->client; }
size_t snd_seq_client_pool_get_output_pool (const snd_seq_client_pool_t* info)  { return info->outputPool; }
size_t snd_seq_client_pool_get_input_pool (const snd_seq_client_pool_t* info)   { return info->inputPool; }
size_t snd_seq_client_pool_get_output_room (const snd_seq_client_pool_t* info)  { return info->outputRoom; }
size_t snd_seq_client_pool_get_output_free (const snd_seq_client_pool_t* info)  { return info->outputFree; }
size_t snd_seq_client_pool_get_input_free (const snd_seq_client_pool_t* info)   { return info->inputFree; }
void snd_seq_client_pool_set_output_pool (snd_seq_client_pool_t* info, size_t size) { info->outputPool = size; }
void snd_seq_client_pool_set_input_pool (snd_seq_client_pool_t* info, size_t size)  { info->inputPool = size; }
void snd_seq_client_pool_set_output_room (snd_seq_client_pool_t* info, size_t size) { info->outputRoom = size; }

// Every client reports the same pool: 500 output and 1000 input, all free, with an output room of
// 1. Values the caller set beforehand are overwritten.
int snd_seq_get_client_pool (snd_seq_t* handle, snd_seq_client_pool_t* info)
{
    if (handle == nullptr || info == nullptr)
        return -EINVAL;

    info->client = handle->clientId;
    info->outputPool = info->outputFree = 500;
    info->inputPool = info->inputFree = 1000;
    info->outputRoom = 1;
    return 0;
}

// The pool setters only check for null handles and records, then accept the values without keeping
// them.
int snd_seq_set_client_pool (snd_seq_t* handle, snd_seq_client_pool_t* info) { return handle != nullptr && info != nullptr ? 0 : -EINVAL; }
int snd_seq_set_client_pool_output (snd_seq_t* seq, size_t)       { return seq != nullptr ? 0 : -EINVAL; }
int snd_seq_set_client_pool_output_room (snd_seq_t* seq, size_t)  { return seq != nullptr ? 0 : -EINVAL; }
int snd_seq_set_client_pool_input (snd_seq_t* seq, size_t)        { return seq != nullptr ? 0 : -EINVAL; }
// Resetting a pool is mapped onto dropping that direction's buffered events.
int snd_seq_reset_pool_output (snd_seq_t* seq)                    { return snd_seq_drop_output (seq); }
int snd_seq_reset_pool_input (snd_seq_t* seq)                     { return snd_seq_drop_input (seq); }

//==============================================================================
// Port information

size_t snd_seq_port_info_sizeof()                                  { return sizeof (snd_seq_port_info_t); }
// Port records are filled by fillPortInfo and queryNextPort, and read by createPort and
// setPortInfo.
int snd_seq_port_info_malloc (snd_seq_port_info_t** ptr)           { return allocateRecord (ptr); }
void snd_seq_port_info_free (snd_seq_port_info_t* ptr)             { std::free (ptr); }
void snd_seq_port_info_copy (snd_seq_port_info_t* dst, const snd_seq_port_info_t* src) { *dst = *src; }

int snd_seq_port_info_get_client (const snd_seq_port_info_t* info)            { return info->addr.client; }
int snd_seq_port_info_get_port (const snd_seq_port_info_t* info)              { return info->addr.port; }
const snd_seq_addr_t* snd_seq_port_info_get_addr (const snd_seq_port_info_t* info) { return &info->addr; }
const char* snd_seq_port_info_get_name (const snd_seq_port_info_t* info)      { return info->name; }
unsigned int snd_seq_port_info_get_capability (const snd_seq_port_info_t* info) { return info->capability; }
unsigned int snd_seq_port_info_get_type (const snd_seq_port_info_t* info)     { return info->type; }
int snd_seq_port_info_get_midi_channels (const snd_seq_port_info_t* info)     { return info->midiChannels; }
int snd_seq_port_info_get_midi_voices (const snd_seq_port_info_t* info)       { return info->midiVoices; }
int snd_seq_port_info_get_synth_voices (const snd_seq_port_info_t* info)      { return info->synthVoices; }
int snd_seq_port_info_get_read_use (const snd_seq_port_info_t* info)          { return info->readUse; }
int snd_seq_port_info_get_write_use (const snd_seq_port_info_t* info)         { return info->writeUse; }
// These three flag bits come from the masks in VirtualSequencer.h.
int snd_seq_port_info_get_port_specified (const snd_seq_port_info_t* info)    { return (info->flags & vm::portFlagGivenPort) != 0; }
int snd_seq_port_info_get_timestamping (const snd_seq_port_info_t* info)      { return (info->flags & vm::portFlagTimestamp) != 0; }
int snd_seq_port_info_get_timestamp_real (const snd_seq_port_info_t* info)    { return (info->flags & vm::portFlagTimestampReal) != 0; }
int snd_seq_port_info_get_timestamp_queue (const snd_seq_port_info_t* info)   { return info->timeQueue; }

// The casts wrap values above 255, as in subscription().
void snd_seq_port_info_set_client (snd_seq_port_info_t* info, int client)     { info->addr.client = (unsigned char) client; }
void snd_seq_port_info_set_port (snd_seq_port_info_t* info, int port)         { info->addr.port = (unsigned char) port; }
void snd_seq_port_info_set_addr (snd_seq_port_info_t* info, const snd_seq_addr_t* addr) { info->addr = *addr; }
void snd_seq_port_info_set_name (snd_seq_port_info_t* info, const char* name) { copyName (info->name, name); }
void snd_seq_port_info_set_capability (snd_seq_port_info_t* info, unsigned int capability) { info->capability = capability; }
void snd_seq_port_info_set_type (snd_seq_port_info_t* info, unsigned int type) { info->type = type; }
void snd_seq_port_info_set_midi_channels (snd_seq_port_info_t* info, int channels) { info->midiChannels = channels; }
void snd_seq_port_info_set_midi_voices (snd_seq_port_info_t* info, int voices) { info->midiVoices = voices; }
void snd_seq_port_info_set_synth_voices (snd_seq_port_info_t* info, int voices) { info->synthVoices = voices; }
// The port-specified bit marks that addr.port is the number the caller wants.
void snd_seq_port_info_set_port_specified (snd_seq_port_info_t* info, int val) { setFlag (info->flags, vm::portFlagGivenPort, val != 0); }
void snd_seq_port_info_set_timestamping (snd_seq_port_info_t* info, int enable) { setFlag (info->flags, vm::portFlagTimestamp, enable != 0); }
void snd_seq_port_info_set_timestamp_real (snd_seq_port_info_t* info, int realtime) { setFlag (info->flags, vm::portFlagTimestampReal, realtime != 0); }
void snd_seq_port_info_set_timestamp_queue (snd_seq_port_info_t* info, int queue) { info->timeQueue = queue; }

// createPort writes the assigned address back into info; snd_seq_create_simple_port relies on
// this.
int snd_seq_create_port (snd_seq_t* handle, snd_seq_port_info_t* info)
{
    return info != nullptr ? Sequencer::get().createPort (handle, *info) : -EINVAL;
}

int snd_seq_delete_port (snd_seq_t* handle, int port)    { return Sequencer::get().deletePort (handle, port); }

// The own-client variant uses handle->clientId; the any-client variant below takes an explicit
// client.
int snd_seq_get_port_info (snd_seq_t* handle, int port, snd_seq_port_info_t* info)
{
    return handle != nullptr && info != nullptr ? Sequencer::get().fillPortInfo (handle->clientId, port, *info) : -EINVAL;
}

int snd_seq_get_any_port_info (snd_seq_t* handle, int client, int port, snd_seq_port_info_t* info)
{
    return handle != nullptr && info != nullptr ? Sequencer::get().fillPortInfo (client, port, *info) : -EINVAL;
}

// As with client info, a null handle is passed on to the sequencer rather than rejected.
int snd_seq_set_port_info (snd_seq_t* handle, int port, snd_seq_port_info_t* info)
{
    return info != nullptr ? Sequencer::get().setPortInfo (handle, port, *info) : -EINVAL;
}

// The handle is only checked for null; Sequencer reads and fills info itself.
int snd_seq_query_next_port (snd_seq_t* handle, snd_seq_port_info_t* info)
{
    return handle != nullptr && info != nullptr ? Sequencer::get().queryNextPort (*info) : -EINVAL;
}

// The record is zeroed by {}, so the flags, including port-specified, are clear. It gets 16 MIDI
// channels, 64 MIDI voices and no synth voices.
int snd_seq_create_simple_port (snd_seq_t* seq, const char* name, unsigned int caps, unsigned int type)
{
    snd_seq_port_info_t info {};
    copyName (info.name, name);
    info.capability = caps;
    info.type = type;
    info.midiChannels = 16;
    info.midiVoices = 64;
    info.synthVoices = 0;

    const auto result = Sequencer::get().createPort (seq, info);
    // A negative result is passed through. On success the caller gets the port number that
    // createPort wrote into info.addr, not createPort's own return value.
    return result < 0 ? result : info.addr.port;
}

int snd_seq_delete_simple_port (snd_seq_t* seq, int port)  { return Sequencer::get().deletePort (seq, port); }

//==============================================================================
// Subscriptions

size_t snd_seq_port_subscribe_sizeof()                                 { return sizeof (snd_seq_port_subscribe_t); }
// Subscription records follow the same calloc/std::free pairing.
int snd_seq_port_subscribe_malloc (snd_seq_port_subscribe_t** ptr)     { return allocateRecord (ptr); }
void snd_seq_port_subscribe_free (snd_seq_port_subscribe_t* ptr)       { std::free (ptr); }
void snd_seq_port_subscribe_copy (snd_seq_port_subscribe_t* dst, const snd_seq_port_subscribe_t* src) { *dst = *src; }

const snd_seq_addr_t* snd_seq_port_subscribe_get_sender (const snd_seq_port_subscribe_t* info) { return &info->sender; }
const snd_seq_addr_t* snd_seq_port_subscribe_get_dest (const snd_seq_port_subscribe_t* info)   { return &info->dest; }
int snd_seq_port_subscribe_get_queue (const snd_seq_port_subscribe_t* info)       { return info->queue; }
// The flag getters return 0 or 1 from the masks in VirtualSequencer.h.
int snd_seq_port_subscribe_get_exclusive (const snd_seq_port_subscribe_t* info)   { return (info->flags & vm::subsFlagExclusive) != 0; }
int snd_seq_port_subscribe_get_time_update (const snd_seq_port_subscribe_t* info) { return (info->flags & vm::subsFlagTimeUpdate) != 0; }
int snd_seq_port_subscribe_get_time_real (const snd_seq_port_subscribe_t* info)   { return (info->flags & vm::subsFlagTimeReal) != 0; }

void snd_seq_port_subscribe_set_sender (snd_seq_port_subscribe_t* info, const snd_seq_addr_t* addr) { info->sender = *addr; }
void snd_seq_port_subscribe_set_dest (snd_seq_port_subscribe_t* info, const snd_seq_addr_t* addr)   { info->dest = *addr; }
void snd_seq_port_subscribe_set_queue (snd_seq_port_subscribe_t* info, int q)          { info->queue = q; }
void snd_seq_port_subscribe_set_exclusive (snd_seq_port_subscribe_t* info, int val)    { setFlag (info->flags, vm::subsFlagExclusive, val != 0); }
void snd_seq_port_subscribe_set_time_update (snd_seq_port_subscribe_t* info, int val)  { setFlag (info->flags, vm::subsFlagTimeUpdate, val != 0); }
void snd_seq_port_subscribe_set_time_real (snd_seq_port_subscribe_t* info, int val)    { setFlag (info->flags, vm::subsFlagTimeReal, val != 0); }

// The handle is only checked for null; the lookup uses the addresses already in sub.
int snd_seq_get_port_subscription (snd_seq_t* handle, snd_seq_port_subscribe_t* sub)
{
    return handle != nullptr && sub != nullptr ? Sequencer::get().fillSubscription (*sub) : -EINVAL;
}

// Subscribe and unsubscribe hand the whole record to the sequencer, which sees the calling handle
// too.
int snd_seq_subscribe_port (snd_seq_t* handle, snd_seq_port_subscribe_t* sub)
{
    return sub != nullptr ? Sequencer::get().subscribe (handle, *sub) : -EINVAL;
}

int snd_seq_unsubscribe_port (snd_seq_t* handle, snd_seq_port_subscribe_t* sub)
{
    return sub != nullptr ? Sequencer::get().unsubscribe (handle, *sub) : -EINVAL;
}

// The remote port is the sender and this client's port is the destination, so events flow inward.
// Client 20 connecting port 1 from 14:0 builds sender 14:0, dest 20:1.
int snd_seq_connect_from (snd_seq_t* seq, int myPort, int srcClient, int srcPort)
{
    if (seq == nullptr)
        return -EINVAL;

    const auto sub = subscription (srcClient, srcPort, seq->clientId, myPort);
    return Sequencer::get().subscribe (seq, sub);
}

// This is the reverse of connect_from. Client 20 connecting port 1 to 14:0 builds sender 20:1,
// dest 14:0.
int snd_seq_connect_to (snd_seq_t* seq, int myPort, int destClient, int destPort)
{
    if (seq == nullptr)
        return -EINVAL;

    const auto sub = subscription (seq->clientId, myPort, destClient, destPort);
    return Sequencer::get().subscribe (seq, sub);
}

// This builds the same sender/dest record as snd_seq_connect_from, so unsubscribe can find the
// connection that call made.
int snd_seq_disconnect_from (snd_seq_t* seq, int myPort, int srcClient, int srcPort)
{
    if (seq == nullptr)
        return -EINVAL;

    const auto sub = subscription (srcClient, srcPort, seq->clientId, myPort);
    return Sequencer::get().unsubscribe (seq, sub);
}

// This mirrors snd_seq_connect_to's record for the same reason.
int snd_seq_disconnect_to (snd_seq_t* seq, int myPort, int destClient, int destPort)
{
    if (seq == nullptr)
        return -EINVAL;

    const auto sub = subscription (seq->clientId, myPort, destClient, destPort);
    return Sequencer::get().unsubscribe (seq, sub);
}

// Records for walking a port's subscribers use the same allocation scheme.
size_t snd_seq_query_subscribe_sizeof()                                { return sizeof (snd_seq_query_subscribe_t); }
int snd_seq_query_subscribe_malloc (snd_seq_query_subscribe_t** ptr)   { return allocateRecord (ptr); }
void snd_seq_query_subscribe_free (snd_seq_query_subscribe_t* ptr)     { std::free (ptr); }
void snd_seq_query_subscribe_copy (snd_seq_query_subscribe_t* dst, const snd_seq_query_subscribe_t* src) { *dst = *src; }

// root is the port whose subscribers are being listed; the client and port getters read it.
int snd_seq_query_subscribe_get_client (const snd_seq_query_subscribe_t* info)       { return info->root.client; }
int snd_seq_query_subscribe_get_port (const snd_seq_query_subscribe_t* info)         { return info->root.port; }
const snd_seq_addr_t* snd_seq_query_subscribe_get_root (const snd_seq_query_subscribe_t* info) { return &info->root; }
snd_seq_query_subs_type_t snd_seq_query_subscribe_get_type (const snd_seq_query_subscribe_t* info) { return info->type; }
int snd_seq_query_subscribe_get_index (const snd_seq_query_subscribe_t* info)        { return info->index; }
int snd_seq_query_subscribe_get_num_subs (const snd_seq_query_subscribe_t* info)     { return info->numSubs; }
const snd_seq_addr_t* snd_seq_query_subscribe_get_addr (const snd_seq_query_subscribe_t* info) { return &info->addr; }
int snd_seq_query_subscribe_get_queue (const snd_seq_query_subscribe_t* info)        { return info->queue; }
int snd_seq_query_subscribe_get_exclusive (const snd_seq_query_subscribe_t* info)    { return (info->flags & vm::subsFlagExclusive) != 0; }
int snd_seq_query_subscribe_get_time_update (const snd_seq_query_subscribe_t* info)  { return (info->flags & vm::subsFlagTimeUpdate) != 0; }
int snd_seq_query_subscribe_get_time_real (const snd_seq_query_subscribe_t* info)    { return (info->flags & vm::subsFlagTimeReal) != 0; }

void snd_seq_query_subscribe_set_client (snd_seq_query_subscribe_t* info, int client) { info->root.client = (unsigned char) client; }
void snd_seq_query_subscribe_set_port (snd_seq_query_subscribe_t* info, int port)     { info->root.port = (unsigned char) port; }
void snd_seq_query_subscribe_set_root (snd_seq_query_subscribe_t* info, const snd_seq_addr_t* addr) { info->root = *addr; }
void snd_seq_query_subscribe_set_type (snd_seq_query_subscribe_t* info, snd_seq_query_subs_type_t type) { info->type = type; }
void snd_seq_query_subscribe_set_index (snd_seq_query_subscribe_t* info, int index)   { info->index = index; }

// Only null pointers are rejected here; querySubscribers uses the root, type and index the caller
// set.
int snd_seq_query_port_subscribers (snd_seq_t* seq, snd_seq_query_subscribe_t* subs)
{
    return seq != nullptr && subs != nullptr ? Sequencer::get().querySubscribers (*subs) : -EINVAL;
}

//==============================================================================
// Events

int snd_seq_free_event (snd_seq_event_t*)
{
    return 0;   // events handed out by snd_seq_event_input belong to the handle's input buffer
}

// The length is the fixed header plus any variable payload. An event with data.ext.len 6 and a
// variable length kind gives sizeof (snd_seq_event_t) + 6, and a fixed event gives just the header
// size.
ssize_t snd_seq_event_length (snd_seq_event_t* ev)
{
    if (ev == nullptr)
        return -EINVAL;

    return (ssize_t) (sizeof (snd_seq_event_t) + (hasPayload (*ev) ? ev->data.ext.len : 0));
}

// This differs from snd_seq_event_output_buffer only in the final argument to outputBuffered: true
// here, false there.
int snd_seq_event_output (snd_seq_t* handle, snd_seq_event_t* ev)
{
    return ev != nullptr ? Sequencer::get().outputBuffered (handle, *ev, true) : -EINVAL;
}

int snd_seq_event_output_buffer (snd_seq_t* handle, snd_seq_event_t* ev)
{
    return ev != nullptr ? Sequencer::get().outputBuffered (handle, *ev, false) : -EINVAL;
}

// This uses outputDirect instead of the buffered path.
int snd_seq_event_output_direct (snd_seq_t* handle, snd_seq_event_t* ev)
{
    return ev != nullptr ? Sequencer::get().outputDirect (handle, *ev) : -EINVAL;
}

int snd_seq_event_input (snd_seq_t* handle, snd_seq_event_t** ev)      { return Sequencer::get().input (handle, ev); }
// The fetch argument is reduced to a bool before inputPending sees it.
int snd_seq_event_input_pending (snd_seq_t* seq, int fetch_sequencer)  { return Sequencer::get().inputPending (seq, fetch_sequencer != 0); }
int snd_seq_drain_output (snd_seq_t* handle)                           { return Sequencer::get().drainOutput (handle); }
int snd_seq_event_output_pending (snd_seq_t* seq)                      { return Sequencer::get().outputPending (seq); }
int snd_seq_extract_output (snd_seq_t* handle, snd_seq_event_t** ev)   { return Sequencer::get().extractOutput (handle, ev); }
// Both output-drop calls map to the same dropOutput, while the input-drop calls pass a flag
// telling them apart.
int snd_seq_drop_output (snd_seq_t* handle)                            { return Sequencer::get().dropOutput (handle); }
int snd_seq_drop_output_buffer (snd_seq_t* handle)                     { return Sequencer::get().dropOutput (handle); }
int snd_seq_drop_input (snd_seq_t* handle)                             { return Sequencer::get().dropInput (handle, true); }
int snd_seq_drop_input_buffer (snd_seq_t* handle)                      { return Sequencer::get().dropInput (handle, false); }

// Nothing is ever scheduled for later, so the output queue is always empty.
int snd_seq_sync_output_queue (snd_seq_t* seq)                         { return seq != nullptr ? 0 : -EINVAL; }

// This accepts "client:port" or "client.port", with the client given as a number or a name.
// Without a separator the port is 0: "20" gives 20:0, and "Synth.3" looks up a client named
// "Synth" with port 3.
int snd_seq_parse_address (snd_seq_t* seq, snd_seq_addr_t* addr, const char* str)
{
    // An empty string is rejected up front, so there is always at least one character to parse.
    if (seq == nullptr || addr == nullptr || str == nullptr || *str == 0)
        return -EINVAL;

    const std::string text (str);
    const auto separator = text.find_first_of (":.");
    const auto clientPart = text.substr (0, separator);
    // atoi gives 0 for text that is not a number, so "20:" and "20:x" both mean port 0. Values
    // above 255 wrap when stored.
    const int port = separator == std::string::npos ? 0 : std::atoi (text.c_str() + separator + 1);

    // The digits test passes for an empty client part too. So ":1" parses as client 0, port 1,
    // since atoi of an empty string is 0.
    if (clientPart.find_first_not_of ("0123456789") == std::string::npos)
    {
        addr->client = (unsigned char) std::atoi (clientPart.c_str());
        addr->port = (unsigned char) port;
        return 0;
    }

    // The cursor starts at -1 so that the first queryNextClient call returns the first client.
    snd_seq_client_info_t info {};
    info.client = -1;

    while (Sequencer::get().queryNextClient (info) == 0)
    {
        // Names are compared exactly, case included, and the first client that matches wins.
        if (clientPart == info.name)
        {
            addr->client = (unsigned char) info.client;
            addr->port = (unsigned char) port;
            return 0;
        }
    }

    // No client had that name; addr is left unchanged.
    return -ENOENT;
}

//==============================================================================
// Queues are not modelled.

int snd_seq_create_queue (snd_seq_t*, snd_seq_queue_info_t*)                  { return -ENXIO; }
// Every queue call fails the same way whatever its arguments, so a caller's first attempt to
// allocate a queue reports the error.
int snd_seq_alloc_named_queue (snd_seq_t*, const char*)                       { return -ENXIO; }
int snd_seq_alloc_queue (snd_seq_t*)                                          { return -ENXIO; }
int snd_seq_free_queue (snd_seq_t*, int)                                      { return -ENXIO; }
int snd_seq_get_queue_info (snd_seq_t*, int, snd_seq_queue_info_t*)           { return -ENXIO; }
int snd_seq_set_queue_info (snd_seq_t*, int, snd_seq_queue_info_t*)           { return -ENXIO; }
int snd_seq_query_named_queue (snd_seq_t*, const char*)                       { return -ENXIO; }
int snd_seq_get_queue_usage (snd_seq_t*, int)                                 { return -ENXIO; }
int snd_seq_set_queue_usage (snd_seq_t*, int, int)                            { return -ENXIO; }
int snd_seq_get_queue_status (snd_seq_t*, int, snd_seq_queue_status_t*)       { return -ENXIO; }
int snd_seq_get_queue_tempo (snd_seq_t*, int, snd_seq_queue_tempo_t*)         { return -ENXIO; }
int snd_seq_set_queue_tempo (snd_seq_t*, int, snd_seq_queue_tempo_t*)         { return -ENXIO; }
int snd_seq_get_queue_timer (snd_seq_t*, int, snd_seq_queue_timer_t*)         { return -ENXIO; }
int snd_seq_set_queue_timer (snd_seq_t*, int, snd_seq_queue_timer_t*)         { return -ENXIO; }
int snd_seq_control_queue (snd_seq_t*, int, int, int, snd_seq_event_t*)       { return -ENXIO; }
// Removing scheduled events is refused too, because nothing is ever held back for later.
int snd_seq_remove_events (snd_seq_t*, snd_seq_remove_events_t*)              { return -ENXIO; }

} // extern "C"
