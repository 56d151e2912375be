// Query-term copying: query strings cut into the words the indexer stores, with the two search
// tokenizers of the process (current and legacy format). The tokenizers are not thread-safe, so
// every cut runs under one lock.
#include <cstdlib>
#include <cstring>

#include "base/KIMutex.h"
#include "common/unicode/UnicodeConv.h"
#include "contentindex/CIQueryNode.h"
#include "postings/CITokenizer.h"

namespace {

struct SearchTokenizers {
    KIMutex lock;
    CITokenizer *current GUARDED_BY(lock) = nullptr;
    CITokenizer *legacy GUARDED_BY(lock) = nullptr;
};
SearchTokenizers &gSearchTokenizers() {
    static SearchTokenizers t;  // kept for the life of the process
    return t;
}

struct Accumulator {
    char **words = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};

void copyQueryTokensCallback(const UniChar *chars, TSIndex length, void *context) {
    auto *acc = static_cast<Accumulator *>(context);
    uint8_t buffer[kQNMaxQueryWord + 1];
    size_t written = 0;
    if (length <= 0) return;
    if (utf8_encodestr(reinterpret_cast<const uint16_t *>(chars), size_t(length) * 2, buffer,
                       &written, sizeof buffer, '/', UTF_DECOMPOSED) != 0)
        return;  // too long for a term, or not convertible
    buffer[written] = 0;
    char *word = strdup(reinterpret_cast<const char *>(buffer));
    if (!word) return;
    if (acc->count == acc->capacity) {
        const uint32_t capacity = acc->capacity ? acc->capacity * 2 : 16;
        auto *grown = static_cast<char **>(realloc(acc->words, capacity * sizeof(char *)));
        if (!grown) {
            free(word);
            return;
        }
        acc->words = grown;
        acc->capacity = capacity;
    }
    acc->words[acc->count++] = word;
}

}  // namespace

char **ContentIndexCopyQueryTerms(TSStringRef query, uint32_t, bool legacy, const void *,
                                  uint32_t *count) {
    Accumulator acc;
    if (query) {
        SearchTokenizers &t = gSearchTokenizers();
        KIMutexLock hold(t.lock);
        CITokenizer *&tokenizer = legacy ? t.legacy : t.current;
        if (!tokenizer) tokenizer = CITokenizerCreate(legacy);
        if (tokenizer) CITokenizerGetQueryTokens(tokenizer, query, copyQueryTokensCallback, &acc);
    }
    if (count) *count = acc.count;
    if (acc.count == 0) {
        free(acc.words);
        return nullptr;
    }
    return acc.words;
}
