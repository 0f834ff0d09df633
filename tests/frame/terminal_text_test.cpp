/*
 * Runs a table of byte strings through shown_safely and compares each result with the expected
 * text, from plain ASCII and control bytes to well-formed, overlong, surrogate, out-of-range and
 * truncated UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "frame/terminal_text.h"

// What a terminal could act on is written out as octal escapes; every
// printable character, ASCII or not, stays as it is.
TEST(ShownSafely, EscapesControlsAndBrokenUtf8AndKeepsTheRest) {
    // Both columns are std::string so that a case can hold a NUL, which needs the explicit length:
    // a, NUL, b, tab, c, CR, d and DEL are eight bytes. In a broken sequence every byte is escaped
    // by itself: e6 97 before a z becomes \346\227, and the z stays.
    struct Case {
        const char* name;
        std::string text, shown;
    } cases[] = {
        {"printable ASCII, quotes and a backslash", "a b'c\"d\\e~", "a b'c\"d\\e~"},
        {"empty", "", ""},
        {"a newline forging a line", "1\nerror: forged", "1\\012error: forged"},
        {"CSI and OSC sequences", "\x1b[31m\x1b]0;t\x07", "\\033[31m\\033]0;t\\007"},
        {"NUL, tab, CR and DEL", std::string("a\0b\tc\rd\x7f", 8), "a\\000b\\011c\\015d\\177"},
        {"two-, three- and four-byte characters", "h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82",
         "h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82"},
        {"the first and last characters past the C1 range and U+10FFFF",
         "\xc2\xa0\xdf\xbf\xe0\xa0\x80\xf4\x8f\xbf\xbf",
         "\xc2\xa0\xdf\xbf\xe0\xa0\x80\xf4\x8f\xbf\xbf"},
        {"C1 controls (CSI, NEL)",
         "a\xc2\x9b"
         "31m\xc2\x85",
         "a\\302\\23331m\\302\\205"},
        {"a lone continuation byte and 0xff", "a\x80z\xff", "a\\200z\\377"},
        {"overlong forms", "\xc0\xaf\xc1\xbf\xe0\x9f\xbf\xf0\x8f\xbf\xbf",
         "\\300\\257\\301\\277\\340\\237\\277\\360\\217\\277\\277"},
        {"a surrogate", "\xed\xa0\x80", "\\355\\240\\200"},
        {"past U+10FFFF", "\xf4\x90\x80\x80\xf5\x80", "\\364\\220\\200\\200\\365\\200"},
        {"a sequence cut short, then ASCII", "\xe6\x97z\xf0\x9f\x99", "\\346\\227z\\360\\237\\231"},
        {"a sequence cut short at the end", "ok\xc3", "ok\\303"},
    };
    for (const Case& c : cases) {
        // Puts the row's name into a failure message, since the strings alone hardly tell which
        // case broke.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown_safely(c.text), c.shown);
    }
}
