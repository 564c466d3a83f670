// A small ALSA sequencer client that uses libasound directly, as any ALSA program does. The
// self-test runs it with libvirtual_midi_preload.so preloaded to check the preloaded system and
// its control socket from outside the test process.
//
//   probe send NAME HEX       waits for a writable port called NAME, connects to it, sends the bytes
//   probe receive NAME COUNT  waits for a readable port called NAME, connects from it, prints
//                             "ready", then prints each of COUNT received events as hex bytes
// Both print "found CLIENT-PORT" when the port shows up, and keep their sequencer client open
// until their standard input closes. Exit code 0 on success.

#include "MachineSpeed.h"

#include <alsa/asoundlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{
    struct Address { int client = -1, port = -1; };

    Address findPort (snd_seq_t* seq, const std::string& name, unsigned int capability)
    {
        snd_seq_client_info_t* clientInfo = nullptr;
        snd_seq_port_info_t* portInfo = nullptr;
        snd_seq_client_info_alloca (&clientInfo);
        snd_seq_port_info_alloca (&portInfo);
        snd_seq_client_info_set_client (clientInfo, -1);

        while (snd_seq_query_next_client (seq, clientInfo) == 0)
        {
            snd_seq_port_info_set_client (portInfo, snd_seq_client_info_get_client (clientInfo));
            snd_seq_port_info_set_port (portInfo, -1);

            while (snd_seq_query_next_port (seq, portInfo) == 0)
                if ((snd_seq_port_info_get_capability (portInfo) & capability) == capability
                     && name == snd_seq_port_info_get_name (portInfo))
                    return { snd_seq_port_info_get_client (portInfo), snd_seq_port_info_get_port (portInfo) };
        }

        return {};
    }

    Address waitForPort (snd_seq_t* seq, const std::string& name, unsigned int capability)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (gorveltest::hangGuardMs (5000));

        while (std::chrono::steady_clock::now() < deadline)
        {
            if (const auto found = findPort (seq, name, capability); found.client >= 0)
            {
                std::printf ("found %d-%d\n", found.client, found.port);
                std::fflush (stdout);
                return found;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        return {};
    }

    std::vector<unsigned char> fromHex (const std::string& text)
    {
        std::vector<unsigned char> bytes;

        for (size_t i = 0; i + 1 < text.size(); i += 2)
            bytes.push_back ((unsigned char) std::strtoul (text.substr (i, 2).c_str(), nullptr, 16));

        return bytes;
    }

    int send (snd_seq_t* seq, const std::string& name, const std::string& hex)
    {
        const auto dest = waitForPort (seq, name, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        const int port = snd_seq_create_simple_port (seq, "probe out", SND_SEQ_PORT_CAP_READ, SND_SEQ_PORT_TYPE_APPLICATION);

        if (dest.client < 0 || port < 0 || snd_seq_connect_to (seq, port, dest.client, dest.port) < 0)
            return 1;

        const auto bytes = fromHex (hex);
        snd_midi_event_t* encoder = nullptr;
        snd_midi_event_new (bytes.size() + 16, &encoder);
        snd_seq_event_t event;
        snd_seq_ev_clear (&event);
        snd_midi_event_encode (encoder, bytes.data(), (long) bytes.size(), &event);
        snd_seq_ev_set_source (&event, (unsigned char) port);
        snd_seq_ev_set_subs (&event);
        snd_seq_ev_set_direct (&event);
        const auto result = snd_seq_event_output_direct (seq, &event);
        snd_midi_event_free (encoder);
        return result > 0 ? 0 : 1;
    }

    int receive (snd_seq_t* seq, const std::string& name, int count)
    {
        const auto source = waitForPort (seq, name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
        const int port = snd_seq_create_simple_port (seq, "probe in", SND_SEQ_PORT_CAP_WRITE, SND_SEQ_PORT_TYPE_APPLICATION);

        if (source.client < 0 || port < 0 || snd_seq_connect_from (seq, port, source.client, source.port) < 0)
            return 1;

        std::printf ("ready\n");
        std::fflush (stdout);

        snd_midi_event_t* decoder = nullptr;
        snd_midi_event_new (1024, &decoder);
        snd_midi_event_no_status (decoder, 1);

        for (int received = 0; received < count;)
        {
            snd_seq_event_t* event = nullptr;

            if (snd_seq_event_input (seq, &event) < 0)   // blocking
                return 1;

            if (event->type == SND_SEQ_EVENT_PORT_SUBSCRIBED || event->dest.port != port)
                continue;

            unsigned char bytes[1024];
            const auto numBytes = snd_midi_event_decode (decoder, bytes, sizeof (bytes), event);

            for (long i = 0; i < numBytes; ++i)
                std::printf ("%02x", bytes[i]);

            std::printf ("\n");
            std::fflush (stdout);
            ++received;
        }

        snd_midi_event_free (decoder);
        return 0;
    }
}

int main (int argc, char** argv)
{
    if (argc != 4)
        return 2;

    snd_seq_t* seq = nullptr;

    if (snd_seq_open (&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0)
        return 3;

    snd_seq_set_client_name (seq, "probe");
    const std::string mode = argv[1];
    const int result = mode == "send"    ? send (seq, argv[2], argv[3])
                     : mode == "receive" ? receive (seq, argv[2], std::atoi (argv[3]))
                                         : 2;

    while (std::getchar() != EOF) {}

    snd_seq_close (seq);
    return result;
}
