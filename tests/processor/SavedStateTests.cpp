// The saved state as a host stores it: its exact bytes, round trips, and what a restore makes
// of every kind of value and of text that is not a state at all.

#include "ProcessorTestSupport.h"

#include <gmock/gmock.h>

using namespace processortest;
using testing::MatchesRegex;

namespace
{
    // Builds the exact bytes getStateInformation must produce: CRLF line ends, a two-space indent,
    // the keys in this fixed order, the state as an already escaped JSON string, and the sizes as
    // bare integers.
    std::string expectedStateText (const juce::String& id, const std::string& escapedState, int width, int height)
    {
        return "{\r\n"
               "  \"instanceId\": \"" + id.toStdString() + "\",\r\n"
               "  \"state\": \"" + escapedState + "\",\r\n"
               "  \"editorW\": " + std::to_string (width) + ",\r\n"
               "  \"editorH\": " + std::to_string (height) + "\r\n"
               "}";
    }

    juce::String utf8 (const char* text)   { return juce::String::fromUTF8 (text); }
}

TEST (SavedState, FreshProcessorWrites106BytesOfCrLfJson)
{
    const auto processor = makeProcessor();
    const auto saved = saveState (*processor);

    EXPECT_EQ (saved.size(), 106u);
    EXPECT_EQ (saved, expectedStateText (processor->getInstanceId(), "", 0, 0));
}

TEST (SavedState, WritesTheStateAsOneEscapedJsonStringAndTheSizeUnbounded)
{
    struct Case { juce::String state; std::string escaped; int width, height; };

    const Case cases[] =
    {
        { "{\"ports\": {}}",                     R"({\"ports\": {}})",                 1440, 900 },
        { "back\\slash \"quoted\"",              R"(back\\slash \"quoted\")",          0,    0   },
        { "\b\f\n\r\t",                          R"(\b\f\n\r\t)",                      1,    1   },
        { "\x01 and \x1f",                       R"(\u0001 and \u001f)",               -3,   0   },
        { utf8 ("Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x8e\xb9"), "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x8e\xb9", 800, -600 },
    };

    for (const auto& c : cases)
    {
        const auto processor = makeProcessor();
        processor->setPerInstanceState (c.state);
        processor->setEditorSize (c.width, c.height);

        // The host's block already holds older, longer data: only the new text may remain.
        juce::MemoryBlock block (4096, true);
        // The whole block is compared, so any filler byte left beyond the new text fails the test.
        // getStateInformation must therefore resize the block, not just write into its start.
        block.fillWith (0x7b);
        processor->getStateInformation (block);

        EXPECT_EQ (std::string (static_cast<const char*> (block.getData()), block.getSize()),
                   expectedStateText (processor->getInstanceId(), c.escaped, c.width, c.height));
    }
}

TEST (SavedState, RoundTripRestoresEveryValueExactly)
{
    // Each string stresses one part of the escaping: quotes and runs of backslashes, every kind of
    // line end, control bytes including 0x7f, two- to four-byte UTF-8, and JSON text that itself
    // holds escapes.
    const juce::String states[] =
    {
        "",
        "plain",
        "say \"hi\" and \\ back\\\\slashes \\\"",
        "lines\r\nand\nbare\rends",
        "\ttabs\t\b\f\x01\x1f\x7f",
        utf8 ("Gr\xc3\xbc\xc3\x9f" "e, \xe6\x97\xa5\xe6\x9c\xac, \xf0\x9f\x8e\xb9"),
        R"({"channel": 3, "ports": {"outputs": [{"portName": "A \"B\"", "portIdx": 0}]}, "text": "x\ny"})",
    };

    for (const auto& state : states)
    {
        const auto original = makeProcessor();
        original->setPerInstanceState (state);
        // A negative height checks that sizes are stored as given, not clamped, across a save and
        // a restore.
        original->setEditorSize (1234, -5);
        const auto saved = saveState (*original);

        const auto restored = makeProcessor();
        restoreState (*restored, saved);

        EXPECT_EQ (restored->getPerInstanceState(), state);
        EXPECT_EQ (restored->getInstanceId(), original->getInstanceId());
        EXPECT_EQ (restored->getEditorWidth(), 1234);
        EXPECT_EQ (restored->getEditorHeight(), -5);
        // Saving the restored processor must give the same bytes, so save and restore are exact
        // inverses for these values.
        EXPECT_EQ (saveState (*restored), saved);
    }
}

