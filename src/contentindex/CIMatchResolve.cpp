// Resolving query patterns in an update set. Candidates are gathered by walking the trie (term
// entries, whole lists, whole subtrees) into one found set, then each found term is checked once
// against every pattern. Everything the resolution allocates lives in one heap state released
// through the thread's clean-up stack, as is the set's read lock: a fault or failed check caught
// by the caller's guarded region leaks nothing and leaves the set unlocked.
#include "contentindex/CIMatch.h"

#include <cstring>
#include <unordered_set>
#include <vector>

#include "base/KILog.h"
#include "common/icu/ICUUtils.h"
#include "contentindex/CIQueryNode.h"
#include "contentindex/ContentIndexLookupInternal.h"
#include "contentindex/UpdateSetFlush.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "postings/FileTree_UpdateSet.h"
#include "postings/PayloadIterator.h"
#include "postings/disk_utils.h"

namespace {

using Link = uint64_t;
using ci_lookup::kMarkRanges;
using ci_lookup::MarkRange;

inline uint64_t kind_of(Link l) { return l & kTermTrieKindMask; }
template <class T>
inline T *ptr_of(Link l) {
    return reinterpret_cast<T *>(l & ~kTermTrieKindMask);
}
inline bool is_level(Link l) {
    return kind_of(l) == TermTrieKindFat || kind_of(l) == TermTrieKindCompact;
}

const uint8_t *B(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

uint32_t utf8_length(uint8_t lead) {
    return lead < 0x80         ? 1
           : (lead >> 5) == 6  ? 2
           : (lead >> 4) == 14 ? 3
           : (lead >> 3) == 30 ? 4
                               : 0;
}

// The child of raw byte b (0 when none; lists and empty links have no children).
Link child_of(Link node, uint8_t b) {
    const uint8_t m = tcm[b];
    if (kind_of(node) == TermTrieKindFat) return ptr_of<TermTrieFatLevel>(node)->follows[m];
    if (kind_of(node) == TermTrieKindCompact)
        return TermTrieCompactChild(ptr_of<TermTrieCompactLevel>(node), m);
    return 0;
}

TermTrieEntry *own_entry(Link node) {
    if (kind_of(node) == TermTrieKindFat)
        return reinterpret_cast<TermTrieEntry *>(ptr_of<TermTrieFatLevel>(node)->payload);
    if (kind_of(node) == TermTrieKindCompact)
        return reinterpret_cast<TermTrieEntry *>(ptr_of<TermTrieCompactLevel>(node)->payload);
    return nullptr;
}

// Every child of a level with its mapped byte, in mapped order.
template <class F>
void for_children(Link node, F &&f) {
    if (kind_of(node) == TermTrieKindFat) {
        TermTrieFatLevel *l = ptr_of<TermTrieFatLevel>(node);
        for (int m = 0; m < 256; ++m)
            if (l->follows[m]) f(l->follows[m], uint8_t(m));
    } else if (kind_of(node) == TermTrieKindCompact) {
        TermTrieCompactLevel *l = ptr_of<TermTrieCompactLevel>(node);
        unsigned k = 0;
        for (int m = 0; m < 256 && k < l->count; ++m)
            if ((l->bitmap[m >> 5] >> (m & 31)) & 1) f(l->children[k++], uint8_t(m));
    }
}

// The resolution's heap state; candidates of one pattern in A and B.
struct Resolve {
    TermUpdateSetRef set = nullptr;
    uint32_t count = 0;
    QueryNode *patterns = nullptr;
    void **sinks = nullptr;
    int pending = 0;
    uint64_t docId = 0;
    const CIResolveCallback *callback = nullptr;
    PostingBase *base = nullptr;
    PositionInfo *positions = nullptr;
    std::unordered_set<TermTrieEntry *> found;
    std::vector<TermPosting> postings;
    uint8_t term[CI_UTF8CHARS_BUFFER_SIZE + 1] = {};
};
using Level = std::vector<Link>;

void add_entry(Resolve *r, TermTrieEntry *e) {
    if (e) r->found.insert(e);
}

// Every term entry at or below node (a level or a list).
void add_subtree(Resolve *r, Link node) {
    const TermTrieEntryCallback cb = [](void *c, TermTrieEntry *e) {
        add_entry(static_cast<Resolve *>(c), e);
    };
    switch (kind_of(node)) {
        case TermTrieKindFat:
            _TermTrieWalkFat(ptr_of<TermTrieFatLevel>(node), 0, false, cb, r);
            break;
        case TermTrieKindCompact:
            _TermTrieWalkCompact(ptr_of<TermTrieCompactLevel>(node), 0, false, cb, r);
            break;
        case TermTrieKindList:
            _TermTrieWalkList(ptr_of<TermTrieEntry>(node), 0, false, cb, r);
            break;
        default:
            break;
    }
}

// Every term entry below the children of a level whose raw byte passes keep: a test that takes
// terms going on past the text the walk spelled takes them wherever the trie keeps them.
template <class Keep>
void add_continuations(Resolve *r, Link node, Keep &&keep) {
    for_children(node, [&](Link child, uint8_t mapped) {
        if (keep(tcmr[mapped])) add_subtree(r, child);
    });
}

// Walks n raw bytes from node: the level reached, or 0 for a missing child or a list reached on
// the way (the whole list is a candidate then).
Link walk(Resolve *r, Link node, const uint8_t *s, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const Link c = child_of(node, s[i]);
        if (!c) return 0;
        if (kind_of(c) == TermTrieKindList) {
            add_subtree(r, c);
            return 0;
        }
        node = c;
    }
    return node;
}

void sub_string(Resolve *r, Link p, const uint8_t *s, uint32_t n, Level *next) {
    if (const Link q = walk(r, p, s, n)) next->push_back(q);
}

// Appends the nodes one two-byte combining mark below p; a mark whose lead byte ends in an entry
// list adds that whole list to the result.
void two_byte_marks(Resolve *r, Link p, Level *found) {
    for (const MarkRange &m : kMarkRanges) {
        const Link lead = child_of(p, m.lead);
        if (!lead) continue;
        if (!is_level(lead)) {
            add_subtree(r, lead);
            continue;
        }
        for (uint32_t b = m.lo; b <= m.hi; ++b) {
            const uint8_t mark[2] = {m.lead, uint8_t(b)};
            sub_string(r, p, mark, 2, found);
        }
    }
}

// Walks s one character at a time, each character optionally followed by one combining mark.
void _term_trie_resolve_sub_string_ignore_diacritics(Resolve *r, Link p, const uint8_t *s,
                                                     uint32_t n, Level *next) {
    if (n == 0) {
        next->push_back(p);
        return;
    }
    uint32_t k = utf8_length(s[0]);
    if (k == 0 || k > n) k = 1;
    Level one;
    sub_string(r, p, s, k, &one);
    for (const Link q : one) {
        _term_trie_resolve_sub_string_ignore_diacritics(r, q, s + k, n - k, next);
        if (k == n) continue;
        Level marked;
        two_byte_marks(r, q, &marked);
        for (const Link t : marked)
            _term_trie_resolve_sub_string_ignore_diacritics(r, t, s + k, n - k, next);
    }
}

// Extends list in place by every node one combining mark further, so that those are extended too.
void extend_by_marks(Resolve *r, Level *list) {
    static const uint8_t kMarks3[][3] = {{0xE3, 0x82, 0x99}, {0xE3, 0x82, 0x9A},
                                         {0xE3, 0x82, 0x9B}, {0xE3, 0x82, 0x9C},
                                         {0xEF, 0xBE, 0x9E}, {0xEF, 0xBE, 0x9F}};
    for (size_t i = 0; i < list->size(); ++i) {
        const Link p = (*list)[i];
        Level found;
        two_byte_marks(r, p, &found);
        for (const auto &mark : kMarks3) sub_string(r, p, mark, 3, &found);
        list->insert(list->end(), found.begin(), found.end());
    }
}

// The range walk: children whose path can still lie between the bounds (compared over the shorter
// length) give their own entry and are walked on; the per-term check decides exactly.
void _TermTrieMatchRangeChars(Resolve *r, Link node, const uint8_t *lo, uint32_t loN,
                              const uint8_t *hi, uint32_t hiN, std::vector<uint8_t> *path) {
    for_children(node, [&](Link child, uint8_t mapped) {
        path->push_back(tcmr[mapped]);
        const std::vector<uint8_t> &p = *path;
        bool skip = false;
        for (size_t k = 0; k < p.size() && k < loN; ++k)
            if (p[k] != lo[k]) {
                skip = p[k] < lo[k];
                break;
            }
        if (!skip) {
            bool differs = false;
            for (size_t k = 0; k < p.size() && k < hiN; ++k)
                if (p[k] != hi[k]) {
                    skip = p[k] > hi[k];
                    differs = true;
                    break;
                }
            if (!differs && p.size() > hiN) skip = true;
        }
        if (!skip) {
            if (kind_of(child) == TermTrieKindList) {
                add_subtree(r, child);
            } else {
                add_entry(r, own_entry(child));
                _TermTrieMatchRangeChars(r, child, lo, loN, hi, hiN, path);
            }
        }
        path->pop_back();
    });
}

void TermTrieMatchRangeChars(Resolve *r, Link node, const uint8_t *lo, uint32_t loN,
                             const uint8_t *hi, uint32_t hiN) {
    std::vector<uint8_t> path;
    _TermTrieMatchRangeChars(r, node, lo, loN, hi, hiN, &path);
}

// Tag and field varint of a number or date bound: their length, 0 when not such a bound.
uint32_t bound_prefix(const uint8_t *s, uint32_t n, uint32_t *field) {
    if (n < 2 || (s[0] != 2 && s[0] != 3)) return 0;
    size_t at = 1;
    if (!ci::readVInt32(s, &at, n, field)) return 0;
    return uint32_t(at);
}

// The characters the glob test can match the pattern character at t by, when it knows no others
// than the character and the forms of other_char_forms (the other ASCII case of a letter when the
// pattern ignores case, full-width forms): written to forms, with how many pattern bytes the
// character takes; 0 when others may stand in for it (a wildcard or escape, a letter that
// equivalents or ligatures stand in for, any letter when marks are ignored, since a precomposed
// letter stands in for it, any other non-ASCII character).
uint32_t literal_forms(const uint8_t *t, uint32_t n, uint32_t flags, ci_lookup::CharForm *forms,
                       uint32_t *count) {
    const uint32_t used = utf8_length(t[0]);
    if (used == 0 || used > n) return 0;
    const uint32_t k = ci_lookup::other_char_forms(t, used, flags & kQNCaseInsensitive, forms + 1);
    if (used > 1 && k == 0) return 0;
    const auto others_may_stand_in = [flags](uint8_t a) {
        const bool letter = (a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z');
        return a == 0 || a >= 0x80 || a == '*' || a == '\\' || std::strchr("\"'`AIOaiosf", a) ||
               (letter && (flags & kQNDiacriticInsensitive));
    };
    // Another character counts as every ASCII character it stands for.
    if (used == 1 && others_may_stand_in(t[0])) return 0;
    for (uint32_t i = 1; used > 1 && i <= k; ++i)
        if (forms[i].len == 1 && others_may_stand_in(forms[i].bytes[0])) return 0;
    forms[0] = {};
    std::memcpy(forms[0].bytes, t, used);
    forms[0].len = uint8_t(used);
    *count = 1 + k;
    return used;
}

// Walks the pattern's characters that only match the forms literal_forms knows; at the first
// other character every term below is a candidate, which the glob test then decides. Ignoring
// marks, one may follow any character, so only one character is walked. The whole text walked
// gives its own entry and its field-suffix forms.
void gather_glob(Resolve *r, Link node, const uint8_t *t, uint32_t n, uint32_t flags,
                 uint32_t depth) {
    ci_lookup::CharForm forms[1 + ci_lookup::kMaxCharForms];
    uint32_t count = 0;
    const uint32_t used = n ? literal_forms(t, n, flags, forms, &count) : 0;
    if ((n && !used) || (depth && (flags & kQNDiacriticInsensitive))) {
        add_subtree(r, node);
        return;
    }
    if (n == 0) {
        add_entry(r, own_entry(node));
        // The glob test ends a term's text at 0x01, where its field suffix starts.
        add_continuations(r, node, [](uint8_t next) { return next == 0x01; });
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (const Link next = walk(r, node, forms[i].bytes, forms[i].len))
            gather_glob(r, next, t + used, n - used, flags, depth + 1);
}

// Gathers the candidates of a pattern without a search context.
void gather_plain(Resolve *r, const uint8_t *t, uint32_t n, uint32_t flags) {
    const Link root =
        Link(reinterpret_cast<uintptr_t>(_TermUpdateSetGetTrieRoot(r->set))) | TermTrieKindFat;
    gather_glob(r, root, t, n, flags, 0);
}

void gather_range(Resolve *r, const QueryNode &q) {
    const uint8_t *lo = B(q.term), *hi = B(q.upperTerm);
    const uint32_t loN = uint32_t(strlen(q.term)), hiN = uint32_t(strlen(q.upperTerm));
    if (loN == hiN && memcmp(lo, hi, loN) == 0) return gather_plain(r, lo, loN, 0);
    uint32_t f1 = 0, f2 = 0;
    const uint32_t a = bound_prefix(lo, loN, &f1), b = bound_prefix(hi, hiN, &f2);
    if (!a || a != b || lo[0] != hi[0] || f1 != f2 || f1 == 0 || memcmp(lo, hi, a) != 0) return;
    const Link root =
        Link(reinterpret_cast<uintptr_t>(_TermUpdateSetGetTrieRoot(r->set))) | TermTrieKindFat;
    const Link node = walk(r, root, lo, a);
    if (node) TermTrieMatchRangeChars(r, node, lo + a, loN - a, hi + a, hiN - a);
}

// The search-item walk of a pattern with a search context, then the completion of term forms.
void gather_items(Resolve *r, const QueryNode &q) {
    const Link root =
        Link(reinterpret_cast<uintptr_t>(_TermUpdateSetGetTrieRoot(r->set))) | TermTrieKindFat;
    Level a;
    if (q.propertyId < 7) {
        a.push_back(root);
    } else if (q.term && B(q.term)[0] == 1) {
        const uint8_t *s = B(q.term);
        const uint32_t avail = uint32_t(strlen(q.term));
        size_t n = 1;
        uint32_t field = 0;
        if (avail > 1 && ci::readVInt32(s, &n, avail, &field) && field == 2 && n < avail) {
            uint32_t ignored = 0;
            if (!ci::readVInt32(s, &n, avail, &ignored)) return;
        }
        if (n <= avail) sub_string(r, root, s, uint32_t(n), &a);
    }
    const uint32_t items = icu_search_context_item_get_item_count(q.icu);
    int lastKind = -1;
    for (uint32_t i = 0; i < items && !a.empty(); ++i) {
        const void *str = nullptr;
        uint32_t count = 0;
        const char *source = nullptr;
        const int kind = icu_search_context_item_get_info(q.icu, i, &str, &count, &source);
        KI_CHECK(__FILE__, kind != 0, "kSearchItemTypeInvalid!=item_type");
        KI_CHECK(__FILE__, kind >= 1 && kind <= 6, "0");
        lastKind = kind;
        Level b;
        switch (kind) {
            case 1:
                for (const Link p : a) add_subtree(r, p);
                break;
            case 2:
                extend_by_marks(r, &a);
                b = std::move(a);
                break;
            case 3: {
                const auto *s = static_cast<const uint8_t *>(str);
                const uint32_t n = uint32_t(strlen(static_cast<const char *>(str)));
                for (const Link p : a) sub_string(r, p, s, n, &b);
                break;
            }
            case 4:
            case 5: {
                auto *const *alts = static_cast<uint8_t *const *>(str);
                for (const Link p : a)
                    for (uint32_t k = 0; k < count; ++k) {
                        const uint8_t *s = alts[k] + 1;
                        const uint32_t n = alts[k][0];
                        const bool several = n > utf8_length(s[0]);
                        if (kind == 4 && (q.flags & kQNDiacriticInsensitive) && several)
                            _term_trie_resolve_sub_string_ignore_diacritics(r, p, s, n, &b);
                        else
                            sub_string(r, p, s, n, &b);
                    }
                break;
            }
            default:
                break;
        }
        a = std::move(b);
    }
    if (a.empty() || lastKind == 1) return;
    const bool prefix = q.flags & kQNAltSuffix;
    const uint32_t p = q.propertyId;
    const bool positions = q.flags & (kQNPositions | kQNPositions2);
    const char *s1 = nullptr, *s2 = nullptr;
    bool finals = true;  // the own entries of the final candidates are taken
    if (prefix) {
        finals = false;
        if (p == 0) s1 = "\x01";
        if (p == 1) s1 = "\x01\x04", s2 = "\x01\x04\x03";
        if (p == 5) s1 = "\x01\x05", s2 = "\x01\x05\x03";
    } else if (p == 0 && !positions) {
        s1 = "\x01\x02";
    } else if (p == 1) {
        s1 = "\x01\x01", s2 = "\x01\x01\x03";
    } else if (p >= 7) {
        s1 = "\x01\x03";
    }
    Level reached;
    for (const Link node : a)
        for (const char *s : {s1, s2})
            if (s) sub_string(r, node, B(s), uint32_t(strlen(s)), &reached);
    if (finals)
        for (const Link node : a) add_entry(r, own_entry(node));
    for (const Link node : reached) add_entry(r, own_entry(node));
    // A word-based context also takes terms that go on past a word end ("foo" takes "foo.bar"):
    // an entry list reached on the way has them checked, and the terms below a final level are
    // candidates too, each checked by the context. Bytes below 0x20 start the field suffixes.
    if (!finals || !q.icu->word) return;
    for (const Link node : a) add_continuations(r, node, [](uint8_t next) { return next >= 0x20; });
}

bool field_passes(const QueryNode &q, const uint8_t *term, uint32_t len) {
    return q.propertyId == kQNAnyProperty || termFieldPasses(q, termPropertyID(term, len));
}

bool regex_matches(const QueryNode &q, const uint8_t *term, uint32_t len) {
    const uint8_t *text = term;
    size_t n = len;
    uint32_t field = 0;
    if (len > 1 && term[0] == 1) {
        size_t at = term[1] == 2 ? 2 : 1;
        if (!ci::readVInt32(term, &at, len, &field)) return false;
        text = term + at;
        n = len - at;
    } else {
        field = termPropertyID(term, len);
    }
    if (field != q.propertyId) return false;
    while (n && (text[n - 1] == 0x01 || text[n - 1] == 0x03)) --n;
    if (n == 0 || text[n - 1] <= 5) return false;
    return icu_regex_find(q.regex, reinterpret_cast<const char *>(text), int32_t(n), 0);
}

// Whether the (unmapped, NUL-ended) term matches pattern q; field checks included.
bool pattern_matches(const QueryNode &q, const uint8_t *term, uint32_t len) {
    if (q.flags & kQNRange) {
        if (!q.term || !q.upperTerm) return false;
        if (term[0] != B(q.term)[0] || (term[0] != 2 && term[0] != 3)) return false;
        const char *t = reinterpret_cast<const char *>(term);
        const int c = termNumberCompare(t, q.term);
        if (!(c > 0 || (c == 0 && (q.flags & kQNLowerInclusive)))) return false;
        const int d = termNumberCompare(t, q.upperTerm);
        if (!(d < 0 || (d == 0 && (q.flags & kQNUpperInclusive)))) return false;
        return field_passes(q, term, len);
    }
    if (q.icu && !q.regex)
        return localizedFieldTermMatch(q.icu, q.propertyId, term, len,
                                       !(q.flags & (kQNPositions2 | kQNSingleTerm | kQNPositions)),
                                       q.flags & kQNFullValue, q.flags & kQNAltSuffix);
    if (q.regex) return regex_matches(q, term, len);
    if (!q.term) return false;
    return termMatch(term, len, B(q.term), q.termLength, q.flags) && field_passes(q, term, len);
}

// The postings of a term for its sink: every one, or only the newest when it is the document
// asked about; false when a document was asked for and the newest posting is another's.
bool collect_postings(Resolve *r, const TermUpdate *head) {
    r->postings.clear();
    if (r->docId) {
        const uint64_t d = termUpdateIsUpdate(*head)
                               ? head->upd.docId
                               : TermUpdateSetNonUpdateDocIDBase(r->set) + head->rel.docId;
        if (d != r->docId) return false;
        TermPosting p;
        if (termUpdateToPosting(*head, &p)) r->postings.push_back(p);
        return true;
    }
    PostingBaseForEach(r->base, *head, [&](const TermUpdate &u) {
        TermPosting p;
        if (termUpdateToPosting(u, &p)) r->postings.push_back(p);
    });
    return true;
}

void report(Resolve *r, uint32_t i, const TermUpdate *head, bool flagged) {
    if (r->callback) {
        r->callback->invoke(r->callback->context, i, head, r->base);
        return;
    }
    void *sink = r->sinks ? r->sinks[i] : nullptr;
    if (!sink) return;
    // The positions variant of a leaf has no consume step.
    const bool positionsLeaf = static_cast<ItemIterator *>(sink)->consume == nullptr;
    if (positionsLeaf) {
        // A term without positions in the set cannot stand in a phrase.
        const uint32_t index = termUpdateIsUpdate(*head) ? 0 : head->rel.termId;
        if (index == 0 || index >= r->positions->next_term_id) return;
        if (!collect_postings(r, head)) return;
        std::vector<TermPosting> plain;
        for (const TermPosting &p : r->postings)
            if (p.type == postingTypeNormal) plain.push_back(p);
        const PositionNode *n = PositionInfoNode(r->positions, index);
        const UpdateSetPositionNode node{n->offset, n->position, n->next, n->docId, n->immedFreq};
        (void)PayloadIterator__Positions_UpdateSet(static_cast<PayloadIterator__Positions *>(sink),
                                                   plain.data(), plain.size(), node, true,
                                                   r->pending);
        return;
    }
    if (!collect_postings(r, head)) return;
    PayloadIterate_UpdateSet(static_cast<PayloadIterator *>(sink), r->postings.data(),
                             r->postings.size(), flagged);
}

// Checks one term against every pattern and reports each match.
void resolveQueryInfoCallback(uint32_t termLen, const uint8_t *mapped, const TermUpdate *head,
                              Resolve *r) {
    // A term the trie could not have taken cannot match anything: it is passed over.
    if (termLen == 0 || termLen > CI_UTF8CHARS_BUFFER_SIZE) {
        kiLogError(LOG_CI, "term of %u bytes in an update set passed over", termLen);
        return;
    }
    for (uint32_t k = 0; k < termLen; ++k) r->term[k] = tcmr[mapped[k]];
    r->term[termLen] = 0;
    const bool flagged = r->term[termLen - 1] == 0x03;
    for (uint32_t i = 0; i < r->count; ++i) {
        const QueryNode &q = r->patterns[i];
        if (qn_is_path(q)) continue;
        if (pattern_matches(q, r->term, termLen)) report(r, i, head, flagged);
    }
}

void report_paths(Resolve *r) {
    struct PathSink {
        Resolve *r;
        void *sink;
    };
    for (uint32_t i = 0; i < r->count; ++i) {
        const QueryNode &q = r->patterns[i];
        void *sink = r->sinks[i];
        if (!qn_is_path(q) || !sink || static_cast<ItemIterator *>(sink)->consume == nullptr)
            continue;
        PathSink ps{r, sink};
        applyToChildren(
            TermUpdateSetDirectoryTreeRoot(r->set), int(q.propertyId),
            reinterpret_cast<const uint64_t *>(q.term), (q.flags & kQNPathRecursive) != 0,
            [](TermUpdate *posting, void *c) {
                auto *p = static_cast<PathSink *>(c);
                if (!posting || !collect_postings(p->r, posting)) return;
                PayloadIterate_UpdateSet(static_cast<PayloadIterator *>(p->sink),
                                         p->r->postings.data(), p->r->postings.size(), false);
            },
            &ps);
    }
}

}  // namespace

int termNumberCompare(const char *a, const char *b) {
    const int c = strcmp(a, b);  // strcmp compares as unsigned char
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool localizedFieldTermMatch(const icu_search_context *context, uint32_t field, const uint8_t *term,
                             uint32_t length, bool wordMode, bool wholeValue, bool prefix) {
    const uint8_t *text = termFieldMatch(field, term, length, wordMode, wholeValue, prefix);
    return text && icu_search_context_match(context, reinterpret_cast<const char *>(text));
}

bool termUpdateSetResolveQueryInfo(TermUpdateSetRef set, uint32_t count, QueryNode *patterns,
                                   void **sinks, int pending, uint64_t docId,
                                   const CIResolveCallback *callback) {
    if (!set || count == 0) return false;
    if (makeThreadId() != 0) {
        kiLogError(LOG_CI, "no thread slot to resolve an update set");
        return false;
    }
    _TermUpdateSetLock(set, false);
    if (docId && TermUpdateSetGetLastContentDocID(set) != docId) {
        _TermUpdateSetUnlock(set);
        return true;
    }
    const int32_t slot = CICleanUpThreadLoc();
    const uint32_t top = CICleanUpTop(slot);
    CICleanUpPush(
        slot, [](void *s) { _TermUpdateSetUnlock(static_cast<TermUpdateSetRef>(s)); }, set);
    auto *r = new Resolve;
    CICleanUpPush(
        slot, [](void *p) { delete static_cast<Resolve *>(p); }, r);
    r->set = set;
    r->count = count;
    r->patterns = patterns;
    r->sinks = sinks;
    r->pending = pending;
    r->docId = docId;
    r->callback = callback;
    r->base = _TermUpdateSetGetPostingBaseInfo(set);
    r->positions = _TermUpdateSetGetPositions(set);

    bool scan = false;
    for (uint32_t i = 0; i < count && !scan; ++i)
        scan = !qn_is_path(patterns[i]) && patterns[i].term && patterns[i].term[0] == '*';
    if (scan) {
        // Every entry of the trie, walked here rather than through the set's iteration, whose
        // check on term lengths would fail the whole query on one over-long term.
        _TermTrieWalkFat(
            _TermUpdateSetGetTrieRoot(set), 0, false,
            [](void *c, TermTrieEntry *e) {
                resolveQueryInfoCallback(e->data.termLen, TermTrieDataTerm(&e->data),
                                         TermUpdateOf(&e->data), static_cast<Resolve *>(c));
            },
            r);
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            const QueryNode &q = patterns[i];
            if (qn_is_path(q) || !q.term) continue;
            if ((q.flags & kQNRange) && q.upperTerm)
                gather_range(r, q);
            else if (q.icu && !q.regex)
                gather_items(r, q);
            else
                gather_plain(r, B(q.term), uint32_t(strlen(q.term)), q.flags);
        }
        for (TermTrieEntry *e : r->found)
            resolveQueryInfoCallback(e->data.termLen, TermTrieDataTerm(&e->data),
                                     TermUpdateOf(&e->data), r);
    }
    if (sinks) report_paths(r);
    while (CICleanUpTop(slot) > top) CICleanUpPop(slot);
    return false;
}
