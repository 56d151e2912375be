// Item views and the comparison of pieces on file-system attributes. The catalog record is the
// host's attribute record in the default list's layout; a volume without creation dates is read
// with the shorter list and mapped into that layout, so readers see one layout.
#include "query/QueryCatInfo.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/user/KIUserCtx.h"
#include "paths/fsi/fsi.h"
#include "query/QueryEval.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/KIFieldConvert.h"

namespace {

constexpr attrlist kDefaultAttrs{
    ATTR_BIT_MAP_COUNT,
    0,
    ATTR_CMN_NAME | ATTR_CMN_DEVID | ATTR_CMN_OBJTYPE | ATTR_CMN_CRTIME | ATTR_CMN_MODTIME |
        ATTR_CMN_FNDRINFO | ATTR_CMN_OWNERID | ATTR_CMN_GRPID | ATTR_CMN_FLAGS | ATTR_CMN_FILEID,
    0,
    ATTR_DIR_ENTRYCOUNT | ATTR_DIR_MOUNTSTATUS,
    ATTR_FILE_TOTALSIZE | ATTR_FILE_DATALENGTH | ATTR_FILE_RSRCLENGTH,
    0};
constexpr attrlist kNFSAttrs{
    ATTR_BIT_MAP_COUNT,     0, kDefaultAttrs.commonattr & ~ATTR_CMN_CRTIME, 0, ATTR_DIR_MOUNTSTATUS,
    kDefaultAttrs.fileattr, 0};
constexpr attrlist kNameAttr{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_NAME, 0, 0, 0, 0};
constexpr attrlist kObjTypeAttr{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_OBJTYPE, 0, 0, 0, 0};

std::once_flag gNFSOnce;
FSIATTRDESC gNFSMapping;  // written once under gNFSOnce

const char *record_name(const uint8_t *record) { return ki_catinfo_name(record); }
double pair_time(const uint8_t *p) { return ki_catinfo_time(p); }

bool range_op(uint32_t op) { return op == kQueryOpInRange || op == kQueryOpNotInRange; }

int verdict(uint32_t op, int sign) {
    switch (op) {
        case kQueryOpEqual:
            return sign == 0;
        case kQueryOpNotEqual:
            return sign != 0;
        case kQueryOpLess:
            return sign < 0;
        case kQueryOpLessEqual:
            return sign <= 0;
        case kQueryOpGreater:
            return sign > 0;
        case kQueryOpGreaterEqual:
            return sign >= 0;
        default:
            return 0;
    }
}

bool type_fits(uint32_t size, uint32_t type) {
    switch (size) {
        case 1:
            return type >= DBF_INT8 && type <= DBF_UINT8;
        case 2:
            return type >= DBF_INT8 && type <= DBF_UINT16;
        case 4:
            return type >= DBF_INT8 && type <= DBF_UINT32;
        case 8:
            return type >= DBF_INT8 && type <= DBF_UINT64;
        default:
            return false;
    }
}

int64_t signed_value(const uint8_t *p, uint32_t size) {
    switch (size) {
        case 1:
            return static_cast<int8_t>(p[0]);
        case 2:
            return static_cast<int16_t>(host::record_u16(p));
        case 4:
            return static_cast<int32_t>(host::record_u32(p));
        default:
            return static_cast<int64_t>(host::record_u64(p));
    }
}

bool size_field(const char *name) {
    return std::strcmp(name, "_kQVItemFSForkSize") == 0 ||
           std::strcmp(name, "_kQVItemFSSize") == 0 || std::strcmp(name, "kQVItemFSSize") == 0;
}

int compare_value(query_piece *qp, uint32_t type, uint32_t size, const uint8_t *bytes,
                  bool datePair) {
    if (type == DBF_DATE) {
        double t;
        if (datePair) {
            if (size < 16) return 0;
            t = pair_time(bytes);
        } else {
            if (size < 8) return 0;
            std::memcpy(&t, bytes, 8);
        }
        if (range_op(qp->op)) {
            const bool in = db_rangeCompare(DBF_DATE, qp, 8, &t);
            return qp->op == kQueryOpNotInRange ? !in : in;
        }
        if (convert_value_to_type(DBF_DATE, qp) != 0) return 0;
        double piece;
        std::memcpy(&piece, &qp->slots[DBF_DATE], 8);
        const double diff = std::trunc(t - piece);
        return verdict(qp->op, diff < 0 ? -1 : diff > 0 ? 1 : 0);
    }
    if (range_op(qp->op)) {
        const bool in = db_rangeCompare(type, qp, size, bytes);
        return qp->op == kQueryOpNotInRange ? !in : in;
    }
    if (convert_value_to_type(DBF_INT64, qp) != 0) return 0;
    if (!type_fits(size, type)) return 0;
    const int64_t piece = static_cast<int64_t>(qp->slots[DBF_INT64]);
    const int64_t stored = signed_value(bytes, size);
    int sign;
    if (piece < 0 && size_field(qp->field)) {
        const uint64_t a = static_cast<uint64_t>(stored), b = static_cast<uint64_t>(piece);
        sign = a < b ? -1 : a > b ? 1 : 0;
    } else {
        sign = stored < piece ? -1 : stored > piece ? 1 : 0;
    }
    return verdict(qp->op, sign);
}

}  // namespace

