#pragma once

#include <JuceHeader.h>

/** The product web page that the editor opens. Defined alone in its own source file, so
    that a test executable can link a definition of its own in place of the shipped one.
*/
juce::String getProductPageAddress();
