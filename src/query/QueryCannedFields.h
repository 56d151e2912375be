// Computed attribute names: the name table behind a one-probe perfect hash, the importance of
// attributes for the top matched field, and the content-type group dictionary. The tables are
// process-wide, built at most once and never freed, so any thread may read them.
#pragma once

#include <host/QVPlistBytes.h>
#include <host/Tessel.h>
#include <kestrum/KITypes.h>

#include <cstddef>
#include <cstdint>

#include "query/QueryTree.h"
#include "store/DBObject.h"

struct CatInfoGotten;

// (index, name, user, oid, object or NULL, item view or NULL, out) -> true when a value was
// appended to out.
typedef Boolean (*ki_canned_getter)(KIRef index, const char *name, KIUserCtxRef user, uint64_t oid,
                                    db_obj *object, CatInfoGotten *view, QVPlistBytesRef out);
// (index, name, user, oid, object, item view, piece, the piece's cache slot) -> match.
typedef Boolean (*ki_canned_matcher)(KIRef index, const char *name, KIUserCtxRef user, uint64_t oid,
                                     db_obj *object, CatInfoGotten *view, query_piece *qp,
                                     void **cache);
// (index, oid, object, out set, languages) -> true when values were added.
typedef Boolean (*ki_canned_collector)(KIRef index, uint64_t oid, db_obj *object,
                                       TSMutableSetRef out, const char **languages);

// One computed field.
struct ki_cannedattr_struct {
    const char *name;
    ki_canned_getter getter;
    ki_canned_matcher matcher;      // NULL: leaves on the name never match
    ki_canned_collector collector;  // NULL: no values to group by
};

class CannedFieldTable {
public:
    static constexpr unsigned kMinWordLength = 13;
    static constexpr unsigned kMaxWordLength = 37;
    static constexpr unsigned kMaxHashValue = 71;
    static constexpr unsigned kSlotCount = kMaxHashValue + 1;
    static constexpr unsigned kEntryCount = 43;

    // Length plus the association values of characters 10, 11 and, from 18 characters on, 17.
    // Only meaningful for lengths kMinWordLength..kMaxWordLength.
    static unsigned hash(const char *str, size_t len);
    // The entry named by str[0..len), or NULL: one slot probe, one string comparison.
    static const ki_cannedattr_struct *in_word_set(const char *str, size_t len);
    // Slot i of the table (a NULL name when empty); i < kSlotCount.
    static const ki_cannedattr_struct &slot(unsigned i);
};

inline const ki_cannedattr_struct *in_word_set(const char *name, unsigned length) {
    return CannedFieldTable::in_word_set(name, length);
}

// The importance of a matched attribute for the top matched field; 0 for names not listed.
float ki_attributeImportance(const char *name);
// The importance dictionary itself: NUL-terminated string keys, Tessel number values.
TSDictionaryRef ki_importanceDictionary();

// Content-type identifier (string) to result group 1..18 as a plain integer value; the rows of
// the content-type registry that carry a group.
TSDictionaryRef ki_contentTypeGroupDictionary();
// The group of one identifier; 0 when it is not listed (or id is NULL).
int ki_contentTypeGroup(TSStringRef id);

// Gives every leaf whose piece has no matcher yet and names a computed field the computed-field
// matcher (_qpCannedFieldQuery) and flag 0x80. Walks left child, right child, then the node.
void setupCannedFields(query_node_t tree);
