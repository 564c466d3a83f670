#pragma once

#include <JuceHeader.h>
#include <gtest/gtest.h>

#include <ostream>

// gtest prints these JUCE values readably in failure messages (found by argument lookup).
namespace juce
{
    inline void PrintTo (const String& text, std::ostream* os)
    {
        *os << ::testing::PrintToString (text.toStdString());
    }

    inline void PrintTo (const var& value, std::ostream* os)
    {
        *os << JSON::toString (value, true).toStdString();
    }

    inline void PrintTo (const StringArray& texts, std::ostream* os)
    {
        std::vector<std::string> items;

        for (const auto& text : texts)
            items.push_back (text.toStdString());

        *os << ::testing::PrintToString (items);
    }
}
