// Query patterns resolved in an in-memory update set: the term trie is walked along what each
// pattern fixes (exact bytes, a trailing star, the range walk, the search items of a localized
// pattern with diacritic skipping and the completion of term forms), every candidate term is then
// checked once against every pattern, and each match is handed to the pattern's leaf (its pending
// update hits, or its update-set position records) or to a callback. The set's read lock is held
// for the whole resolution and released through the clean-up stack, so a caught fault releases it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "contentindex/ContentIndexTermLookup.h"
#include "postings/PostingBase.h"
#include "postings/TermUpdateSet.h"

// Told of every posting list a pattern matches (the term's newest posting, in base).
struct CIResolveCallback {
    void (*invoke)(void *context, uint32_t pattern, const TermUpdate *head,
                   const PostingBase *base);
    void *context;
};

// sinks: one leaf record per pattern (a PayloadIterator, or a PayloadIterator__Positions for a
// pattern that needs positions), NULL entries skipped; or NULL with a callback. pending: 0 for the
// live set, 1 for the set being flushed (the update-set slot of a positions leaf). docId (absolute,
// 0: every document) asks for the postings of that one document; true when it was given and the
// set's last content document is another one (nothing is reported then), else false.
bool termUpdateSetResolveQueryInfo(TermUpdateSetRef set, uint32_t count, QueryNode *patterns,
                                   void **sinks, int pending, uint64_t docId,
                                   const CIResolveCallback *callback);

// The per-term tests: the term's shape must fit field (word mode, whole value and prefix forms),
// then the search context decides over the term or the text after its field.
bool localizedFieldTermMatch(const icu_search_context *context, uint32_t field, const uint8_t *term,
                             uint32_t length, bool wordMode, bool wholeValue, bool prefix);
// Unsigned byte-by-byte comparison of two NUL-ended strings: -1, 0 or 1.
int termNumberCompare(const char *a, const char *b);
