// Item views: the catalog facts of one item (its record from the file system, path, name, node
// reference, object record and computed values), each fetched once on first need and kept for
// the view's short life. A view belongs to one thread. Comparison of query pieces on
// file-system attributes reads them.
#pragma once

#include <host/QVCredential.h>
#include <host/Tessel.h>
#include <kestrum/KITypes.h>

#include <cstddef>
#include <cstdint>

#include "host/fileops/AttrList.h"
#include "host/fileops/NodeRef.h"
#include "query/QueryComputedSeams.h"
#include "query/QueryTree.h"
#include "store/DBObject.h"

// The catalog record of a view: at least the 388 bytes of the original layout, and room for a
// full 255-byte name (with the fixed part it does not fit in 388).
constexpr size_t kCatInfoRecordMin = 388;
constexpr size_t kCatInfoRecordMax = 4096;
size_t ki_catinfo_record_size();

// The default attribute list (the catalog record's layout) and the list of volumes without
// creation dates (no creation time, no directory entry count).
const attrlist &ki_catinfo_default_attrs();
const attrlist &ki_catinfo_nfs_attrs();
// The offset in a default-list record of the single attribute one (0: not in the list).
size_t ki_catinfo_offset(const attrlist &one);
// The name of a default-list record, or NULL when its reference lies outside the record.
const char *ki_catinfo_name(const uint8_t *record);
// Tessel absolute time of a record's seconds-and-nanoseconds pair.
double ki_catinfo_time(const uint8_t *pair);

struct CatInfoGotten {
public:
    CatInfoGotten(const CatInfoGotten &) = delete;
    CatInfoGotten &operator=(const CatInfoGotten &) = delete;
    virtual ~CatInfoGotten();

    // The object record, or NULL.
    virtual db_obj *dbo() { return object_; }
    // An object record that is never NULL.
    virtual db_obj *forceDbo() { return dbo(); }
    virtual uint64_t oid();
    // Fills the record, sets *isDirectory for a directory and makes the node reference from the
    // fast path on first call; NULL when it cannot be made.
    virtual const HNRef *hnref(bool *isDirectory);
    virtual void releaseFlush(db_obj *object);

    void get();
    const attrlist &attrs() const { return ki_catinfo_default_attrs(); }
    // The filled record (all zero when the item cannot be read).
    const uint8_t *catInfo();
    // The item's absolute path; "" when it cannot be found (not asked again).
    const char *fastPath();
    // The path looked up without a credential; NULL on failure (asked again next time).
    const char *fastPath_Credentialed();
    // Unit 0: the count; units 1..255 the name in UTF-16.
    const uint16_t *name();
    const HNRef *hnref();

    KIRef index() const { return index_; }
    KIUserCtxRef user() const { return user_; }
    // Computed values of this item by attribute name (made on first use).
    TSMutableDictionaryRef values();
    // Forgets the object without releasing it (an object lent to the view that the caller keeps).
    void clearObject() { object_ = nullptr; }

protected:
    CatInfoGotten(KIRef index, KIUserCtxRef user, bool noCredential, db_obj *object,
                  const uint8_t *record);

    KIRef index_;
    KIUserCtxRef user_;
    bool noCredential_;
    db_obj *object_;

private:
    const uint8_t *record_ = nullptr;  // the caller's, or record_owned_
    uint8_t *recordOwned_ = nullptr;
    bool recordFilled_ = false;
    const char *fastPath_ = nullptr;  // into pathBuffer_, or ""
    uint16_t *name_ = nullptr;
    HNRef *nodeRef_ = nullptr;
    bool nodeRefTried_ = false;
    TSMutableDictionaryRef values_ = nullptr;
    char *pathBuffer_ = nullptr;
    bool supportsCreationDate_;
};

class CatInfoGotten_DB : public CatInfoGotten {
protected:
    using CatInfoGotten::CatInfoGotten;
};

// A view over an object record the caller holds; never releases it.
class CatInfoGotten_SDB final : public CatInfoGotten_DB {
public:
    CatInfoGotten_SDB(KIRef index, db_obj *object, KIUserCtxRef user, bool noCredential);
    uint64_t oid() override { return object_ ? object_->oid : 0; }
};

// A view by object id; reads the object on first need (or takes the one given) and releases it.
class CatInfoGotten_OID final : public CatInfoGotten_DB {
public:
    CatInfoGotten_OID(KIRef index, uint64_t oid, KIUserCtxRef user);
    CatInfoGotten_OID(KIRef index, uint64_t oid, db_obj *object, KIUserCtxRef user);
    ~CatInfoGotten_OID() override;
    db_obj *dbo() override;
    uint64_t oid() override { return oid_; }

private:
    uint64_t oid_;
    bool read_ = false;
};

// A view over a catalog record the caller supplies (default-list layout, not owned).
class CatInfoGotten_AttrListData final : public CatInfoGotten {
public:
    CatInfoGotten_AttrListData(const void *record, uint64_t oid, KIRef index, KIUserCtxRef user,
                               db_obj *object, bool noCredential);
    ~CatInfoGotten_AttrListData() override;
    db_obj *dbo() override;
    db_obj *forceDbo() override;
    uint64_t oid() override { return oid_; }

private:
    uint64_t oid_;
    bool read_ = false;
    db_obj blank_{};
};

// The piece against the view's catalog facts: nonzero when it matches. cache holds the piece's
// attribute description once looked up (NULL: none cached).
int compare_fs_factor(query_piece *qp, void **cache, CatInfoGotten *view);
// The piece against the view's name.
int compare_fs_name(query_piece *qp, CatInfoGotten *view);
