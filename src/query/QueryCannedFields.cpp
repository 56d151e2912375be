// The computed-field name table and the process-wide dictionaries that computed fields read.
// The association values were found by search over these 43 names: every name hashes to its own
// slot below 72, and unused characters carry 72 so that any name containing one misses at once.
#include "query/QueryCannedFields.h"

#include "query/QueryComputedFields.h"

#include <array>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>

#include "base/KIHash.h"
#include "host/typeids/YTTypes.h"

namespace {

// clang-format off
const uint8_t kAssoValues[256] = {
    72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72,
    72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72,
    72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72,
    72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72,
    72, 72, 27, 24, 10, 2, 21, 4, 72, 2, 72, 17, 72, 23, 2, 4,
    72, 72, 22, 26, 11, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72,
    72, 7, 17, 3, 17, 1, 72, 72, 3, 20, 72, 72, 7, 1, 9, 10,
    16, 72, 9, 13, 0, 6, 4, 26, 72, 19, 23, 72, 72, 72, 72, 72,
    72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72,
    72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72,
    72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72,
    72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72,
    72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72,
    72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72,
    72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72,
    72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72,
};
constexpr ki_cannedattr_struct kWordList[CannedFieldTable::kSlotCount] = {
    {nullptr, nullptr, nullptr, nullptr},  // 0
    {nullptr, nullptr, nullptr, nullptr},  // 1
    {nullptr, nullptr, nullptr, nullptr},  // 2
    {nullptr, nullptr, nullptr, nullptr},  // 3
    {nullptr, nullptr, nullptr, nullptr},  // 4
    {nullptr, nullptr, nullptr, nullptr},  // 5
    {nullptr, nullptr, nullptr, nullptr},  // 6
    {nullptr, nullptr, nullptr, nullptr},  // 7
    {nullptr, nullptr, nullptr, nullptr},  // 8
    {nullptr, nullptr, nullptr, nullptr},  // 9
    {nullptr, nullptr, nullptr, nullptr},  // 10
    {nullptr, nullptr, nullptr, nullptr},  // 11
    {nullptr, nullptr, nullptr, nullptr},  // 12
    {nullptr, nullptr, nullptr, nullptr},  // 13
    {nullptr, nullptr, nullptr, nullptr},  // 14
    {nullptr, nullptr, nullptr, nullptr},  // 15
    {nullptr, nullptr, nullptr, nullptr},  // 16
    {nullptr, nullptr, nullptr, nullptr},  // 17
    {nullptr, nullptr, nullptr, nullptr},  // 18
    {nullptr, nullptr, nullptr, nullptr},  // 19
    {nullptr, nullptr, nullptr, nullptr},  // 20
    {"kQVItemFSName", ki_getFilesystemField, ki_matchFilesystemName, nullptr},  // 21
    {"_kQVItemFileId", ki_dboFileId, ki_dboFileIdMatches, nullptr},  // 22
    {"kQVItemLabelIDs", ki_getLabelIDs, ki_matchLabelIDs, nullptr},  // 23
    {nullptr, nullptr, nullptr, nullptr},  // 24
    {nullptr, nullptr, nullptr, nullptr},  // 25
    {nullptr, nullptr, nullptr, nullptr},  // 26
    {nullptr, nullptr, nullptr, nullptr},  // 27
    {"kQVItemFSLocked", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 28
    {nullptr, nullptr, nullptr, nullptr},  // 29
    {"_kQVItemFSGroupId", ki_fsGroupIdAttr, ki_fsGroupIdMatch, nullptr},  // 30
    {"_kQVItemCachedTextContent", ki_getCachedTextContent, nullptr, nullptr},  // 31
    {"kQVItemFSInvisible", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 32
    {"_kQVItemCachedIcon", ki_getCachedCachedIcon, nullptr, nullptr},  // 33
    {"kQVStoreAccumulatedSizes", ki_getAccumulatedSizes, nullptr, nullptr},  // 34
    {nullptr, nullptr, nullptr, nullptr},  // 35
    {"_kQVItemFSDataSize", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 36
    {"_kQVItemSyntheticGroupId", ki_legacyGroupIdAttr, nullptr, nullptr},  // 37
    {"kQVItemFSLabel", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 38
    {"kQVStoreLastHealthCheck", ki_getHealthCheckDate, nullptr, nullptr},  // 39
    {"kQVItemFSCreatorCode", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 40
    {"kQVItemFSCreationDate", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 41
    {"kQVItemFSFileId", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 42
    {"kQVItemFSHasCustomIcon", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 43
    {"_kQVItemSDBInfo", ki_getSDBInfo, nullptr, nullptr},  // 44
    {"kQVItemFSNodeCount", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 45
    {nullptr, nullptr, nullptr, nullptr},  // 46
    {"_kQVItemServerVersion", ki_getServerVersion, nullptr, nullptr},  // 47
    {"kQVItemFSContentChangeDate", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 48
    {"kQVQueryResultMatchedFields", ki_dboMatchingAttributes, nullptr, nullptr},  // 49
    {"_kQVItemFSForkSize", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 50
    {nullptr, nullptr, nullptr, nullptr},  // 51
    {"kQVItemFSTypeCode", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 52
    {"_kQVItemFSDisplayName", ki_getFSDisplayName, nullptr, nullptr},  // 53
    {"_kQVItemFSRsrcSize", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 54
    {"kQVItemDirviewOpenDate", ki_getDirviewOpenDate, nullptr, nullptr},  // 55
    {"kQVItemFSSize", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 56
    {"kQVItemFSDirviewFlags", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 57
    {"kQVItemAttributeChangeDate", ki_dboLastModAttr, ki_dboLastModMatches, nullptr},  // 58
    // slot 59
    {"kQVQueryResultMatchedDisplayNameField", ki_dboDisplayNameMatchingAttributes, nullptr, nullptr},
    {"_kQVItemFSSize", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 60
    {"kQVItemFSIsExtensionHidden", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 61
    {"kQVItemFSOwnerGroupID", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 62
    {"_kQVItemOnBootVolume", ki_getOnBootVolumeField, nullptr, nullptr},  // 63
    {"kQVItemFSOwnerUserID", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 64
    {"_kQVItemAllNewestSnapshotDates", ki_getRVLifeEnd, nullptr, ki_CollectRVLifeEnd},  // 65
    {"_kQVItemFSContentType", ki_fsContentTypeAttr, ki_fsContentTypeMatch, nullptr},  // 66
    {"_kQVItemAllOldestSnapshotDates", ki_getRVLifeBegin, nullptr, ki_CollectRVLifeBegin},  // 67
    {"_kQVItemFSDisplayKind", ki_getFSDisplayKind, ki_fsKindMatch, nullptr},  // 68
    {"kQVItemFSIsStationery", ki_getFilesystemField, ki_matchFilesystemField, nullptr},  // 69
    // slot 70
    {"_kQVItemFSContentTypeTree", ki_fsContentTypeTreeAttr, ki_fsContentTypeTreeMatch, nullptr},
    {"kQVQueryResultTopMatchedField", ki_dboTopMatchingAttribute, nullptr, nullptr},  // 71
};
// clang-format on

constexpr auto kWordLengths = [] {
    std::array<uint8_t, CannedFieldTable::kSlotCount> lengths{};
    for (unsigned i = 0; i < CannedFieldTable::kSlotCount; ++i)
        if (const char *n = kWordList[i].name)
            while (n[lengths[i]]) ++lengths[i];
    return lengths;
}();

// Importance of matched attributes for the top matched field.
struct Importance {
    const char *name;
    float value;
};
// clang-format off
const Importance kImportance[] = {
    {"kQVItemTextContent", 0.1f},
    {"kQVItemEditors", 0.2f}, {"kQVItemProjects", 0.2f}, {"kQVItemAlbum", 0.2f},
    {"kQVItemComposer", 0.2f}, {"kQVItemLyricist", 0.2f}, {"kQVItemMusicalGenre", 0.2f},
    {"kQVItemOrganizations", 0.2f}, {"kQVItemPublishers", 0.2f}, {"kQVItemContributors", 0.2f},
    {"kQVItemCoverage", 0.2f}, {"kQVItemIdentifier", 0.2f}, {"kQVItemCreator", 0.2f},
    {"kQVItemCity", 0.2f}, {"kQVItemStateOrProvince", 0.2f}, {"kQVItemCountry", 0.2f},
    {"kQVItemInformation", 0.2f}, {"kQVItemDirector", 0.2f}, {"kQVItemProducer", 0.2f},
    {"kQVItemGenre", 0.2f}, {"kQVItemPerformers", 0.2f},
    {"kQVItemKeywords", 0.5f}, {"kQVItemAuthors", 0.5f}, {"kQVItemParticipants", 0.5f},
    {"kQVItemAlternateNames", 0.5f}, {"kQVItemNamedLocation", 0.5f},
    {"kQVItemDescription", 0.5f}, {"kQVItemHeadline", 0.5f},
    {"kQVItemRecipients", 0.7f}, {"kQVItemSubject", 0.7f}, {"kQVItemDirviewComment", 0.7f},
    {"kQVItemEmailAddresses", 0.7f}, {"kQVItemInstantMessageAddresses", 0.7f},
    {"kQVItemAuthorEmailAddresses", 0.7f}, {"kQVItemRecipientEmailAddresses", 0.7f},
    {"kQVItemAuthorAddresses", 0.7f}, {"kQVItemRecipientAddresses", 0.7f},
    {"kQVItemTitle", 0.9f},
    {"kQVItemDisplayName", 1.0f},
};
// clang-format on
static_assert(std::size(kImportance) == 39);

// Keys are C strings that live as long as the process: no retain or release.
Boolean cstr_equal(const void *a, const void *b) {
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}
TSHashCode cstr_hash(const void *value) {
    const char *s = static_cast<const char *>(value);
    return super_fast_hash(s, static_cast<int64_t>(std::strlen(s)));
}
TSStringRef cstr_describe(const void *value) {
    return TSStringCreateWithCString(nullptr, static_cast<const char *>(value),
                                     kTSStringEncodingUTF8);
}
const TSDictionaryKeyCallBacks kCStringKeys = {0,          nullptr,  nullptr, cstr_describe,
                                               cstr_equal, cstr_hash};

std::once_flag gImportanceOnce;
TSDictionaryRef gImportance = nullptr;  // written once under gImportanceOnce

void build_importance() {
    TSMutableDictionaryRef dict = TSDictionaryCreateMutable(
        nullptr, std::size(kImportance), &kCStringKeys, &kTSTypeDictionaryValueCallBacks);
    for (const Importance &row : kImportance) {
        TSNumberRef number = TSNumberCreate(nullptr, kTSNumberFloat32Type, &row.value);
        TSDictionaryAddValue(dict, row.name, number);
        TSRelease(number);
    }
    gImportance = dict;
}

// First published copy wins; a racing builder releases its own.
std::atomic<TSDictionaryRef> gGroups{nullptr};

TSDictionaryRef build_groups() {
    size_t count = 0;
    const ki::typeids::TypeRow *rows = ki::typeids::type_rows(&count);
    TSMutableDictionaryRef dict = TSDictionaryCreateMutable(
        nullptr, static_cast<TSIndex>(count), &kTSTypeDictionaryKeyCallBacks, nullptr);
    for (size_t i = 0; i < count; ++i) {
        if (!rows[i].group) continue;
        TSStringRef key = TSStringCreateWithCString(nullptr, rows[i].id, kTSStringEncodingUTF8);
        TSDictionaryAddValue(dict, key, reinterpret_cast<const void *>(uintptr_t{rows[i].group}));
        TSRelease(key);
    }
    return dict;
}

}  // namespace

unsigned CannedFieldTable::hash(const char *str, size_t len) {
    unsigned h = static_cast<unsigned>(len);
    if (len >= 18) h += kAssoValues[static_cast<unsigned char>(str[17])];
    h += kAssoValues[static_cast<unsigned char>(str[11])];
    h += kAssoValues[static_cast<unsigned char>(str[10])];
    return h;
}

const ki_cannedattr_struct *CannedFieldTable::in_word_set(const char *str, size_t len) {
    if (!str || len < kMinWordLength || len > kMaxWordLength) return nullptr;
    unsigned key = hash(str, len);
    if (key > kMaxHashValue) return nullptr;
    const ki_cannedattr_struct &entry = kWordList[key];
    // The slot's length first: the caller's bytes need not be NUL-terminated.
    if (!entry.name || kWordLengths[key] != len || *str != *entry.name) return nullptr;
    if (std::memcmp(str + 1, entry.name + 1, len - 1) != 0) return nullptr;
    return &entry;
}

const ki_cannedattr_struct &CannedFieldTable::slot(unsigned i) { return kWordList[i]; }

TSDictionaryRef ki_importanceDictionary() {
    std::call_once(gImportanceOnce, build_importance);
    return gImportance;
}

float ki_attributeImportance(const char *name) {
    if (!name) return 0;
    auto number = static_cast<TSNumberRef>(TSDictionaryGetValue(ki_importanceDictionary(), name));
    float value = 0;
    if (number) TSNumberGetValue(number, kTSNumberFloat32Type, &value);
    return value;
}

TSDictionaryRef ki_contentTypeGroupDictionary() {
    TSDictionaryRef dict = gGroups.load(std::memory_order_acquire);
    if (dict) return dict;
    TSDictionaryRef built = build_groups();
    if (gGroups.compare_exchange_strong(dict, built, std::memory_order_acq_rel)) return built;
    TSRelease(built);
    return dict;
}

int ki_contentTypeGroup(TSStringRef id) {
    if (!id) return 0;
    const void *value = nullptr;
    if (!TSDictionaryGetValueIfPresent(ki_contentTypeGroupDictionary(), id, &value)) return 0;
    return static_cast<int>(reinterpret_cast<uintptr_t>(value));
}
