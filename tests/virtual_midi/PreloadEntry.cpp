// Entry point of libvirtual_midi_preload.so. Preloaded into an application
// (LD_PRELOAD=.../libvirtual_midi_preload.so), its snd_seq_* functions replace libasound's; when
// VIRTUAL_MIDI_SOCKET names a socket path, a test can steer the devices through that socket
// from the moment the library is loaded.

#include "ControlServer.h"

#include <cstdio>
#include <cstdlib>

namespace
{
    __attribute__ ((constructor)) void startVirtualMidiControl()
    {
        if (const char* path = std::getenv ("VIRTUAL_MIDI_SOCKET"); path != nullptr && *path != 0)
            if (! virtualmidi::control::serveForever (path))
                std::fprintf (stderr, "virtual MIDI: cannot listen at %s\n", path);
    }
}
