// The attribute map, the choice of leaves, the per-leaf set-up into the two parameter records and
// the value handlers. A leaf whose criterion cannot be written exactly is given a wider one (never
// a narrower one) and left for the query engine to evaluate again.
#include "paths/fssearch/FSSearchSetup.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/KILog.h"
#include "host/fileops/ThreadDir.h"
#include "query/QueryEval.h"
#include "store/DBObject.h"

namespace {

// Each helper builds a list that holds bits in one attribute group, so a row of the table below
// can name its attributes in place. Positional initialisation follows attrlist's order: count,
// reserved, common, volume, directory, file, fork.
constexpr attrlist cmn(uint32_t bits) { return {ATTR_BIT_MAP_COUNT, 0, bits, 0, 0, 0, 0}; }
constexpr attrlist dir(uint32_t bits) { return {ATTR_BIT_MAP_COUNT, 0, 0, 0, bits, 0, 0}; }
constexpr attrlist file(uint32_t bits) { return {ATTR_BIT_MAP_COUNT, 0, 0, 0, 0, bits, 0}; }
constexpr attrlist kNone{ATTR_BIT_MAP_COUNT, 0, 0, 0, 0, 0, 0};

TSTypeRef _copyName(const FSAttrRow *, const attrlist *, const void *);
TSTypeRef _copySum(const FSAttrRow *, const attrlist *, const void *);
TSTypeRef _copyTypeCode(const FSAttrRow *, const attrlist *, const void *);
TSTypeRef _copyCreatorCode(const FSAttrRow *, const attrlist *, const void *);
TSTypeRef _copyDirviewFlags(const FSAttrRow *, const attrlist *, const void *);
TSTypeRef _copyDirviewFlagsBit(const FSAttrRow *, const attrlist *, const void *);
TSTypeRef _copyIsInvisible(const FSAttrRow *, const attrlist *, const void *);
TSTypeRef _copyDirviewLabel(const FSAttrRow *, const attrlist *, const void *);
TSTypeRef _copyLocked(const FSAttrRow *, const attrlist *, const void *);

// Every set-up handler shares this signature. The records pointer comes first and may be NULL,
// which asks whether the leaf can be expressed without writing anything.
#define KI_FS_SETUP(name) \
    bool name(const FSSearchRecords *, query_node_t, const FSAttrRow *, bool, bool *)
KI_FS_SETUP(_setupNameSearch);
KI_FS_SETUP(_setupNone);
KI_FS_SETUP(_setupTypeCode);
KI_FS_SETUP(_setupCreatorCode);
KI_FS_SETUP(_setupDirviewFlags);
KI_FS_SETUP(_setupDirviewFlagsBit);
KI_FS_SETUP(_setupIsInvisible);
KI_FS_SETUP(_setupDirviewLabel);
KI_FS_SETUP(_setupLockedSearch);

constexpr uint32_t kRe = kFSAttrReevaluate, kFiles = kFSAttrFilesOnly, kDirs = kFSAttrDirsOnly;
constexpr attrlist kDirview = cmn(ATTR_CMN_FNDRINFO);

// One row per attribute name, filled by position, so the columns must stay in FSAttrRow's order.
// Of the two lists, the first says what a walk must return for the attribute and the second what a
// search can test; kNone as the second means there is nothing to test. A null set-up handler
// selects setup_default, and kRe stops setup_default from calling its criterion exact. Names must
// be distinct, because buildSDict keeps the first row it meets for a name.
const FSAttrRow kRows[] = {
    {"kQVItemFSName", 0, DBF_STRING, 0, cmn(ATTR_CMN_NAME), cmn(ATTR_CMN_NAME), _setupNameSearch, 0,
     0, _copyName},
    {"_kQVItemFSDisplayName", 0, DBF_STRING, 0, cmn(ATTR_CMN_NAME), kNone, _setupNone, 0, 0,
     _copyName},
    {"kQVItemFSContentChangeDate", 16, DBF_DATE, 0, cmn(ATTR_CMN_MODTIME), cmn(ATTR_CMN_MODTIME),
     nullptr, 0, 0, nullptr},
    {"kQVItemFSCreationDate", 16, DBF_DATE, 0, cmn(ATTR_CMN_CRTIME), cmn(ATTR_CMN_CRTIME), nullptr,
     0, 0, nullptr},
    {"kQVItemFSFileId", 8, DBF_UINT64, 0, cmn(ATTR_CMN_FILEID), cmn(ATTR_CMN_FILEID), nullptr, 0, 0,
     nullptr},
    {"kQVItemFSSize", 8, DBF_INT64, 0, file(ATTR_FILE_TOTALSIZE),
     file(ATTR_FILE_DATALENGTH | ATTR_FILE_RSRCLENGTH), nullptr, kRe | kFiles, 0, nullptr},
    {"_kQVItemFSSize", 8, DBF_UINT64, 0, file(ATTR_FILE_TOTALSIZE), kNone, _setupNone, kRe | kFiles,
     0, _copySum},
    {"_kQVItemFSForkSize", 8, DBF_UINT64, 0, file(ATTR_FILE_DATALENGTH | ATTR_FILE_RSRCLENGTH),
     file(ATTR_FILE_DATALENGTH), nullptr, kFiles, 0, _copySum},
    {"_kQVItemFSDataSize", 8, DBF_INT64, 0, file(ATTR_FILE_DATALENGTH), file(ATTR_FILE_DATALENGTH),
     nullptr, kFiles, 0, nullptr},
    {"_kQVItemFSRsrcSize", 8, DBF_INT64, 0, file(ATTR_FILE_RSRCLENGTH), file(ATTR_FILE_RSRCLENGTH),
     nullptr, kFiles, 0, nullptr},
    {"kQVItemFSNodeCount", 4, DBF_UINT32, 0, dir(ATTR_DIR_ENTRYCOUNT), dir(ATTR_DIR_ENTRYCOUNT),
     nullptr, kDirs, 0, nullptr},
    {"kQVItemFSOwnerUserID", 4, DBF_UINT32, 0, cmn(ATTR_CMN_OWNERID), cmn(ATTR_CMN_OWNERID),
     nullptr, 0, 0, nullptr},
    {"kQVItemFSOwnerGroupID", 4, DBF_UINT32, 0, cmn(ATTR_CMN_GRPID), cmn(ATTR_CMN_GRPID), nullptr,
     0, 0, nullptr},
    {"kQVItemFSTypeCode", 0, DBF_UINT32, 0, kDirview, kDirview, _setupTypeCode, kFiles, 0,
     _copyTypeCode},
    {"kQVItemFSCreatorCode", 0, DBF_UINT32, 0, kDirview, kDirview, _setupCreatorCode, kFiles, 1,
     _copyCreatorCode},
    {"kQVItemFSDirviewFlags", 0, DBF_UINT16, 0, kDirview, kDirview, _setupDirviewFlags, 0, 2,
     _copyDirviewFlags},
    {"kQVItemFSHasCustomIcon", 0, DBF_UINT16, 0x0400, kDirview, kDirview, _setupDirviewFlagsBit, 0,
     2, _copyDirviewFlagsBit},
    {"kQVItemFSIsExtensionHidden", 0, DBF_UINT16, 0x0010, kDirview, kDirview, _setupDirviewFlagsBit,
     0, 2, _copyDirviewFlagsBit},
    {"kQVItemFSIsStationery", 0, DBF_UINT16, 0x0800, kDirview, kDirview, _setupDirviewFlagsBit, 0,
     2, _copyDirviewFlagsBit},
    {"kQVItemFSInvisible", 0, DBF_UINT16, 0x4000, cmn(ATTR_CMN_FNDRINFO | ATTR_CMN_NAME), kDirview,
     _setupIsInvisible, 0, 2, _copyIsInvisible},
    {"kQVItemFSLabel", 0, DBF_UINT16, 0, kDirview, kDirview, _setupDirviewLabel, 0, 2,
     _copyDirviewLabel},
    {"kQVItemFSLocked", 0, DBF_INT8, 0, cmn(ATTR_CMN_FLAGS), cmn(ATTR_CMN_FLAGS),
     _setupLockedSearch, 0, 0, _copyLocked},
};

// Dirview information: type and creator codes, flags (high byte: label bits 1-3 and 0x40, the
// invisible bit), location and reserved words, then 16 bytes of extended information; every
// word big-endian in records and, after the swap below, in search parameters.
constexpr uint32_t kDirviewTypeAt = 0, kDirviewCreatorAt = 4, kDirviewFlagsAt = 8;

using NameMap = std::unordered_map<std::string, const FSAttrRow *>;
// Built on first use and kept for the life of the process, so readers take no lock and row
// pointers from it stay valid.
std::atomic<const NameMap *> gNames{nullptr};

// Threads that arrive together may each build a map, but the compare-exchange lets one be
// published. The release half makes the filled map visible to the acquire load above, and on
// failure expected holds the winner's pointer.
const NameMap &buildSDict() {
    const NameMap *map = gNames.load(std::memory_order_acquire);
    if (map) return *map;
    auto *fresh = new NameMap;
    for (const FSAttrRow &r : kRows) fresh->emplace(r.name, &r);
    const NameMap *expected = nullptr;
    if (gNames.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread published its copy first
    return *expected;
}

bool is_unsigned(uint32_t type) {
    return type == DBF_UINT8 || type == DBF_UINT16 || type == DBF_UINT32 || type == DBF_UINT64;
}

// The union of two lists, group by group; the count and reserved words come from a.
attrlist merged(const attrlist &a, const attrlist &b) {
    attrlist out = a;
    for (int g = 0; g < host::kAttrGroups; ++g) host::attr_group(out, g) |= host::attr_group(b, g);
    return out;
}

// True when some attribute is in both lists. Leaf selection relies on this, as a parameter record
// has one slot per attribute and a second criterion would land on the first.
bool overlaps(const attrlist &a, const attrlist &b) {
    for (int g = 0; g < host::kAttrGroups; ++g)
        if (host::attr_group(a, g) & host::attr_group(b, g)) return true;
    return false;
}

bool empty_list(const attrlist &a) {
    return !a.commonattr && !a.volattr && !a.dirattr && !a.fileattr && !a.forkattr;
}

// Offset of one attribute within a record laid out by list. 0 means the list lacks it, which is
// unambiguous because offset 0 holds the record's length; callers must test for 0 before they read
// or write.
size_t slot(const attrlist &list, int group, uint32_t bit) {
    attrlist one{ATTR_BIT_MAP_COUNT, 0, 0, 0, 0, 0, 0};
    host::attr_group(one, group) = bit;
    return fsi_attr_offset(&list, &one);
}

// A leaf as the selection sees it.
struct Leaf {
    query_node_t node;
    const FSAttrRow *row;
    // The final sense of the comparison: the node's own negation combined with that of a negative
    // operator. The set-up code works on the positive operator and leaves the reversal to
    // kFSISearchNegate.
    bool negated;
};

// A backslash hides the character after it, so "a\*b" has no wildcard while "a*b" has one. A lone
// backslash at the end counts as an ordinary character, and NULL gives false.
bool has_star_or_wildcard(const char *v) {
    for (; v && *v; ++v) {
        if (*v == '\\' && v[1]) {
            ++v;
            continue;
        }
        if (*v == '*' || *v == '?' || *v == '[') return true;
    }
    return false;
}

// The leaf's value as a number of the row's type; false when it is none.
bool leaf_number(const FSAttrRow *row, query_piece *qp, const char *text, uint64_t *out) {
    // The conversion runs on a local query_piece, so the slots of the leaf's own piece are not
    // written. A NULL text stands for the leaf's own value; range callers pass one list element at
    // a time.
    query_piece tmp{};
    tmp.value = const_cast<char *>(text ? text : qp->value);
    if (!tmp.value) return false;
    if (convert_value_to_type(row->valueType, &tmp) != 0) return false;
    *out = tmp.slots[row->valueType];
    return true;
}

// Like leaf_number, but the slot holds the bits of a double, hence the memcpy. Infinities and NaN
// are refused because the result is later floored and cast to an integer.
bool leaf_date(query_piece *qp, const char *text, double *out) {
    query_piece tmp{};
    tmp.value = const_cast<char *>(text ? text : qp->value);
    if (!tmp.value || convert_value_to_type(DBF_DATE, &tmp) != 0) return false;
    std::memcpy(out, &tmp.slots[DBF_DATE], sizeof *out);
    return std::isfinite(*out);
}

// Writers of the two records; apply false only answers whether the leaf can be set up.
}  // namespace

// Two parameter records with the same layout, given by list. For numbers and dates p1 holds the
// lower bounds and p2 the upper ones; for Dirview information and file flags p1 holds the wanted
// bits and p2 the mask of bits to compare. size is the length of each buffer, including the room
// for strings. The type is defined outside the unnamed namespace because the handlers' shared
// signature names it.
struct FSSearchRecords {
    const attrlist *list;
    char *p1, *p2;
    size_t size;
};

namespace {

// Writes an inclusive range for every attribute in the row's search list. Which one counts as
// first follows the order of the attribute table, not the order of bits in the row. For
// kQVItemFSSize with bounds 1000 to 5000, one fork length gets 1000 to 5000 and the other 0 to the
// largest value.
bool put_bounds(const FSSearchRecords &r, const FSAttrRow *row, uint64_t lo, uint64_t hi) {
    // A sum of attributes cannot be bounded field by field: the first carries the bounds, the
    // others stay open (the resource fork is empty here, so the first is the whole size).
    bool first = true;
    for (const host::AttrRow &a : host::attrTable_table()) {
        if (!(host::attr_group(row->search, a.group) & a.bit)) continue;
        const uint64_t low = first ? lo : 0;
        const uint64_t high = first ? hi : ~uint64_t{0};
        if (a.size == 16) {  // a time: whole seconds, zero nanoseconds
            // With zero nanoseconds the upper bound reaches just the first instant of its second,
            // so date callers have to pass a bound that lies past the times they want.
            const attr_timespec l{static_cast<int64_t>(low), 0}, h{static_cast<int64_t>(high), 0};
            fsi_attr_set_fixed_data(r.list, r.p1, a.group, a.bit, &l, sizeof l);
            fsi_attr_set_fixed_data(r.list, r.p2, a.group, a.bit, &h, sizeof h);
        } else {
            fsi_attr_set_scalar(r.list, r.p1, a.group, a.bit,
                                a.size == 4 && low > 0xFFFFFFFFu ? 0xFFFFFFFFu : low);
            // An open upper bound arrives as a 64-bit value. Cut to 0xFFFFFFFF it is still the
            // largest a 4-byte field can hold, whereas plain truncation of some other large bound
            // could give a small number.
            fsi_attr_set_scalar(r.list, r.p2, a.group, a.bit,
                                a.size == 4 && high > 0xFFFFFFFFu ? 0xFFFFFFFFu : high);
        }
        first = false;
    }
    return true;
}

// The comparison a leaf makes before negation: "!=" is "==" negated, the second range form the
// first one negated.
uint32_t positive_op(uint32_t op) {
    // The operators folded here are the ones and_leaves treats as flipped. The two lists must
    // match, or a leaf would be set up in one sense and negated in the other.
    switch (op) {
        case kQueryOpNotEqual:
            return kQueryOpEqual;
        case kQueryOpSomeDiffer:
            return kQueryOpEqualAll;
        case kQueryOpNotInRange:
            return kQueryOpInRange;
        default:
            return op;
    }
}

// Default set-up: numbers and dates as a range. *full tells whether the search is exact.
bool setup_default(const FSSearchRecords *r, const Leaf &leaf, bool *full) {
    // The operator becomes an inclusive range lo to hi. Returning false means that the leaf gives
    // no criterion at all, which apply_fsi_leaf_call answers by passing over it; r is touched just
    // before success, so the dry run and the writing run take the same decisions.
    const FSAttrRow *row = leaf.row;
    query_piece *qp = leaf.node->qp;
    const uint32_t op = positive_op(qp->op);
    *full = !(row->flags & kFSAttrReevaluate);
    if (row->valueType == DBF_DATE) {
        // 1000 years of 365 days in seconds (1000 * 365 * 86400), used where a comparison has one
        // open end.
        constexpr double kThousandYears = 3.1536e10;
        double lo = 0, hi = 0;
        if (op == kQueryOpInRange) {
            if (qp->count != 2 || !qp->value_list || !leaf_date(qp, qp->value_list[0], &lo) ||
                !leaf_date(qp, qp->value_list[1], &hi))
                return false;
        } else {
            double d = 0;
            if (!leaf_date(qp, nullptr, &d)) return false;
            switch (op) {
                case kQueryOpEqual:
                    // The extra second keeps fractional times in the range. A value 10.4 s after
                    // 1970 gives 10 to 11, which holds a file stamped 10.7; a range of 10 to 10
                    // would lose it.
                    lo = d, hi = d + 1;
                    break;
                case kQueryOpLessEqual:
                case kQueryOpLess:
                    // A start this far back falls before 1970 once converted, so it is clipped to
                    // 0 below and the leaf is marked for another evaluation.
                    lo = -kThousandYears, hi = d + 1;
                    break;
                case kQueryOpGreaterEqual:
                case kQueryOpGreater:
                    // The open end is counted from the present moment rather than from d, so files
                    // stamped in the near future still fall inside.
                    lo = d, hi = TSAbsoluteTimeGetCurrent() + kThousandYears;
                    break;
                default:
                    return false;
            }
        }
        // To 1970 and whole seconds; times compare as unsigned words, so the lower bound stops at
        // 1970 and a bound below it matches from there on.
        lo = std::floor(lo + kTSAbsoluteTimeIntervalSince1970);
        hi = std::floor(hi + kTSAbsoluteTimeIntervalSince1970);
        // A range that ends before 1970 has no form in unsigned seconds: the cast would turn it
        // into a huge bound. The leaf is refused instead.
        if (hi < 0) return false;
        if (lo < 0) {
            lo = 0;
            *full = false;
        }
        if (r) put_bounds(*r, row, static_cast<uint64_t>(lo), static_cast<uint64_t>(hi));
        return true;
    }
    // The top of the range depends on signedness alone, not on the type's width; put_bounds cuts
    // it down for 4-byte attributes.
    const uint64_t largest = is_unsigned(row->valueType) ? ~uint64_t{0} : 0x7fffffffffffffffULL;
    uint64_t lo = 0, hi = largest;
    if (op == kQueryOpInRange) {
        if (qp->count != 2 || !qp->value_list || !leaf_number(row, qp, qp->value_list[0], &lo) ||
            !leaf_number(row, qp, qp->value_list[1], &hi))
            return false;
    } else {
        uint64_t v = 0;
        if (!leaf_number(row, qp, nullptr, &v)) {
            // A value that is no number is accepted in one form, "== *", which asks for any value
            // and becomes the fully open range.
            if (op != kQueryOpEqual || !qp->value || std::strcmp(qp->value, "*") != 0) return false;
            if (r) put_bounds(*r, row, 0, largest);
            return true;
        }
        // Sizes, ids and counts are never negative: a negative bound is clipped to 0.
        const bool negative = !is_unsigned(row->valueType) && static_cast<int64_t>(v) < 0;
        switch (op) {
            case kQueryOpEqual:
                // No size or count equals a negative number, and the unsigned bounds could not
                // carry one, so "== -1" yields no criterion.
                if (negative) return false;
                lo = hi = v;
                break;
            case kQueryOpLessEqual:
                if (negative) return false;
                lo = 0, hi = v;
                break;
            case kQueryOpGreaterEqual:
                // For a signed type ">= -5" starts at 0, which takes in the same items because no
                // stored value is lower.
                lo = negative ? 0 : v, hi = largest;
                break;
            case kQueryOpLess:
                // Besides having no match, 0 must be kept out of v - 1, which would wrap to the
                // largest 64-bit number and match everything.
                if (negative || v == 0) return false;  // nothing is below 0
                lo = 0, hi = v - 1;
                break;
            case kQueryOpGreater:
                // Mirrors the case above: at the top of the range v + 1 would wrap or leave the
                // signed range. For a negative v the start is 0, so "> -1" and ">= 0" give the
                // same bounds.
                if (!negative && v >= largest) return false;
                lo = negative ? 0 : v + 1, hi = largest;
                break;
            default:
                return false;
        }
    }
    // These checks serve the range form, whose two ends come straight from the list. -10 to 20
    // becomes 0 to 20, -10 to -3 is refused, and so is a reversed range such as 9 to 4.
    if (!is_unsigned(row->valueType) && static_cast<int64_t>(lo) < 0) lo = 0;
    if (!is_unsigned(row->valueType) && static_cast<int64_t>(hi) < 0) return false;
    if (lo > hi) return false;
    if (r) put_bounds(*r, row, lo, hi);
    return true;
}

// The name pattern: leading "*" dropped, ending at the next wildcard; "\" quotes.
std::string name_pattern(const char *v) {
    while (*v == '*') ++v;
    // Traced on "*foo\*b?r": the leading star goes, "foo" is copied, the quoted star is copied as
    // a plain character, "b" follows, and the "?" ends the pattern, giving "foo*b". What comes
    // after the wildcard is not searched for, so the pattern may match more names than the leaf
    // does. It is never longer than the value, which the room reserved for strings depends on.
    std::string out;
    for (; *v; ++v) {
        if (*v == '\\' && v[1]) {
            out += *++v;
            continue;
        }
        if (*v == '*' || *v == '?' || *v == '[') break;
        out += *v;
    }
    return out;
}

// Both setup_name and options_of ask this, so the pattern written and the kFSISearchPartialNames
// option cannot disagree. A word match counts as partial because the word may stand anywhere in
// the name.
bool name_asks_partial(query_piece *qp) {
    return has_star_or_wildcard(qp->value) || (qp->flags & kQPWord);
}

// A case-sensitive leaf is still accepted: the case-folding search finds a superset of its names.
// It is just not marked exact, so "Readme" is searched in any case and compared again later.
// Exactness needs a value without wildcards, a plain "==" and a leaf that ignores case.
bool setup_name(const FSSearchRecords *r, const Leaf &leaf, bool *full) {
    query_piece *qp = leaf.node->qp;
    const uint32_t op = positive_op(qp->op);
    if (!qp->value || (op != kQueryOpEqual && op != kQueryOpEqualAll)) return false;
    // The search folds case and nothing else: a leaf that also folds diacritics would lose
    // matches to it.
    if (qp->flags & kQPDiacriticInsensitive) return false;
    const bool wild = name_asks_partial(qp);
    *full = !wild && op == kQueryOpEqual && (qp->flags & kQPCaseInsensitive);
    if (r) {
        const std::string pattern = name_pattern(qp->value);
        fsi_attr_set_string(r->list, r->p1, r->size, host::kGroupCommon, ATTR_CMN_NAME,
                            pattern.c_str());
        fsi_attr_set_string(r->list, r->p2, r->size, host::kGroupCommon, ATTR_CMN_NAME, "");
    }
    return true;
}

// Value under mask in the Dirview information: host-order words, made big-endian later.
void put_dirview(const FSSearchRecords &r, uint32_t at, uint32_t width, uint32_t value,
                 uint32_t mask) {
    // Value and mask are ORed into records that start zeroed. A missing slot must end here, since
    // writing at offset 0 would overwrite the record's length.
    const size_t off = slot(*r.list, host::kGroupCommon, ATTR_CMN_FNDRINFO);
    if (!off) return;
    char *v = r.p1 + off + at, *m = r.p2 + off + at;
    if (width == 4) {
        uint32_t a = host::record_u32(v) | value, b = host::record_u32(m) | mask;
        std::memcpy(v, &a, 4);
        std::memcpy(m, &b, 4);
    } else {
        // The OR promotes to int, hence the casts back to 16 bits before the copy.
        uint16_t a = static_cast<uint16_t>(host::record_u16(v) | value),
                 b = static_cast<uint16_t>(host::record_u16(m) | mask);
        std::memcpy(v, &a, 2);
        std::memcpy(m, &b, 2);
    }
}

// The value converted to the type the caller names. Any operator other than "==" or its negation
// is refused, because a value and mask can test bits for equality but cannot order them.
bool equality_value(const Leaf &leaf, uint32_t type, uint64_t *v) {
    query_piece *qp = leaf.node->qp;
    if (positive_op(qp->op) != kQueryOpEqual) return false;
    query_piece tmp{};
    tmp.value = qp->value;
    if (!tmp.value || convert_value_to_type(type, &tmp) != 0) return false;
    *v = tmp.slots[type];
    return true;
}

enum DirviewKind { kTypeCode, kCreatorCode, kFlags, kFlagsBit, kInvisible, kLabel };

// Turns a leaf on one part of the Dirview information into wanted bits and a mask. The negated
// sense is left to the search option, except for invisibility, where it changes whether the leaf
// can be used.
bool setup_dirview(const FSSearchRecords *r, const Leaf &leaf, DirviewKind kind, bool *full) {
    const FSAttrRow *row = leaf.row;
    uint64_t v = 0;
    *full = true;
    switch (kind) {
        case kTypeCode:
        case kCreatorCode:
            if (!equality_value(leaf, DBF_UINT32, &v)) return false;
            if (r)
                put_dirview(*r, kind == kTypeCode ? kDirviewTypeAt : kDirviewCreatorAt, 4,
                            static_cast<uint32_t>(v), 0xFFFFFFFFu);
            return true;
        case kFlags:
            if (!equality_value(leaf, DBF_UINT16, &v)) return false;
            // The mask covers all 16 bits, so this compares the whole flags word, label bits
            // included.
            if (r) put_dirview(*r, kDirviewFlagsAt, 2, static_cast<uint32_t>(v), 0xFFFF);
            return true;
        case kFlagsBit:
        case kInvisible:
            // "== 1": the bit set; "== 0": clear ("!=" is the same, negated).
            if (!equality_value(leaf, DBF_UINT16, &v) || v > 1) return false;
            if (kind == kInvisible) {
                // A name beginning with "." is invisible too: the bit alone can only narrow
                // the visible ones, and never fully.
                if (v != 0 || leaf.negated) return false;
                *full = false;
            }
            // For the mask 0x0400, "== 1" writes value 0x0400 and "== 0" writes value 0; the mask
            // is 0x0400 in both, so the other flag bits do not matter.
            if (r) put_dirview(*r, kDirviewFlagsAt, 2, v ? row->bit : 0, row->bit);
            return true;
        case kLabel:
            if (!equality_value(leaf, DBF_UINT16, &v)) return false;
            // The label sits in bits 1 to 3 of the high byte. Label 5 gives 5 * 2 = 10, shifted to
            // 0x0A00 under the mask 0x0E00; _copyDirviewLabel reverses this with 0x0A00 >> 9 = 5.
            if (r) put_dirview(*r, kDirviewFlagsAt, 2, ((v * 2) & 14) << 8, 14 << 8);
            return true;
        default:
            return false;
    }
}

bool setup_locked(const FSSearchRecords *r, const Leaf &leaf, bool *full) {
    uint64_t v = 0;
    *full = false;  // always evaluated again
    if (!equality_value(leaf, DBF_INT8, &v)) return false;
    if (r) {
        // Just the low byte of the slot is looked at, as the value was converted to an 8-bit type.
        // The mask in the second record limits the comparison to the locked flag, so other file
        // flags have no influence.
        fsi_attr_set_scalar(r->list, r->p1, host::kGroupCommon, ATTR_CMN_FLAGS,
                            (v & 0xFF) ? uint32_t{kFileFlagLocked} : 0u);
        fsi_attr_set_scalar(r->list, r->p2, host::kGroupCommon, ATTR_CMN_FLAGS, kFileFlagLocked);
    }
    return true;
}

// Gathers a handler's parameters into a Leaf. It depends on them being called node, row and
// negated, and is undefined again after the last handler.
#define KI_FS_LEAF \
    Leaf { node, row, negated }
bool _setupNameSearch(const FSSearchRecords *r, query_node_t node, const FSAttrRow *row,
                      bool negated, bool *full) {
    return setup_name(r, KI_FS_LEAF, full);
}
// Succeeds without writing, so a leaf on an attribute that cannot be searched still counts as used
// and its attribute adds nothing to the records.
bool _setupNone(const FSSearchRecords *, query_node_t, const FSAttrRow *, bool, bool *full) {
    *full = false;  // the attribute is only returned
    return true;
}
bool _setupTypeCode(const FSSearchRecords *r, query_node_t node, const FSAttrRow *row, bool negated,
                    bool *full) {
    return setup_dirview(r, KI_FS_LEAF, kTypeCode, full);
}
bool _setupCreatorCode(const FSSearchRecords *r, query_node_t node, const FSAttrRow *row,
                       bool negated, bool *full) {
    return setup_dirview(r, KI_FS_LEAF, kCreatorCode, full);
}
bool _setupDirviewFlags(const FSSearchRecords *r, query_node_t node, const FSAttrRow *row,
                        bool negated, bool *full) {
    return setup_dirview(r, KI_FS_LEAF, kFlags, full);
}
bool _setupDirviewFlagsBit(const FSSearchRecords *r, query_node_t node, const FSAttrRow *row,
                           bool negated, bool *full) {
    return setup_dirview(r, KI_FS_LEAF, kFlagsBit, full);
}
bool _setupIsInvisible(const FSSearchRecords *r, query_node_t node, const FSAttrRow *row,
                       bool negated, bool *full) {
    return setup_dirview(r, KI_FS_LEAF, kInvisible, full);
}
bool _setupDirviewLabel(const FSSearchRecords *r, query_node_t node, const FSAttrRow *row,
                        bool negated, bool *full) {
    return setup_dirview(r, KI_FS_LEAF, kLabel, full);
}
bool _setupLockedSearch(const FSSearchRecords *r, query_node_t node, const FSAttrRow *row,
                        bool negated, bool *full) {
    return setup_locked(r, KI_FS_LEAF, full);
}
#undef KI_FS_LEAF

// The row's set-up: writes the leaf's criterion (r not NULL) or only answers whether it can.
bool setup_leaf(const FSSearchRecords *r, const Leaf &leaf, bool *full) {
    *full = false;
    // Rows without a handler hold numbers or dates that map straight to a range.
    if (!leaf.row->setup) return setup_default(r, leaf, full);
    return leaf.row->setup(r, leaf.node, leaf.row, leaf.negated, full);
}

// Options a leaf decides (mask) and the values it gives them.
struct LeafOptions {
    int decided = 0;
    int values = 0;
};

LeafOptions options_of(const Leaf &leaf) {
    LeafOptions o;
    // Negation is decided by every leaf, even a plain one. That makes a later leaf of the opposite
    // sense conflict with it in apply_fsi_leaf_call.
    o.decided = kFSISearchNegate;
    if (leaf.negated) o.values |= kFSISearchNegate;
    // Decided but left out of values means switched off: an attribute that only directories have
    // rules out files, and the other way round on the next line.
    if (leaf.row->flags & kFSAttrDirsOnly) o.decided |= kFSISearchMatchFiles;
    if (leaf.row->flags & kFSAttrFilesOnly) o.decided |= kFSISearchMatchDirs;
    if (leaf.row->valueType == DBF_STRING && leaf.row->setup == _setupNameSearch) {
        o.decided |= kFSISearchPartialNames;
        if (name_asks_partial(leaf.node->qp)) o.values |= kFSISearchPartialNames;
    }
    return o;
}

// The leaves joined to the root through AND nodes, left to right.
void and_leaves(query_node_t n, int depth, std::vector<Leaf> *out) {
    // Leaves below the depth limit are left out. As with the other nodes passed over here,
    // dropping one term of an AND can only widen what the search finds.
    if (!n || depth > static_cast<int>(kQueryMaxDepth)) return;
    const uint16_t type = n->type & static_cast<uint16_t>(~kQueryNodeNegated);
    const bool negated = n->type & kQueryNodeNegated;
    // A negated AND is not descended into: its terms do not each have to hold, so none could serve
    // as a criterion alone. It fails the leaf test below, as an OR node does.
    if (type == kQueryNodeAnd && !negated) {
        and_leaves(n->lchild, depth + 1, out);
        and_leaves(n->rchild, depth + 1, out);
        return;
    }
    if (type != kQueryNodeLeaf || !n->qp || !n->qp->field) return;
    const uint32_t op = n->qp->op;
    if (op == kQueryOpNone || op == kQueryOpFalse || op == kQueryOpTrue || op > kQueryOpNotInRange)
        return;
    const FSAttrRow *row = getFSAttrInfoFromCString(n->qp->field);
    if (!row) return;
    // A negative operator inside a negated node cancels out: "not (x != 5)" has negated and
    // flipped both true, so the leaf is stored as a plain "x == 5".
    const bool flipped =
        op == kQueryOpNotEqual || op == kQueryOpSomeDiffer || op == kQueryOpNotInRange;
    out->push_back({n, row, negated != flipped});
}

// Dirview words to big-endian: the two codes, then 16-bit words, the last four bytes one word.
void dirview_to_big_endian(char *info) {
    // The swap follows field widths, so a 16-bit flags word 0x0400 ends up as bytes 04 00.
    // Swapping twice would restore host order, so each record must pass through here once, after
    // all its values are written.
    for (uint32_t at : {0u, 4u, 28u}) {
        const uint32_t v = __builtin_bswap32(host::record_u32(info + at));
        std::memcpy(info + at, &v, 4);
    }
    for (uint32_t at = 8; at < 28; at += 2) {
        const uint16_t v = __builtin_bswap16(host::record_u16(info + at));
        std::memcpy(info + at, &v, 2);
    }
}

uint16_t dirview_flags(const attrlist *returned, const void *record) {
    const size_t off = slot(*returned, host::kGroupCommon, ATTR_CMN_FNDRINFO);
    // An absent attribute reads as no flags set. Callers that must tell the two apart look up the
    // slot first.
    if (!off) return 0;
    return __builtin_bswap16(
        host::record_u16(static_cast<const char *>(record) + off + kDirviewFlagsAt));
}

// kObjTypeNone when the record carries no type, so a caller that needs to know the difference has
// to check the slot as _copySum does.
uint32_t record_type(const attrlist *returned, const void *record) {
    const size_t off = slot(*returned, host::kGroupCommon, ATTR_CMN_OBJTYPE);
    return off ? host::record_u32(static_cast<const char *>(record) + off) : kObjTypeNone;
}

const char *record_name(const attrlist *returned, const void *record) {
    const size_t off = slot(*returned, host::kGroupCommon, ATTR_CMN_NAME);
    return off ? fsi_attr_string(record, static_cast<const char *>(record) + off) : nullptr;
}

TSTypeRef number(int64_t v) { return TSNumberCreate(nullptr, kTSNumberSInt64Type, &v); }

TSTypeRef _copyName(const FSAttrRow *, const attrlist *returned, const void *record) {
    const char *name = record_name(returned, record);
    return name ? TSStringCreateWithCString(nullptr, name, kTSStringEncodingUTF8) : nullptr;
}

TSTypeRef _copySum(const FSAttrRow *row, const attrlist *returned, const void *record) {
    const uint32_t type = record_type(returned, record);
    // The file or directory restriction applies just when the record says what the item is. With
    // no type returned, the value is handed out unchecked.
    const bool typed = slot(*returned, host::kGroupCommon, ATTR_CMN_OBJTYPE) != 0;
    if (typed && (row->flags & kFSAttrFilesOnly) && type != kObjTypeRegular) return nullptr;
    if (typed && (row->flags & kFSAttrDirsOnly) && type != kObjTypeDirectory) return nullptr;
    const host::AttrRow *last = nullptr;
    for (const host::AttrRow &a : host::attrTable_table())
        if (host::attr_group(row->returned, a.group) & a.bit) last = &a;
    if (!last) return nullptr;
    const size_t off = slot(*returned, last->group, last->bit);
    if (!off) return nullptr;
    uint64_t v;
    // Copied bytewise because fields in packed attribute records need not be 8-byte aligned.
    std::memcpy(&v, static_cast<const char *>(record) + off, 8);
    return number(static_cast<int64_t>(v));
}

TSTypeRef copy_code(const attrlist *returned, const void *record, uint32_t at) {
    const size_t off = slot(*returned, host::kGroupCommon, ATTR_CMN_FNDRINFO);
    if (!off) return nullptr;
    // The code is widened as an unsigned word, so one with its top bit set comes out as a positive
    // number.
    return number(
        __builtin_bswap32(host::record_u32(static_cast<const char *>(record) + off + at)));
}

TSTypeRef _copyTypeCode(const FSAttrRow *, const attrlist *returned, const void *record) {
    return copy_code(returned, record, kDirviewTypeAt);
}

TSTypeRef _copyCreatorCode(const FSAttrRow *, const attrlist *returned, const void *record) {
    return copy_code(returned, record, kDirviewCreatorAt);
}

TSTypeRef _copyDirviewFlags(const FSAttrRow *, const attrlist *returned, const void *record) {
    if (!slot(*returned, host::kGroupCommon, ATTR_CMN_FNDRINFO)) return nullptr;
    return number(dirview_flags(returned, record));
}

TSTypeRef _copyDirviewFlagsBit(const FSAttrRow *row, const attrlist *returned, const void *record) {
    if (!slot(*returned, host::kGroupCommon, ATTR_CMN_FNDRINFO)) return nullptr;
    return (dirview_flags(returned, record) & row->bit) ? kTSBooleanTrue : kTSBooleanFalse;
}

TSTypeRef _copyIsInvisible(const FSAttrRow *row, const attrlist *returned, const void *record) {
    const char *name = record_name(returned, record);
    // Either sign is enough: the flag bit or a leading dot. The flags read as 0 when the Dirview
    // information was not returned, which leaves the name to decide.
    const bool invisible = (dirview_flags(returned, record) & row->bit) || (name && name[0] == '.');
    return invisible ? kTSBooleanTrue : kTSBooleanFalse;
}

TSTypeRef _copyLocked(const FSAttrRow *, const attrlist *, const void *) { return nullptr; }

TSTypeRef _copyDirviewLabel(const FSAttrRow *, const attrlist *returned, const void *record) {
    if (!slot(*returned, host::kGroupCommon, ATTR_CMN_FNDRINFO)) return nullptr;
    return number((dirview_flags(returned, record) >> 9) & 7);
}

}  // namespace

// NULL both for a NULL name and for an attribute the file system does not know. The row returned
// is static and needs no release.
const FSAttrRow *getFSAttrInfoFromCString(const char *name) {
    if (!name) return nullptr;
    const NameMap &map = buildSDict();
    const auto it = map.find(name);
    return it == map.end() ? nullptr : it->second;
}

// Chooses leaves greedily in tree order and calls block for each one taken. It builds on what
// result already holds, so a caller that wants a fresh choice must clear result first. A leaf
// passed over leaves no trace in result.
void apply_fsi_leaf_call(FSSearchParameters *result, query_node_t tree, const FSLeafBlock &block) {
    std::vector<Leaf> leaves;
    and_leaves(tree, 0, &leaves);
    // Options must agree with what earlier leaves decided, attributes must be new, and a negated
    // leaf stands alone (negation applies to all criteria at once).
    bool negatedUsed = false, anyUsed = false;
    for (const Leaf &leaf : leaves) {
        const LeafOptions o = options_of(leaf);
        // The XOR finds options on which the leaf and the earlier choice differ, and the two masks
        // keep those that both have decided. A plain leaf followed by a negated one differs in
        // kFSISearchNegate, so the second is passed over.
        if ((o.values ^ result->decidedValues) & o.decided & result->decidedOptions) continue;
        // With "size >= 10" and "size <= 20" as separate leaves, the first becomes a criterion and
        // the second does not. Type code, flags and label likewise compete for the single Dirview
        // slot.
        if (overlaps(leaf.row->search, result->searchAttrs)) continue;
        // Two negated leaves agree on their options, yet must not be joined: negating both
        // criteria together gives "not (a and b)", which also finds items where just one of them
        // fails.
        if (negatedUsed || (leaf.negated && anyUsed)) continue;
        bool full = false;
        // A dry run with no records, done before result changes, so that a refused leaf does not
        // reserve attributes or options.
        if (!setup_leaf(nullptr, leaf, &full)) continue;
        result->decidedOptions |= o.decided;
        result->decidedValues = (result->decidedValues & ~o.decided) | o.values;
        result->searchAttrs = merged(result->searchAttrs, leaf.row->search);
        // Plain assignment is enough, because once this is true the check above stops further
        // leaves.
        negatedUsed = leaf.negated;
        anyUsed = true;
        block(leaf.node, leaf.row, leaf.negated);
    }
}

// Works in two passes. The layout of the records depends on the full set of searched attributes,
// so the first pass picks leaves and adds up string room, and the second writes into buffers of
// the final size. Leaves expressed exactly are tagged in the tree itself, so the caller's query is
// modified.
int build_search_parameters(query_node_t tree, int searchOptions, FSSearchParameters *out) {
    if (!out) return EINVAL;
    *out = FSSearchParameters{};
    std::vector<Leaf> used;
    size_t stringRoom = 0;
    apply_fsi_leaf_call(out, tree, [&](query_node_t node, const FSAttrRow *row, bool negated) {
        // Room for the value with its terminator, rounded up to 4 bytes, plus 4 more: "report"
        // needs 7, rounds to 8 and reserves 12. The value cannot be NULL here, because setup_name
        // has already refused such a leaf in the dry run.
        if (row->setup == _setupNameSearch)
            stringRoom += ((std::strlen(node->qp->value) + 1 + 3) & ~size_t{3}) + 4;
        used.push_back({node, row, negated});
    });
    const int decided = out->decidedOptions, values = out->decidedValues;
    out->leavesUsed = static_cast<uint32_t>(used.size());
    const size_t size = fsi_attr_size(&out->searchAttrs) + stringRoom;
    // Zero filling matters: put_dirview ORs into these bytes, and parts of a mask that are not
    // written must compare nothing.
    out->params1.assign(size, 0);
    out->params2.assign(size, 0);
    // Holds raw pointers into the two vectors, which must not be resized from here on.
    const FSSearchRecords r{&out->searchAttrs, out->params1.data(), out->params2.data(), size};
    for (const Leaf &leaf : used) {
        bool full = false;
        if (!setup_leaf(&r, leaf, &full)) continue;  // cannot fail after the first pass
        if (full && !empty_list(leaf.row->search)) leaf.node->tag |= kQueryNodeFSExpressed;
    }
    fsi_attr_finalize(&out->searchAttrs, out->params1.data());
    fsi_attr_finalize(&out->searchAttrs, out->params2.data());
    const size_t info = slot(out->searchAttrs, host::kGroupCommon, ATTR_CMN_FNDRINFO);
    // Done once for both records after the last leaf is written, since the handlers compose these
    // words in host order while the records are compared in big-endian.
    if (info) {
        dirview_to_big_endian(out->params1.data() + info);
        dirview_to_big_endian(out->params2.data() + info);
    }
    // Bits the leaves decided replace the caller's; the rest pass through. Files and directories
    // are then both switched on unless a leaf ruled one out, so a leaf on kQVItemFSNodeCount alone
    // ends with directories on and files off.
    int options = (searchOptions & ~decided) | (values & decided);
    if (!(decided & kFSISearchMatchFiles)) options |= kFSISearchMatchFiles;
    if (!(decided & kFSISearchMatchDirs)) options |= kFSISearchMatchDirs;
    out->searchOptions = options;
    // True when the whole query is a single leaf, negated or not, on an attribute with nothing to
    // search. There is then no criterion to hand to a search.
    out->plainWalk = tree && (tree->type & ~kQueryNodeNegated) == kQueryNodeLeaf && tree->qp &&
                     getFSAttrInfoFromCString(tree->qp->field) &&
                     empty_list(getFSAttrInfoFromCString(tree->qp->field)->search);
    return 0;
}

FSI *setupSearchFS(const char *root, query_node_t tree, int searchOptions, Boolean noCatalogSearch,
                   Boolean noCatalogSearch2, attrlist returnAttrs, double timeLimit) {
    if (!root) {
        errno = EINVAL;
        return nullptr;
    }
    FSSearchParameters p;
    if (int err = build_search_parameters(tree, searchOptions, &p)) {
        errno = err;
        return nullptr;
    }
    // The reply is packed: length at 0, object type at 4, mount status at 8. Anything but a
    // directory fails the type test first, so the third word is read just where it applies.
    const attrlist rootList{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_OBJTYPE, 0, ATTR_DIR_MOUNTSTATUS, 0, 0};
    char rec[64] = {};
    if (host::getattrlist_at(host::thread_dir_fd(), root, &rootList, rec, sizeof rec, 0) != 0)
        return nullptr;
    const bool rootIsMount = host::record_u32(rec + 4) == kObjTypeDirectory &&
                             (host::record_u32(rec + 8) & DIR_MNTSTATUS_MNTPOINT);
    const float limit = static_cast<float>(timeLimit);
    if (p.plainWalk) {
        attrlist walkList = returnAttrs;
        walkList.bitmapcount = ATTR_BIT_MAP_COUNT;
        // The walk's records reach the caller raw, so identity, type and name are added to
        // whatever was asked for. This path passes no time limit, as fsi_create_walk takes none.
        walkList.commonattr |= ATTR_CMN_NAME | ATTR_CMN_DEVID | ATTR_CMN_OBJTYPE | ATTR_CMN_FILEID;
        walkList.dirattr |= ATTR_DIR_MOUNTSTATUS;
        return fsi_create_walk(root, &walkList, 0, kFSIWalkRawRecords | kFSIWalkPlaceholders);
    }
    // The catalog search is tried for the root of a mounted volume when neither flag forbids it.
    // Failure is not an error here: control falls through to the hybrid, which takes the same
    // criteria.
    if (rootIsMount && !noCatalogSearch && !noCatalogSearch2) {
        if (FSI *search =
                fsi_create_search(root, &returnAttrs, 0, p.searchOptions, &p.searchAttrs,
                                  p.params1.data(), p.params2.data(), kFSIWalkRawRecords, limit))
            return search;
    }
    return fsi_create_hybrid(root, &returnAttrs, 0, p.searchOptions, &p.searchAttrs,
                             p.params1.data(), p.params2.data(),
                             kFSIWalkRawRecords | kFSIWalkPlaceholders, limit);
}

// Removes from list the attributes the volume does not report. native picks the second of the two
// sets in the reply, the attributes the file system stores itself, in place of those it accepts.
Boolean winnowAttrList(const char *volume, attrlist *list, Boolean native) {
    if (!volume || !list) return false;
    const attrlist ask{ATTR_BIT_MAP_COUNT, 0, 0, ATTR_VOL_INFO | ATTR_VOL_ATTRIBUTES, 0, 0, 0};
    char answer[64] = {};
    if (host::getattrlist_at(host::thread_dir_fd(), volume, &ask, answer, sizeof answer, 0) != 0)
        return errno == EINVAL;
    // After the 4-byte length come two sets of five 32-bit words, 20 bytes each, so the native set
    // starts at 24. Within a set the order is common, volume, directory, file.
    const char *words = answer + 4 + (native ? 20 : 0);
    list->commonattr &= host::record_u32(words + 0);
    list->volattr &= host::record_u32(words + 4);
    list->dirattr &= host::record_u32(words + 8);
    list->fileattr &= host::record_u32(words + 12);
    return true;
}
