#include "ProductPageAddress.h"

// The one page the editor serves; the web view's bridge is offered to this origin only.
static constexpr const char* productPageAddress = "https://gorvel.com/tesk/app/";

juce::String getProductPageAddress()
{
    return productPageAddress;
}
