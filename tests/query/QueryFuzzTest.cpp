// Bounded run of the fuzz entry point: seeds of every input kind, mutated deterministically.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Feeds the libFuzzer entry point from an ordinary test, so the same parsing and matching code
// runs without a fuzzing engine. Each seed goes in unchanged first, then in 250 variants that
// carry one to six random edits, and at the end come 500 buffers of arbitrary bytes. A crash or
// sanitizer report is the real failure signal; return values are checked for the seeds alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// Literals are split after an escape such as \x02 when an a or e follows, because that letter
// would be read as another hex digit. Seeds are copied as C strings, so none may contain a NUL.
const char *const kSeeds[] = {
    "a == \"x\"cdw && (b < 2 || !(c >= 3)) && InRange(d, 1, 2)",
    "* == \"foo*\"cd || kQVItemDisplayName == \"*bar\"wc",
    "time.today(-1d)",
    "time.iso(\"2010-06-01T12:30:00-02:00\")",
    "time.absolute(12345.5)",
    "\x07"
    "HTML*\x02"
    "HTMLParser",
    "\x03r\xc3\xa9sum\xc3\xa9\x02resume",
    "\x0f*a*a*a*a*a*a*a*b\x02"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "\x01stra\xc3\x9f"
    "e\x02STRASSE",
    "\x0c(a|b)*c\x02"
    "ababababababababc",
    "a == \"x\"n(1, 0x10, 010)w",
    "((((((((((a==1))))))))))",
    // Lone and cut UTF-8 sequences.
    "kQVItemTitle == \"\x80\"",
    "kQVItemTitle == \"*\xA9\"cd",
    "\x80",
    "kQVItemTitle\xBF == \"a\xC3\"w && b == \"\xE3\x80\"",
};

TEST(QueryFuzz, BoundedMutations) {
    // The fixed seed makes every run repeat the same inputs, so a failure can be reproduced.
    std::mt19937 rng(12345);
    const std::string alphabet =
        "*\\\"'()!&|=<>$,. aAbBzZ09nrcdwt\x01\x02\xc3\xa9\xcc\x81\xe3\x80\x80";
    size_t runs = 0;
    for (const char *seed : kSeeds) {
        std::string base(seed);
        ASSERT_EQ(
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(base.data()), base.size()), 0);
        for (int i = 0; i < 250; ++i) {
            std::string s = base;
            int edits = 1 + static_cast<int>(rng() % 6);
            for (int e = 0; e < edits; ++e) {
                // May equal the length: valid for an insert, but not for the erase and overwrite
                // cases, hence their checks.
                size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
                switch (rng() % 4) {
                    case 0:
                        s.insert(at, 1, alphabet[rng() % alphabet.size()]);
                        break;
                    case 1:
                        if (at < s.size()) s.erase(at, 1);
                        break;
                    case 2:
                        if (at < s.size()) s[at] = static_cast<char>(rng() & 0xFF);
                        break;
                    default:
                        // Repeats a prefix and can double the text, so several in a row need the
                        // cap below.
                        s.insert(at, s.substr(0, rng() % (s.size() + 1)));
                        break;
                }
            }
            if (s.size() > 4096) s.resize(4096);
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(s.data()), s.size());
            ++runs;
        }
    }
    // Arbitrary bytes.
    for (int i = 0; i < 500; ++i) {
        std::vector<uint8_t> bytes(rng() % 200);
        for (auto &b : bytes) b = static_cast<uint8_t>(rng());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++runs;
    }
    EXPECT_GT(runs, 0u);
}

}  // namespace
