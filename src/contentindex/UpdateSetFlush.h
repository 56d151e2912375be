// The postings flush of a term update set: each term's chain, from its newest posting through the
// set's posting base, handed to compressPostings as TermPosting lists.
#pragma once

#include <cstdint>

#include "contentindex/PostingsFlush.h"
#include "postings/TermUpdateSet.h"

// One term of the set with the id the merge gave it.
struct UpdateSetTerm {
    const TermUpdate *head;  // the term's newest posting (its entry in the set)
    TermId termId;
};

// An update-set posting as a flush or iterator posting: relative ids stay local to the index,
// update postings keep their absolute id. False for a type word that is neither added nor removed.
bool termUpdateToPosting(const TermUpdate &u, TermPosting *out);

// Flushes the terms (any order; ids distinct, each below the table's count) of set, which must not
// change during the call. terms is sorted by decreasing term id (terms already in that order are
// only read). Returns 0, kErrInvalid for a posting whose type word is neither added nor removed
// (nothing is written), or the error of compressPostings. With written (termCount entries), the
// term-id table is left unchanged and written[i] receives the new record of terms[i] for the
// caller to publish.
[[nodiscard]] int compressUpdateSetPostings(PayloadData *postings, TermUpdateSetRef set,
                                            bool currentFormat, UpdateSetTerm *terms,
                                            uint32_t termCount, PayloadOutOfSpaceCallback callback,
                                            void *context, uint64_t *written = nullptr);
