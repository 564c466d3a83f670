#pragma once

#include <JuceHeader.h>

#include <cmath>
#include <cstdint>

/** A juce::var as an int, as the var's own conversion gives it, except that a double is converted
    without undefined behaviour: JUCE casts it to int directly, which is undefined for values
    outside the int range (a page or a project file may send 1e10). A double is truncated toward
    zero and keeps its low 32 bits, as a whole number outside the range does; NaN and the
    infinities give 0. */
inline int varToInt (const juce::var& value)
{
    if (! value.isDouble())
        return (int) value;

    const auto truncated = std::trunc ((double) value);

    if (! std::isfinite (truncated))
        return 0;

    if (truncated >= -2147483648.0 && truncated < 2147483648.0)
        return (int) truncated;

    auto lowBits = std::fmod (truncated, 4294967296.0);

    if (lowBits < 0)
        lowBits += 4294967296.0;

    return (int) (uint32_t) lowBits;
}
