// The host's UTF-8 repair over bad bytes before, inside and after runs of ASCII of every length
// around the eight-byte steps, and sequences cut at the end.
#include <gtest/gtest.h>

#include <string>

#include "../../tools/kestrum/Output.h"

namespace {

struct Repair {
    const char *what;
    std::string in, out;
};

TEST(HostOutput, InvalidSequencesBecomeReplacementsWhereverTheyFall) {
    const std::string r = "\xEF\xBF\xBD";
    const Repair cases[] = {
        {"empty", "", ""},
        {"ascii", "plain text of some length", "plain text of some length"},
        {"two-byte letters", "caf\xC3\xA9 na\xC3\xAFve", "caf\xC3\xA9 na\xC3\xAFve"},
        {"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"stray continuation", "abc\x80", "abc" + r},
        {"overlong", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"cut at the end", "abcdefgh\xE2\x82", "abcdefgh" + r + r},
        {"bad byte after eight", "abcdefgh\xFF", "abcdefgh" + r},
        {"bad byte inside a word", "abcd\xFF" "efghijklmnop", "abcd" + r + "efghijklmnop"},
        {"after a letter past a word", "abcdefghi\xC3\xA9jklmnopq\xFE",
         "abcdefghi\xC3\xA9jklmnopq" + r},
    };
    for (const Repair &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kestrum::valid_utf8(std::string_view(c.in)), c.out);
        EXPECT_EQ(kestrum::valid_utf8(std::string(c.in)), c.out);
        EXPECT_EQ(kestrum::is_valid_utf8(c.in), c.in == c.out);
    }
    // Every position of one bad byte in runs of 1 to 24 ASCII bytes.
    for (size_t n = 1; n <= 24; ++n)
        for (size_t at = 0; at < n; ++at) {
            std::string in(n, 'x');
            in[at] = '\x80';
            std::string out = in.substr(0, at) + r + in.substr(at + 1);
            EXPECT_EQ(kestrum::valid_utf8(std::string(in)), out) << n << " " << at;
            EXPECT_FALSE(kestrum::is_valid_utf8(in)) << n << " " << at;
        }
}

}  // namespace
