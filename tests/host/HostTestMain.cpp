// The host tests run on the process's main thread, which is the host's message thread, as in
// a digital audio workstation: plug-ins are created, saved, restored and shown from it.

#include "HostSupport.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    const gorvelhost::TestHost host;
    return RUN_ALL_TESTS();
}
