#include "ProductPageAddress.h"

// Linked into the test variant of the standalone application in place of the shipped
// definition: the page comes from GORVEL_TEST_PAGE_ADDRESS (a fixture page on a loopback
// server). Only this variant reads the variable; the shipped application takes none.

juce::String getProductPageAddress()
{
    return juce::SystemStats::getEnvironmentVariable ("GORVEL_TEST_PAGE_ADDRESS", "about:blank");
}