const attrlist &ki_catinfo_default_attrs() { return kDefaultAttrs; }
const attrlist &ki_catinfo_nfs_attrs() { return kNFSAttrs; }

size_t ki_catinfo_record_size() {
    static const size_t size =
        std::min(kCatInfoRecordMax, std::max(kCatInfoRecordMin, fsi_attr_size(&kDefaultAttrs)));
    return size;
}

size_t ki_catinfo_offset(const attrlist &one) { return fsi_attr_offset(&kDefaultAttrs, &one); }

const char *ki_catinfo_name(const uint8_t *record) {
    const size_t at = ki_catinfo_offset(kNameAttr);
    return record && at ? fsi_attr_string(record, record + at) : nullptr;
}

double ki_catinfo_time(const uint8_t *pair) {
    const int64_t sec = static_cast<int64_t>(host::record_u64(pair));
    const int64_t nsec = static_cast<int64_t>(host::record_u64(pair + 8));
    return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9 -
           kTSAbsoluteTimeIntervalSince1970;
}

// ---- CatInfoGotten ------------------------------------------------------------------------------

CatInfoGotten::CatInfoGotten(KIRef index, KIUserCtxRef user, bool noCredential, db_obj *object,
                             const uint8_t *record)
    : index_(index),
      user_(user),
      noCredential_(noCredential),
      object_(object),
      record_(record),
      recordFilled_(record != nullptr) {
    const auto supports = ki_query_seams().supportsCreationDate;
    supportsCreationDate_ = !index || !supports || supports(index);
}

CatInfoGotten::~CatInfoGotten() {
    std::free(recordOwned_);
    std::free(name_);
    delete nodeRef_;
    if (values_) TSRelease(values_);
    std::free(pathBuffer_);
}

uint64_t CatInfoGotten::oid() {
    db_obj *o = dbo();
    return o ? o->oid : 0;
}

void CatInfoGotten::releaseFlush(db_obj *object) {
    if (object) db_release_obj(object);
}

void CatInfoGotten::get() {
    if (recordFilled_) return;
    recordFilled_ = true;
    const size_t size = ki_catinfo_record_size();
    recordOwned_ = static_cast<uint8_t *>(std::calloc(1, size));
    record_ = recordOwned_;
    if (!recordOwned_) return;
    const char *path = fastPath();
    if (!path || !*path) return;
    if (supportsCreationDate_) {
        if (host::getattrlist_at(AT_FDCWD, path, &kDefaultAttrs, recordOwned_, size,
                                 host::kAttrNoFollow) != 0)
            std::memset(recordOwned_, 0, size);
        return;
    }
    std::call_once(gNFSOnce,
                   [] { fsi_attr_mapping_descriptor(&kNFSAttrs, &kDefaultAttrs, &gNFSMapping); });
    const size_t scratchSize = fsi_attr_size(&kNFSAttrs);
    auto *scratch = static_cast<uint8_t *>(std::calloc(1, scratchSize));
    if (!scratch) return;
    if (host::getattrlist_at(AT_FDCWD, path, &kNFSAttrs, scratch, scratchSize,
                             host::kAttrNoFollow) == 0)
        (void)fsi_copy_attr(&gNFSMapping, scratch, recordOwned_);
    std::free(scratch);
}

