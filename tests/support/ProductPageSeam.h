#pragma once

#include <JuceHeader.h>

namespace gorveltest
{
    /** Sets the address that editors created from now on open as the product page.
        Test executables that link the web harness replace the plug-in's getProductPageAddress()
        with one that returns this value; until it is set, editors open "about:blank".
    */
    void setProductPageAddress (const juce::String& address);
}
