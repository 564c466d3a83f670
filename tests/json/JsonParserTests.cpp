// JUCE's JSON parser, as every parse of outside text uses it: arrays and objects nested deeper
// than 512 levels do not parse, however the text is written, and a minus sign starts a number
// only when a digit follows. Each row goes through all three entry points.

#include <JuceHeader.h>

#include <gtest/gtest.h>

namespace
{
    juce::String repeated (const char* text, int times)   { return juce::String::repeatedString (text, times); }

    juce::String nestedArrays (int depth)    { return repeated ("[", depth) + repeated ("]", depth); }
    juce::String nestedObjects (int depth)   { return repeated ("{\"a\":", depth) + "1" + repeated ("}", depth); }

    /** Arrays and objects taking turns, `depth` levels in all, the outermost an array. */
    juce::String nestedMixed (int depth)
    {
        juce::String open, close;

        for (int level = 0; level < depth; ++level)
        {
            open  += (level % 2 == 0) ? "[" : "{\"k\":";
            close  = ((level % 2 == 0) ? "]" : "}") + close;
        }

        return open + "0" + close;
    }

    /** The outcome of each entry point that accepts the text: JSON::parse with a Result,
        JSON::parse returning a var, and JSON::fromString. */
    struct Outcome
    {
        bool parseSucceeded;
        bool parseGaveValue;
        bool fromStringGaveValue;
    };

    Outcome parseEveryWay (const juce::String& text)
    {
        juce::var result;
        const auto parsed = juce::JSON::parse (text, result);

        return { parsed.wasOk(),
                 ! juce::JSON::parse (text).isVoid(),
                 ! juce::JSON::fromString (text).isVoid() };
    }

    struct Row
    {
        const char* label;
        juce::String text;
        bool parses;
    };

    void expectRows (std::initializer_list<Row> rows)
    {
        for (const auto& row : rows)
        {
            SCOPED_TRACE (row.label);
            const auto outcome = parseEveryWay (row.text);
            EXPECT_EQ (outcome.parseSucceeded, row.parses);
            EXPECT_EQ (outcome.parseGaveValue, row.parses);
            EXPECT_EQ (outcome.fromStringGaveValue, row.parses);
        }
    }
}

TEST (JsonNesting, TextNestedDeeperThan512LevelsDoesNotParse)
{
    expectRows ({
        { "arrays 512 deep",                nestedArrays (512),  true },
        { "arrays 513 deep",                nestedArrays (513),  false },
        { "objects 512 deep",               "[" + nestedObjects (511) + "]", true },
        { "objects 513 deep",               "[" + nestedObjects (512) + "]", false },
        { "arrays and objects 512 deep",    nestedMixed (512),   true },
        { "arrays and objects 513 deep",    nestedMixed (513),   false },
        { "numbers 600 deep",               repeated ("[0,", 600) + "0" + repeated ("]", 600), false },
        { "arrays 200,000 deep, unclosed",  repeated ("[", 200000), false },
        { "objects 200,000 deep, unclosed", "[" + repeated ("{\"a\":", 200000), false },
    });
}

TEST (JsonNesting, TheBoundCountsWhatTheParserReadsNotHowTheTextLooks)
{
    const auto deepTail = "," + nestedArrays (511) + "]";   // 512 levels inside the outer array

    expectRows ({
        // Characters that a bracket count would misread as the end of a string or of a level.
        { "minus and double quote, then 200,000 brackets",     "[-\"," + repeated ("[", 200000), false },
        { "minus and single quote, then 200,000 objects",      "[-'," + repeated ("{\"a\":", 200000), false },
        { "minus and closing bracket, 200,000 times",          repeated ("[-],", 200000), false },
        { "minus and closing bracket, 600 times, closed",      repeated ("[-],", 600) + "0" + repeated ("]", 600), false },
        { "minus and closing brace in objects 600 deep",       repeated ("{\"a\":-},\"b\":", 600) + "0" + repeated ("}", 600), false },

        // Brackets inside strings do not nest, whichever quote and escapes surround them.
        { "opening brackets in a string",                      "[\"" + repeated ("[", 1000) + "\"]", true },
        { "escaped quote, then brackets in the string",        "[\"\\\"" + repeated ("[", 1000) + "\"]", true },
        { "escaped backslash ends the string",                 "[\"\\\\\"" + deepTail, true },
        { "escaped backslash, one level too deep",             "[\"\\\\\",[" + nestedArrays (511) + "]]", false },
        { "single-quoted string of brackets",                  "['" + repeated ("{[", 1000) + "', 1]", true },
        { "escaped single quote in a single-quoted string",    "['\\'" + repeated ("[", 1000) + "', 1]", true },
        { "closing brackets in a string do not close levels",  "[\"" + repeated ("]", 1000) + "\"" + deepTail, true },
        { "and do not make room for one level more",           "[\"" + repeated ("]", 1000) + "\",[" + nestedArrays (511) + "]]", false },

        // Text after the value is not read, however deep.
        { "deep text after a closed array",                    "[1]" + repeated ("[", 200000), true },
    });
}

TEST (JsonNesting, AnEnclosingTextMayAllowMoreLevels)
{
    // The web view parses its commands, which carry a value two levels deep, with two more levels.
    const auto envelope = "{\"cmd\":\"x\",\"params\":{\"payload\":" + nestedArrays (512) + "}}";

    EXPECT_TRUE (juce::JSON::fromString (envelope).isVoid());
    EXPECT_FALSE (juce::JSON::fromString (envelope, juce::JSON::maximumNestingDepth + 2).isVoid());
    EXPECT_TRUE (juce::JSON::fromString ("[" + envelope + "]", juce::JSON::maximumNestingDepth + 2).isVoid());
}

TEST (JsonNumbers, AMinusSignMustBeFollowedByADigit)
{
    for (juce::juce_wchar c = 1; c < 0x80; ++c)
    {
        if (juce::CharacterFunctions::isDigit (c) || juce::CharacterFunctions::isWhitespace (c))
            continue;

        const auto text = "[-" + juce::String::charToString (c) + "]";
        SCOPED_TRACE (text.toStdString());

        juce::var result;
        EXPECT_TRUE (juce::JSON::parse (text, result).failed());
        EXPECT_TRUE (juce::JSON::fromString ("-" + juce::String::charToString (c) + "1").isVoid());
    }

    for (const auto* text : { "[-]", "[-", "[- ]", "[-\xc3\xa9]", "{\"a\":-}" })
    {
        juce::var result;
        EXPECT_TRUE (juce::JSON::parse (juce::String::fromUTF8 (text), result).failed()) << text;
    }
}

TEST (JsonNumbers, NegativeNumbersKeepTheirValues)
{
    struct Case { const char* text; juce::var value; };

    const Case cases[]
    {
        { "[-0]",                0 },
        { "[-7]",                -7 },
        { "[-2147483648]",       (juce::int64) -2147483648LL },
        { "[-12345678901234]",   (juce::int64) -12345678901234LL },
        { "[-1.5]",              -1.5 },
        { "[-1e3]",              -1000.0 },
        { "[- 5]",               -5 },     // JUCE has always allowed white space after the sign
    };

    for (const auto& c : cases)
    {
        const auto parsed = juce::JSON::parse (c.text);
        ASSERT_TRUE (parsed.isArray()) << c.text;
        EXPECT_EQ (parsed[0], c.value) << c.text;
        EXPECT_EQ (juce::JSON::fromString (juce::String (c.text).substring (1).dropLastCharacters (1)), c.value) << c.text;
    }
}
