// main() for gtest executables that create web views: the message thread is the test thread,
// and tests pump JUCE's message loop while they wait (MessageLoop.h).

#include "WebViewProcess.h"

#include <JuceHeader.h>
#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    if (gorveltest::isWebViewChildProcess (argc, argv))
        return gorveltest::runWebViewChildProcess (argc, argv);

    gorveltest::prepareProcessForWebViews();
    ::testing::InitGoogleTest (&argc, argv);

    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