const uint8_t *CatInfoGotten::catInfo() {
    get();
    static const uint8_t kZero[kCatInfoRecordMax] = {};
    return record_ ? record_ : kZero;
}

const char *CatInfoGotten::fastPath() {
    if (fastPath_) return fastPath_;
    QVCredential credential;
    const QVCredential *use = nullptr;
    if (!noCredential_ && user_ && ki::user_ctx_credential(user_, &credential)) use = &credential;
    if (!pathBuffer_) pathBuffer_ = static_cast<char *>(std::calloc(1, 1024));
    const auto lookup = ki_query_seams().cPathForOid;
    const char *found =
        pathBuffer_ && index_ && lookup ? lookup(index_, oid(), pathBuffer_, use) : nullptr;
    fastPath_ = found ? found : "";
    return fastPath_;
}

const char *CatInfoGotten::fastPath_Credentialed() {
    if (fastPath_ && *fastPath_) return fastPath_;
    if (!pathBuffer_) pathBuffer_ = static_cast<char *>(std::calloc(1, 1024));
    const auto lookup = ki_query_seams().cPathForOid;
    if (!pathBuffer_ || !index_ || !lookup) return nullptr;
    return lookup(index_, oid(), pathBuffer_, nullptr);
}

const uint16_t *CatInfoGotten::name() {
    if (name_) return name_;
    const uint8_t *record = catInfo();
    name_ = static_cast<uint16_t *>(std::calloc(256, sizeof(uint16_t)));
    if (!name_) {
        static const uint16_t kEmpty[256] = {};
        return kEmpty;
    }
    if (const char *s = record_name(record)) {
        const auto *b = reinterpret_cast<const uint8_t *>(s);
        name_[0] = static_cast<uint16_t>(
            ConvertUTF8toUTF16(b, b + std::strlen(s), name_ + 1, name_ + 256));
    }
    return name_;
}

const HNRef *CatInfoGotten::hnref(bool *isDirectory) {
    const uint8_t *record = catInfo();
    const size_t typeAt = ki_catinfo_offset(kObjTypeAttr);
    if (isDirectory)
        *isDirectory = typeAt && host::record_u32(record + typeAt) == kObjTypeDirectory;
    if (!nodeRefTried_) {
        nodeRefTried_ = true;
        const char *path = fastPath();
        auto *ref = new HNRef;
        if (path && *path && HNPathMakeRef(path, ref) == 0)
            nodeRef_ = ref;
        else
            delete ref;
    }
    return nodeRef_;
}

const HNRef *CatInfoGotten::hnref() {
    bool scratch = false;
    return hnref(&scratch);
}

TSMutableDictionaryRef CatInfoGotten::values() {
    if (!values_)
        values_ = TSDictionaryCreateMutable(nullptr, 0, &kTSTypeDictionaryKeyCallBacks,
                                            &kTSTypeDictionaryValueCallBacks);
    return values_;
}

CatInfoGotten_SDB::CatInfoGotten_SDB(KIRef index, db_obj *object, KIUserCtxRef user,
                                     bool noCredential)
    : CatInfoGotten_DB(index, user, noCredential, object, nullptr) {}

CatInfoGotten_OID::CatInfoGotten_OID(KIRef index, uint64_t oid, KIUserCtxRef user)
    : CatInfoGotten_DB(index, user, false, nullptr, nullptr), oid_(oid) {}

