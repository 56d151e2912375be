// Fuzz entry point: arbitrary bytes into the query parser, the tree operations, the date
// functions, the wildcard matcher, search contexts and regular expressions. Built as a libFuzzer
// target with clang (-DKI_FUZZ=ON) and called by a bounded test in the normal build.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/icu/ICUUtils.h"
#include "query/QueryDates.h"
#include "query/QueryTree.h"
#include "query/WildcardMatch.h"

namespace {

void exercise_tree(const std::string &text) {
    query_node_t tree = db_make_query_node(text.c_str());
    if (!tree) return;
    query_node_t copy = db_clone_query_node(tree);
    db_query_tree_apply_block(
        tree,
        [](query_node_t n) -> intptr_t {
            if (n->qp) {
                (void)db_hash_qps(n->qp);
                (void)db_equal_qps(n->qp, n->qp);
            }
            return 0;
        },
        nullptr);
    apply_demorgans_law(tree);
    db_optimize_query_tree(&tree);
    db_free_query_node(tree);
    db_optimize_query_tree(&copy);
    db_free_query_node(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::string whole(reinterpret_cast<const char *>(data), size);
    std::string text(whole.c_str());  // up to the first NUL
    exercise_tree(text);

    char out[512];
    (void)expandFunctions(text.c_str(), out, sizeof out);

    // First byte: flags; the rest split at the first 0x02 into pattern and text.
    uint32_t flags = size ? data[0] & 0xF : 0;
    std::string rest = size ? text.substr(text.empty() ? 0 : 1) : std::string();
    size_t cut = rest.find('\x02');
    std::string pattern = rest.substr(0, cut);
    std::string subject = cut == std::string::npos ? rest : rest.substr(cut + 1);
    (void)matche(pattern.c_str(), subject.c_str(), flags);

    if (icu_search_context *raw = icu_search_context_create_raw(pattern.c_str())) {
        (void)icu_search_context_match(raw, subject.c_str());
        icu_ctx_release(raw);
    }
    if (pattern.size() <= 256) {
        static const char *const kLocales[] = {"en", "sv", "de", "ja"};
        const char *locale = kLocales[(flags >> 2) & 3];
        icu_search_context *ctx = icu_search_context_create(pattern.c_str(), locale, flags & 1,
                                                            flags & 2, flags & 4, flags & 8);
        (void)icu_search_context_match(ctx, subject.c_str());
        for (uint32_t i = 0; i < icu_search_context_item_get_item_count(ctx); ++i) {
            const void *s;
            uint32_t n;
            const char *src;
            (void)icu_search_context_item_get_info(ctx, i, &s, &n, &src);
        }
        icu_ctx_release(ctx);
        if (icu_regex *re = icu_regex_create(pattern.c_str(), -1, flags & 1 ? 2 : 0)) {
            (void)icu_regex_find(re, subject.c_str(), -1, 0);
            icu_ctx_release(re);
        }
    }
    return 0;
}
