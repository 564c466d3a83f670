// Entry point of libvirtual_midi_preload.so. Preloaded into an application
// (LD_PRELOAD=.../libvirtual_midi_preload.so), its snd_seq_* functions replace libasound's; when
// VIRTUAL_MIDI_SOCKET names a socket path, a test can steer the devices through that socket
// from the moment the library is loaded. VIRTUAL_MIDI_DEVICES lists devices to create before
// the application's main() runs, so that they are there when it first lists its MIDI devices.
// Both variables belong to this process alone: they are taken out of its environment, so that
// the programs it starts (a web view's helper processes) neither add the devices again nor
// take over the socket.

#include "ControlServer.h"
#include "VirtualMidi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
    /** One device per line, "input:NAME" or "output:NAME"; handles are 1, 2, ... in this order. */
    void addInitialDevices (const std::string& list)
    {
        size_t start = 0;

        while (start < list.size())
        {
            const auto end = std::min (list.find ('\n', start), list.size());
            const auto entry = list.substr (start, end - start);
            start = end + 1;

            if (entry.rfind ("input:", 0) == 0)
                virtualmidi::addInputDevice (entry.substr (6));
            else if (entry.rfind ("output:", 0) == 0)
                virtualmidi::addOutputDevice (entry.substr (7));
            else if (! entry.empty())
                std::fprintf (stderr, "virtual MIDI: ignoring device entry \"%s\"\n", entry.c_str());
        }
    }

    std::string takeEnvironmentVariable (const char* name)
    {
        const char* value = std::getenv (name);
        std::string text (value != nullptr ? value : "");
        ::unsetenv (name);
        return text;
    }

    __attribute__ ((constructor)) void startVirtualMidiControl()
    {
        addInitialDevices (takeEnvironmentVariable ("VIRTUAL_MIDI_DEVICES"));

        if (const auto path = takeEnvironmentVariable ("VIRTUAL_MIDI_SOCKET"); ! path.empty())
            if (! virtualmidi::control::serveForever (path))
                std::fprintf (stderr, "virtual MIDI: cannot listen at %s\n", path.c_str());
    }
}