TEST (SavedState, RestoreConvertsEveryValueItFinds)
{
    // Values held before each restore; a key that is absent keeps its value.
    static const std::string oldId = "0123456789abcdef0123456789abcdef";
    static const std::string oldState = "old state";
    static constexpr int oldWidth = 11, oldHeight = 22;

    // Default member values make any field that a case leaves out expect the value held before the
    // restore.
    struct Case
    {
        std::string text;
        // A matcher rather than a string, so the object case can match a pattern instead of exact
        // text.
        testing::Matcher<std::string> id = oldId;
        testing::Matcher<std::string> state = oldState;
        int width = oldWidth, height = oldHeight;
    };

    // The width cases show how a restore converts numbers. Numeric strings are read from their
    // leading digits after spaces. Fractions are cut toward zero (799.9 gives 799, -2.9 gives -2).
    // True and false give 1 and 0, while null, arrays and objects give 0. 4294967297, which is
    // 2^32 + 1, keeps only its low 32 bits and gives 1.
    const Case cases[] =
    {
        { R"({"editorW": "800"})",               oldId, oldState, 800 },
        { R"({"editorW": 799.9})",               oldId, oldState, 799 },
        { R"({"editorW": -5})",                  oldId, oldState, -5 },
        { R"({"editorW": null})",                oldId, oldState, 0 },
        { R"({"editorW": true, "editorH": false})", oldId, oldState, 1, 0 },
        { R"({"editorW": 1e3, "editorH": -2.9})",   oldId, oldState, 1000, -2 },
        { R"({"editorW": " 42px", "editorH": "px"})", oldId, oldState, 42, 0 },
        { R"({"editorW": 4294967297})",          oldId, oldState, 1 },
        { R"({"editorW": [5], "editorH": {"v": 5}})", oldId, oldState, 0, 0 },
        { R"({"instanceId": ""})",               "" },
        { R"({"instanceId": 42})",               "42" },
        { R"({"instanceId": true})",             "1" },
        { R"({"state": null})",                  oldId, "" },
        { R"({"state": 12.5})",                  oldId, "12.5" },
        { R"({"state": [1, 2]})",                oldId, "[Array]" },
        { R"({"state": {"channel": 3}})",        oldId, MatchesRegex ("Object 0x[0-9a-fA-F]+") },
        { R"({"unknown": 1})" },
        { R"({})" },
        { R"(  {"editorH": 7} trailing words)",  oldId, oldState, oldWidth, 7 },
        { std::string (R"({"editorH": 8})") + '\0' + "ignored", oldId, oldState, oldWidth, 8 },
        { R"({"instanceId": "x", "state": "s", "editorW": 1, "editorH": 2})", "x", "s", 1, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto processor = makeProcessor();
        // Restores a known baseline first, so each case starts from the same values and an absent
        // key shows up as keeping them.
        restoreState (*processor, R"({"instanceId": ")" + oldId + R"(", "state": ")" + oldState
                                      + R"(", "editorW": 11, "editorH": 22})");

        // Leading whitespace, text after the closing brace and anything after a NUL byte are
        // ignored. A key present in the object replaces only its own value; text keys take numbers
        // and booleans as their text, null as empty, and an array as "[Array]".
        restoreState (*processor, c.text);

        EXPECT_THAT (processor->getInstanceId().toStdString(), c.id);
        EXPECT_THAT (processor->getPerInstanceState().toStdString(), c.state);
        EXPECT_EQ (processor->getEditorWidth(), c.width);
        EXPECT_EQ (processor->getEditorHeight(), c.height);
    }
}

TEST (SavedState, RestoringOnlyASizeKeepsTheIdMadeAtConstruction)
{
    const auto processor = makeProcessor();
    const auto ownId = processor->getInstanceId();

    restoreState (*processor, R"({"editorW": 640})");

    EXPECT_EQ (processor->getInstanceId(), ownId);
    EXPECT_EQ (processor->getEditorWidth(), 640);
    // A fresh processor's height is 0, so this shows the absent editorH kept its value while
    // editorW changed.
    EXPECT_EQ (processor->getEditorHeight(), 0);
}

TEST (SavedState, TextThatIsNotAJsonObjectChangesNothing)
{
    // None of these starts with one well-formed JSON object. They include empty or blank text,
    // arrays, scalars, a string that only looks like an object, malformed objects, a bare word,
    // and an object preceded by a NUL byte or by bytes that are never valid UTF-8.
    const std::string texts[] =
    {
        "",
        " ",
        "[]",
        R"([{"editorW": 5}])",
        "42",
        R"("{\"editorW\": 5}")",
        "null",
        R"({"editorW" 5})",
        R"({"editorW": )",
        "editorW",
        std::string ("\0{\"editorW\": 5}", 16),
        "\xff\xfe{\"editorW\": 5}",
    };

    for (const auto& text : texts)
    {
        const auto processor = makeProcessor();
        processor->setPerInstanceState ("kept");
        processor->setEditorSize (3, 4);
        const auto before = saveState (*processor);

        restoreState (*processor, text);

        EXPECT_EQ (saveState (*processor), before) << "restored from: " << text;
    }
}

