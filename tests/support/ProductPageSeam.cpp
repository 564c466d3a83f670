#include "ProductPageSeam.h"
#include "ProductPageAddress.h"

// Compiled into each test executable itself (not into an archive), so the linker takes this
// definition and never pulls in the shipped one from the plug-in's library.

namespace
{
    juce::String& productPageAddressForTests()
    {
        static juce::String address { "about:blank" };
        return address;
    }
}

void gorveltest::setProductPageAddress (const juce::String& address)
{
    productPageAddressForTests() = address;
}

juce::String getProductPageAddress()
{
    return productPageAddressForTests();
}
