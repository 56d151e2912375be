// Query creation on damaged query strings: mutations of valid strings of every kind go through
// creation, planning, compilation and the scope-term rewrite; each either makes a query or is
// refused, and nothing crashes or leaks (the suite also runs under ASan+UBSan).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "query/KIQuery.h"
#include "query/QueryScopes.h"

namespace {

// Damages each seed string at random, offers the result to query_create, and drives every query
// that comes out through planning, the three compilers and the rewrites. No single string has an
// expected outcome; the checks are that each planned pair has a primary and that both outcomes
// occur overall. The seeds span prefixed and plain queries, ranges, dates, scope terms and
// non-ASCII text, so the edits start from different parts of the grammar.
const char *const kSeeds[] = {
    "kQVItemFSName == \"report*\"cd || kQVItemTextContent == \"budget\"w",
    "#kQVItemContentType == \"base.jpeg\" && InRange(kQVItemFSSize, 1, 9)",
    "@kQVItemDisplayName == \"*a*\"",
    "_kQVItemFSContentTypeTree == \"base.image\" && !(kQVItemFSInvisible == 1)",
    "_kQVItemFSGroupId == 15 || _kQVItemFSGroupId == \"*\" || InRange(_kQVItemFSGroupId, 8, 8)",
    "_kQVQueryScope == \"*/a/b/*\" && kQVItemFSLabel != 0",
    "kQVItemContentModificationDate >= $time.today(-1d) && !InRange(kQVItemFSSize, 3, 4)",
    "((a == 1 && b != 2) || (c == 3 && d != 4)) && e == \"\u6771\u4eac\"w",
};

TEST(QueryCreateFuzz, DamagedStringsAreMadeOrRefused) {
    // The fixed seed gives the same strings on every run, so a failure can be reproduced.
    std::mt19937 rng(4242);
    // The two bytes of one UTF-8 character are separate entries here, so an edit can insert half a
    // character.
    const std::string alphabet = "*\\\"()!&|=<>$#@,. aZ09cdw\x01\xc3\xa9/";
    QueryScopeEnv env;  // no store: scope terms resolve to constants
    env.set_root("/a");
    TSMutableArrayRef fetch = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    TSArrayAppendValue(fetch, TSSTR("kQVItemTitle"));
    size_t made = 0, refused = 0;
    for (const char *seed : kSeeds) {
        const std::string base(seed);
        for (int round = 0; round < 300; ++round) {
            std::string s = base;
            const int edits = 1 + static_cast<int>(rng() % 4);
            // Erasing or truncating at 0 can empty the string, and the modulo below would then
            // divide by zero.
            for (int e = 0; e < edits && !s.empty(); ++e) {
                size_t at = rng() % s.size();
                switch (rng() % 4) {
                    case 0:
                        s[at] = alphabet[rng() % alphabet.size()];
                        break;
                    case 1:
                        // erase stops at the end of the string, so a count of 3 on the last byte
                        // removes one byte.
                        s.erase(at, 1 + rng() % 3);
                        break;
                    case 2:
                        s.insert(at, 1, alphabet[rng() % alphabet.size()]);
                        break;
                    default:
                        s.resize(at);  // truncated
                }
            }
            TSStringRef str = TSStringCreateWithBytes(
                nullptr, reinterpret_cast<const uint8_t *>(s.data()),
                static_cast<TSIndex>(s.size()), kTSStringEncodingUTF8, false);
            if (!str) continue;  // not UTF-8 any more
            KIQueryRef q =
                ki::query::query_create(str, nullptr, nullptr, nullptr, fetch, nullptr,
                                        0x800 | 0x2000, 2, nullptr, nullptr, nullptr, nullptr);
            TSRelease(str);
            if (!q) {
                ++refused;
                continue;
            }
            ++made;
            int64_t count = 0;
            // The last argument alternates by round so that both settings are planned. The pairs
            // are only borrowed from the query, which is released last.
            const ki_querynode_pair *pairs = ki::query::query_node_pairs(q, &count, round % 2);
            for (int64_t i = 0; i < count; ++i) {
                ASSERT_NE(pairs[i].primary, nullptr) << s;
                // Each compiler returns a tree of its own, which is freed at once.
                for (auto compile : {compileToSDBQuery, compileToIndexQuery, compileToFSQuery})
                    db_free_query_node(compile(pairs[i].primary, nullptr));
            }
            // The rewrites below edit the tree in place and take its address, so they get a copy,
            // and whatever root they leave is the one freed.
            query_node_t run = ki::query::query_copy_working_tree(q);
            query_resolve_scope_terms(env, &run, "_kQVQueryScope");
            (void)rewriteForFSPostCheckInPlace(&run);
            db_free_query_node(run);
            TSDictionaryRef timing = ki_query_copyTimingInfo(q);
            if (timing) TSRelease(timing);
            ki::query::query_release(q);
        }
    }
    TSRelease(fetch);
    // Without these two counts the test would also pass if every string were refused, or none.
    EXPECT_GT(made, 0u);
    EXPECT_GT(refused, 0u);
}

}  // namespace