TEST (SavedState, TextNestedDeeperThan512LevelsChangesNothingHoweverItIsWritten)
{
    const auto repeated = [] (const char* text, int times) { return juce::String::repeatedString (text, times).toStdString(); };
    // An array nesting of the given depth: that many opening brackets followed by as many closing
    // ones.
    const auto arrays = [&] (int depth) { return repeated ("[", depth) + repeated ("]", depth); };

    // The object is the first level; "x" holds the rest.
    const std::string start = R"({"editorW": 5, "x": )";

    struct Case { const char* label; std::string text; bool restores; };

    // The enclosing object is level one, so 511 arrays reach exactly 512 levels and restore, while
    // 512 arrays reach 513 and are refused as a whole. The 200,000-deep inputs are never closed
    // and must be refused however the nesting is mixed with minus signs and quotes.
    const Case cases[] =
    {
        { "512 levels",                             start + arrays (511) + "}",                   true },
        { "513 levels",                             start + arrays (512) + "}",                   false },
        { "minus, double quote, 200,000 brackets",  start + "[-\"," + repeated ("[", 200000),   false },
        { "minus, single quote, 200,000 objects",   start + "[-',"  + repeated ("{\"a\":", 200000), false },
        { "minus and bracket, 200,000 times",       start + repeated ("[-],", 200000),            false },
        { "minus and bracket, 600 times, closed",   start + repeated ("[-],", 600) + "0" + repeated ("]", 600) + "}", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto processor = makeProcessor();
        processor->setEditorSize (3, 4);
        const auto before = saveState (*processor);

        restoreState (*processor, c.text);

        // Only the accepted case checks the width; every refused case must leave the saved bytes
        // unchanged.
        if (c.restores)
            EXPECT_EQ (processor->getEditorWidth(), 5);
        else
            EXPECT_EQ (saveState (*processor), before);
    }
}

TEST (SavedState, NullOrEmptyOrNegativeSizedDataChangesNothing)
{
    const auto processor = makeProcessor();
    processor->setPerInstanceState ("kept");
    const auto before = saveState (*processor);
    const std::string other = R"({"instanceId": "other", "state": "other", "editorW": 1, "editorH": 1})";

    // A null pointer, a zero size and negative sizes down to the smallest int must each be
    // ignored, leaving the state as it was.
    processor->setStateInformation (nullptr, (int) other.size());
    processor->setStateInformation (other.data(), 0);
    processor->setStateInformation (other.data(), -1);
    processor->setStateInformation (other.data(), std::numeric_limits<int>::min());

    EXPECT_EQ (saveState (*processor), before);
}

TEST (SavedState, TruncatedOrRandomBytesNeverCrashAndChangeNothingButWholeObjects)
{
    const auto source = makeProcessor();
    // The state holds a two-byte UTF-8 character, escaped quotes and CRLF, so truncation points
    // fall inside escapes and multibyte sequences.
    source->setPerInstanceState (utf8 ("{\"a\": \"\xc3\xbc\\\"\"}\r\n"));
    source->setEditorSize (100, 200);
    const auto saved = saveState (*source);

    const auto processor = makeProcessor();
    const auto before = saveState (*processor);

    // Every proper prefix cuts the object before its closing brace, so none is a whole object and
    // each must leave the processor as it was. ASSERT stops at the first failure, so one bad
    // length is reported rather than many.
    for (size_t length = 1; length < saved.size(); ++length)
    {
        restoreState (*processor, saved.substr (0, length));
        ASSERT_EQ (saveState (*processor), before) << "restored " << length << " bytes";
    }

    // A fixed seed makes the random inputs the same on every run.
    juce::Random random (20240611);

    // 2000 strings of 0 to 63 random bytes, every other one opening with a brace to reach deeper
    // into the parser. What they restore is not checked, only that nothing crashes.
    for (int i = 0; i < 2000; ++i)
    {
        std::string bytes ((size_t) random.nextInt (64), '\0');

        for (auto& byte : bytes)
            byte = (char) random.nextInt (256);

        if (i % 2 == 0 && ! bytes.empty())
            bytes[0] = '{';

        restoreState (*processor, bytes);
    }

    // After all that garbage, a full saved state must still restore exactly, which shows the
    // earlier restores left the processor usable.
    restoreState (*processor, saved);
    EXPECT_EQ (saveState (*processor), saved);
}
