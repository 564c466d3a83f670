// An editor that the page never asks for MIDI opens no MIDI device.

#include "EditorTestSupport.h"

namespace gorveltest
{
    namespace
    {
        class DeviceUse  : public EditorTest {};
    }

    TEST_F (DeviceUse, ConstructingAndDeletingAnEditorOpensNoDevice)
    {
        for (const auto mode : { PluginMode::standalone, PluginMode::plugin })
        {
            SCOPED_TRACE (toString (mode));
            virtualmidi::reset();

            const int devices[] { virtualmidi::addOutputDevice ("Out A"), virtualmidi::addOutputDevice ("Out B"),
                                  virtualmidi::addInputDevice ("In A"),   virtualmidi::addInputDevice ("In B") };

            auto processor = makeProcessor (mode);

            {
                const HostedEditor hosted (*processor);
                ASSERT_TRUE (hosted.waitForFixturePage());

                // The device-list poll (every 2000 ms) ran and rebuilt its lists: the page got
                // the "midiPortsChanged" for a device plugged in now.
                const PageEventRecorder recorder (hosted.getWebView());
                const auto plugged = virtualmidi::addOutputDevice ("Plugged In");
                ASSERT_EQ (recorder.waitForEvents (1).size(), 1) << "no device-list poll ran";

                for (const auto device : devices)
                    EXPECT_EQ (virtualmidi::connectionCount (device), 0) << virtualmidi::identifierOf (device);

                EXPECT_EQ (virtualmidi::totalOpens (plugged), 0);
            }

            for (const auto device : devices)
                EXPECT_EQ (virtualmidi::totalOpens (device), 0) << virtualmidi::identifierOf (device);
        }
    }
}