CatInfoGotten_OID::CatInfoGotten_OID(KIRef index, uint64_t oid, db_obj *object, KIUserCtxRef user)
    : CatInfoGotten_DB(index, user, false, object, nullptr), oid_(oid), read_(object != nullptr) {}

CatInfoGotten_OID::~CatInfoGotten_OID() { releaseFlush(object_); }

db_obj *CatInfoGotten_OID::dbo() {
    if (!read_) {
        read_ = true;
        const auto read = ki_query_seams().objForOID;
        if (!object_ && index_ && read) object_ = read(index_, oid_);
    }
    return object_;
}

CatInfoGotten_AttrListData::CatInfoGotten_AttrListData(const void *record, uint64_t oid,
                                                       KIRef index, KIUserCtxRef user,
                                                       db_obj *object, bool noCredential)
    : CatInfoGotten(index, user, noCredential, object, static_cast<const uint8_t *>(record)),
      oid_(oid),
      read_(object != nullptr) {
    blank_.oid = oid;
}

CatInfoGotten_AttrListData::~CatInfoGotten_AttrListData() { releaseFlush(object_); }

db_obj *CatInfoGotten_AttrListData::dbo() {
    if (!read_) {
        read_ = true;
        const auto read = ki_query_seams().objForOID;
        if (!object_ && index_ && read) object_ = read(index_, oid_);
    }
    return object_;
}

db_obj *CatInfoGotten_AttrListData::forceDbo() {
    db_obj *o = dbo();
    return o ? o : &blank_;
}

// ---- Comparisons --------------------------------------------------------------------------------

int compare_fs_factor(query_piece *qp, void **cache, CatInfoGotten *view) {
    if (!qp || !qp->field || !view) return 0;
    if (qp->value && std::strcmp(qp->value, "*") == 0) return 1;
    if (std::strcmp(qp->field, "kQVItemFSName") == 0) {
        const char *name = record_name(view->catInfo());
        if (convert_value_to_type(DBF_STRING, qp) != 0) return 0;
        uint32_t element = kQueryElementSizeUnknown;
        return db_compare_val(DBF_STRING, qp, name ? name : "", &element, 0, 0, nullptr);
    }
    const KIFSFieldInfo *info = cache ? static_cast<const KIFSFieldInfo *>(*cache) : nullptr;
    if (!info) {
        const auto lookup = ki_query_seams().fsFieldInfo;
        info = lookup ? lookup(qp->field) : nullptr;
        if (!info) return 0;
        if (cache) *cache = const_cast<KIFSFieldInfo *>(info);
    }
    const uint8_t *record = view->catInfo();
    if (info->value) {
        TSTypeRef value = info->value(info, &kDefaultAttrs, record, view->user());
        if (!value) return 0;
        DBTypeConverter field(value);
        TSRelease(value);
        if (!field.data()) return 0;
        if (field.type() == DBF_STRING) {
            if (convert_value_to_type(DBF_STRING, qp) != 0) return 0;
            uint32_t element = kQueryElementSizeUnknown;
            return db_compare_val(DBF_STRING, qp, field.data(), &element, 0, 0, nullptr);
        }
        if (convert_value_to_type(field.type(), qp) != 0) return 0;
        return compare_value(qp, field.type(), field.length(),
                             static_cast<const uint8_t *>(field.data()), false);
    }
    const size_t at = ki_catinfo_offset(info->returned);
    if (!at || at + info->size > ki_catinfo_record_size()) return 0;
    return compare_value(qp, info->type, info->size, record + at, true);
}

int compare_fs_name(query_piece *qp, CatInfoGotten *view) {
    if (!qp || !view) return 0;
    const uint16_t *name = view->name();
    char utf8[1024];
    if (ConvertUTF16toCanonicalUTF8(name + 1, name + 1 + name[0], utf8, utf8 + sizeof utf8) != 0)
        return 0;
    if (convert_value_to_type(DBF_STRING, qp) != 0) return 0;
    uint32_t element = kQueryElementSizeUnknown;
    return db_compare_val(DBF_STRING, qp, utf8, &element, 0, 0, nullptr);
}
