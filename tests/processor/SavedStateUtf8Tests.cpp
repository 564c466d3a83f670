// What a restore makes of saved-state bytes that are not well-formed UTF-8, and how the restored
// text is saved again: each well-formed sequence is its character, and every byte that starts no
// well-formed sequence (overlong forms, encoded surrogates, code points beyond U+10FFFF,
// sequences cut short, stray continuation bytes) becomes U+FFFD, which saves as EF BF BD.

#include "ProcessorTestSupport.h"

using namespace processortest;

namespace
{
    const std::string replacement = "\xef\xbf\xbd";

    std::string times (int count, const std::string& text)
    {
        std::string result;

        for (int i = 0; i < count; ++i)
            result += text;

        return result;
    }

    std::string hexOf (const std::string& bytes)
    {
        return juce::String::toHexString (bytes.data(), (int) bytes.size()).toStdString();
    }

    std::string savedText (const std::string& id, const std::string& state, int width, int height)
    {
        return "{\r\n"
               "  \"instanceId\": \"" + id + "\",\r\n"
               "  \"state\": \"" + state + "\",\r\n"
               "  \"editorW\": " + std::to_string (width) + ",\r\n"
               "  \"editorH\": " + std::to_string (height) + "\r\n"
               "}";
    }
}

TEST (SavedStateUtf8, EveryByteThatStartsNoWellFormedSequenceRestoresAsUFFFDAndSavesBackAsUtf8)
{
    struct Case { const char* what; std::string bytes, restored; };

    const Case cases[] =
    {
        // Well-formed at the edges of each length and around the surrogates: kept as they are.
        { "U+0080, U+07FF",         "\xc2\x80 \xdf\xbf",                 "\xc2\x80 \xdf\xbf" },
        { "U+0800, U+D7FF",         "\xe0\xa0\x80 \xed\x9f\xbf",         "\xe0\xa0\x80 \xed\x9f\xbf" },
        { "U+E000, U+FFFF",         "\xee\x80\x80 \xef\xbf\xbf",         "\xee\x80\x80 \xef\xbf\xbf" },
        { "U+10000, U+10FFFF",      "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf" },

        // Overlong forms.
        { "C0 80",                  "\xc0\x80",                          times (2, replacement) },
        { "C1 BF",                  "\xc1\xbf",                          times (2, replacement) },
        { "E0 80 80",               "\xe0\x80\x80",                      times (3, replacement) },
        { "E0 9F BF",               "\xe0\x9f\xbf",                      times (3, replacement) },
        { "F0 80 80 80",            "\xf0\x80\x80\x80",                  times (4, replacement) },
        { "F0 8F BF BF",            "\xf0\x8f\xbf\xbf",                  times (4, replacement) },

        // Encoded surrogates, alone and as a pair.
        { "U+D800",                 "\xed\xa0\x80",                      times (3, replacement) },
        { "U+DFFF",                 "\xed\xbf\xbf",                      times (3, replacement) },
        { "U+D83C U+DFB9",          "\xed\xa0\xbc\xed\xbe\xb9",          times (6, replacement) },

        // Beyond U+10FFFF, and the old five- and six-byte forms.
        { "U+110000",               "\xf4\x90\x80\x80",                  times (4, replacement) },
        { "F5 80 80 80",            "\xf5\x80\x80\x80",                  times (4, replacement) },
        { "F7 BF BF BF",            "\xf7\xbf\xbf\xbf",                  times (4, replacement) },
        { "F8 88 80 80 80",         "\xf8\x88\x80\x80\x80",              times (5, replacement) },
        { "FC 84 80 80 80 80",      "\xfc\x84\x80\x80\x80\x80",          times (6, replacement) },
        { "FE, FF",                 "\xfe\xff",                          times (2, replacement) },

        // Continuation bytes with nothing to continue.
        { "80, BF",                 "\x80\xbf",                          times (2, replacement) },

        // Sequences cut short: by the string's end, by another character, by another lead byte.
        { "C3 at the end",          "a\xc3",                             "a" + replacement },
        { "E2 82 at the end",       "a\xe2\x82",                         "a" + times (2, replacement) },
        { "F0 9F 8E at the end",    "a\xf0\x9f\x8e",                     "a" + times (3, replacement) },
        { "E2 82 then a letter",    "\xe2\x82z",                         times (2, replacement) + "z" },
        { "E2 then U+00FC",         "\xe2\xc3\xbc",                      replacement + "\xc3\xbc" },
        { "F0 9F then U+20AC",      "\xf0\x9f\xe2\x82\xac",              times (2, replacement) + "\xe2\x82\xac" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto processor = makeProcessor();

        restoreState (*processor, "{\"instanceId\": \"" + c.bytes + "\", \"state\": \"" + c.bytes
                                      + "\", \"editorW\": 640, \"editorH\": 480}");

        EXPECT_EQ (hexOf (processor->getPerInstanceState().toStdString()), hexOf (c.restored));
        EXPECT_EQ (hexOf (processor->getInstanceId().toStdString()), hexOf (c.restored));
        EXPECT_EQ (hexOf (saveState (*processor)), hexOf (savedText (c.restored, c.restored, 640, 480)));
    }
}

// The data ends in the middle of a sequence, after the object: the restore reads no byte past
// the data's end (the allocation ends there too, so a sanitizer build sees any read beyond it).
TEST (SavedStateUtf8, ASequenceCutByTheEndOfTheDataIsReadNoFurther)
{
    for (const std::string tail : { "\xc3", "\xe2\x82", "\xf0\x9f\x8e", "\xed" })
    {
        SCOPED_TRACE (hexOf (tail));
        const auto text = R"({"instanceId": "id", "state": "s", "editorW": 1, "editorH": 2})" + tail;
        const auto data = std::make_unique<char[]> (text.size());
        std::copy (text.begin(), text.end(), data.get());

        const auto processor = makeProcessor();
        processor->setStateInformation (data.get(), (int) text.size());

        EXPECT_EQ (saveState (*processor), savedText ("id", "s", 1, 2));
    }
}
