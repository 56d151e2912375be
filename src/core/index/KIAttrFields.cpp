// Field rules of item attributes and the read-back of named attributes.
#include "core/index/KIAttrFields.h"

#include <host/QVPlistBytes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/KILog.h"
#include "store/datastore/KIFieldConvert.h"
#include "core/index/KestrumIndex.h"
#include "core/user/KIUserCtx.h"
#include "host/plistbytes/PlistFormat.h"
#include "query/QueryAttrRewrite.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/QVPlistBytesAdditions.h"

// Turns item attributes into fields of an object record and reads named fields back as a property
// list. Plain attributes go through setAttributesLockedApplier, which maps the name, adds the
// schema's flags and may wrap the value, and then setOneFieldLocked, which adds the flags of the
// name itself and picks the store's write mode. Localized attributes go through
// setLocalizedAttributesLocked, which packs the texts and language tags of one name into two work
// areas and writes them as a single field. ki_getAttr is the way back and writes nothing to the
// store.
const char *gKIKeywordsFieldName = "com_kestrum_SystemPrefs_keywords";
const char *gKIMailAttributePrefix = "com_kestrum_mail_";

namespace {

constexpr size_t kNameBuffer = 256;
// Room for all texts of one localized attribute together, not for each text; LocalizedPairs::add
// refuses the pair that would pass it.
constexpr size_t kLocalizedTextArea = 128 * 1024;
constexpr size_t kLocalizedTagArea = 32 * 1024;
constexpr int kStoreKept = 1;  // the weak delete left a protected field alone

// A name shorter than the prefix fails at its terminating zero, and a name equal to the prefix
// matches.
bool starts(const char *s, const char *prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Null has no type here, so dictionary values and array elements can be tested without a check
// first.
bool is_type(TSTypeRef v, TSTypeID id) { return v && TSGetTypeID(v) == id; }

// A name as UTF-8: inline for short names, heap beyond.
class NameText {
public:
    // Text given as cname is borrowed and must outlive this object; name is then not looked at and
    // length() stays 0.
    NameText(TSStringRef name, const char *cname) {
        if (cname) {
            text_ = cname;
            return;
        }
        text_ = fastUTF8String(name, &length_, buffer_, sizeof buffer_);
        // The converter answers with the given buffer when the name fits and with heap memory
        // otherwise, so comparing pointers tells whether there is something to free.
        if (text_ != buffer_) heap_ = const_cast<char *>(text_);
    }
    ~NameText() { std::free(heap_); }
    // A copy would point into the other object's buffer, or free the same heap text twice.
    NameText(const NameText &) = delete;
    NameText &operator=(const NameText &) = delete;
    const char *get() const { return text_; }
    // Bytes of the converted name with its terminating zero; 0 for a name given as C text.
    uint32_t length() const { return length_; }

private:
    char buffer_[kNameBuffer];
    const char *text_ = nullptr;
    char *heap_ = nullptr;
    uint32_t length_ = 0;
};

// Both prefixes are four bytes long, which is the skip setAttributesLockedApplier uses for its
// schema lookup.
bool has_field_prefix(const char *name) { return starts(name, ":EA:") || starts(name, ":PR:"); }

// Flags the stored name earns from its prefix and its first matching name rule; *stored points
// past the prefix.
uint16_t name_flags(const char *name, const char **stored) {
    uint16_t flags = 0;
    *stored = name;
    // The prefix is cut off before the name rules run, so both can add flags: ":EA:kQVLabel_x" is
    // stored as "kQVLabel_x" with 0x0800 | 0x0004 = 0x0804.
    if (starts(name, ":EA:")) {
        flags |= kKIFieldExtended;
        *stored = name + 4;
    } else if (starts(name, ":PR:")) {
        flags |= kKIFieldExtended | kKIFieldLabel;
        *stored = name + 4;
    }
    const char *n = *stored;
    static const char kOldest[] = "_kRetrovaneOldestSnapshot";
    static const char kNewest[] = "_kRetrovaneNewestSnapshot";
    if (starts(n, "kQVLabel_")) {
        flags |= kKIFieldLabel;
    } else if (starts(n, kOldest) || starts(n, kNewest)) {
        flags |= kKIFieldImporter | kKIFieldExtended;
        // The two snapshot stems have the same length, 25 bytes, so one sizeof serves both. The
        // localized flag needs at least two more bytes after the stem: a name of 27 bytes gets it,
        // one of 26 does not.
        if (std::strlen(n) >= sizeof kOldest - 1 + 2) flags |= kKIFieldImporterLocalized;
    } else if (starts(n, "_kQV")) {
        flags |= kKIFieldNoSearch | kKIFieldInternal;
    }
    return flags;
}

// Names whose plain updates replace even an importer's value.
bool replaces_importer_value(const char *n) {
    // The mail rule matches a prefix; the other names must match in full. setOneFieldLocked asks
    // with the name whose ":EA:" or ":PR:" is already removed.
    return starts(n, gKIMailAttributePrefix) || !std::strcmp(n, "kQVItemUserTags") ||
           !std::strcmp(n, "kQVItemDirviewComment") || !std::strcmp(n, "_kQVItemDirviewLabel") ||
           !std::strcmp(n, "_kQVItemSizingIsNeeded") || !std::strcmp(n, "kQVItemSubject");
}

bool field_byte_set(datastore_info *store, db_obj *object, const char *name) {
    db_field *field = nullptr;
    void *value = nullptr;
    // A missing object, a failed read and an absent field all answer false, and the length is
    // tested before the first byte is read.
    if (!object || db_get_field(store, object, name, &field, &value) != 0 || !field) return false;
    return field->data_len > 0 && static_cast<const uint8_t *>(value)[0] != 0;
}

}  // namespace

QVPlistObject getAttributeDict(QVPlistContainerRef schema) {
    QVPlistObject out;
    if (!schema) return out;
    const char *const keys[] = {"Attributes", nullptr};
    // A value of another type under the key is dropped as if the key were absent, so callers need
    // to test only valid.
    if (!QVPlistContainerGetPlistObjectAtKeyArray(schema, keys, &out) ||
        out.reference.type != plistfmt::kTagDictionary)
        out = QVPlistObject{};
    return out;
}

namespace {

constexpr size_t kDescribedNameLimit = 4096;  // longer names (with the zero) have no description

// The rule flags of a name given as UTF-8; length counts its bytes and the terminating zero.
uint16_t flags_from_attributes(const QVPlistObject &attributes, const char *text, size_t length) {
    // The limit equals the buffer of getFlagsFromAttributes, so both ways into the lookup agree:
    // 4096 bytes with the zero are still looked up, 4097 give no flags.
    if (length > kDescribedNameLimit) return 0;
    QVPlistObject description;
    if (!QVPlistDictionaryGetPlistObjectForKey(attributes.buffer, attributes, text, -1,
                                               &description) ||
        description.reference.type != plistfmt::kTagDictionary)
        return 0;
    static const struct {
        const char *key;
        uint16_t flag;
    } kRules[] = {{"uniqued", kKIFieldUniqued},
                  {"multivalued", kKIFieldMultivalued},
                  {"nosearch", kKIFieldNoSearch}};
    uint16_t flags = 0;
    for (const auto &rule : kRules) {
        QVPlistObject v;
        // Only a Boolean that is true sets its flag; a number or a string under the key counts as
        // unset. True "uniqued" and "nosearch" together give 0x0010 | 0x0100 = 0x0110.
        if (QVPlistDictionaryGetPlistObjectForKey(description.buffer, description, rule.key, -1,
                                                  &v) &&
            v.reference.type == plistfmt::kTagBoolean && QVPlistBooleanGetValue(v.buffer, v))
            flags |= rule.flag;
    }
    return flags;
}

}  // namespace

uint16_t getFlagsFromAttributes(const QVPlistObject &attributes, TSStringRef name) {
    if (!attributes.valid || !name) return 0;
    char buffer[kDescribedNameLimit];
    uint32_t len = 0;
    const char *text = fastUTF8String(name, &len, buffer, sizeof buffer);
    // Another pointer than the buffer means the name is over the limit, so the heap text is freed
    // and the name has no rule flags.
    if (text != buffer) {
        std::free(const_cast<char *>(text));
        return 0;
    }
    return flags_from_attributes(attributes, text, len);
}

// Three outcomes by value: null removes the field, an array is rebuilt element by element, and
// anything else is written as one value. Failures of the store are not reported to the caller.
void setOneFieldLocked(TSStringRef name, const char *cname, TSTypeRef value, datastore_info *store,
                       db_obj **object, uint16_t fieldFlags, bool weak, bool keepMode,
                       bool searchableAlternates) {
    // Must stay alive to the end of the function, because stored points into its text.
    NameText full(name, cname);
    const char *stored = nullptr;
    uint16_t flags = fieldFlags | name_flags(full.get(), &stored);
    kiLogDebug(LOG_STORE, "Trying to store %s = %@", stored, value);

    // No value and the null object both mean removal. Under weak the store may keep a protected
    // field, which needs no handling because nothing is written afterwards.
    if (!value || is_type(value, TSNullGetTypeID())) {
        (void)db_delete_field_weak(store, object, stored, weak);
        return;
    }
    if (is_type(value, TSArrayGetTypeID())) {
        // The old field goes before any element is added; if the store kept it, the new array is
        // dropped whole. An empty array therefore amounts to a removal.
        if (db_delete_field_weak(store, object, stored, weak) == kStoreKept) return;
        TSArrayRef array = static_cast<TSArrayRef>(value);
        const TSIndex n = TSArrayGetCount(array);
        if (n == 0) return;
        bool first = true;
        for (TSIndex i = 0; i < n; ++i) {
            DBTypeConverter element(TSArrayGetValueAtIndex(array, i));
            // Elements without a field form are skipped, and first is cleared only after an
            // element was handed to the store. With such an element in front of "a" and "b", "a"
            // still goes in with DB_ADD_REPLACE and the multivalued flag, and "b" is appended.
            if (!element.data()) continue;
            uint16_t f = flags | element.flags();
            // On an item marked as excluded, alternate names are stored but kept out of search
            // unless the caller asked for them to be searchable. The mark must be in the object's
            // header before this runs.
            if (!(f & kKIFieldNoSearch) && ((*object)->flags & kKIObjExcludedMark) &&
                !searchableAlternates && !std::strcmp(stored, "kQVItemAlternateNames"))
                f |= kKIFieldNoSearch;
            // The store refuses an element whose type differs from the array's: skipped.
            (void)db_add_field(store, object, first ? DB_ADD_REPLACE : DB_ADD_APPEND, stored, 0,
                               first ? (f | kKIFieldMultivalued) : f, element.type(),
                               element.data(), int32_t(element.length()));
            first = false;
        }
        return;
    }
    DBTypeConverter converted(value);
    // Unlike the null case, a value that cannot be converted leaves the existing field as it is.
    if (!converted.data()) return;
    // The forced mode holds for weak and keepMode calls and for the names in
    // replaces_importer_value. Other plain updates step down to DB_ADD_REPLACE: a plain
    // "kQVItemSubject" is forced, a plain "kQVItemAlternateNames" is not. A plain comment is also
    // flagged as if an importer had written it.
    int mode = DB_ADD_FORCE_REPLACE;
    if (!weak && !keepMode) {
        if (!replaces_importer_value(stored))
            mode = DB_ADD_REPLACE;
        else if (!std::strcmp(stored, "kQVItemDirviewComment"))
            flags |= kKIFieldImporter | kKIFieldExtended;
    }
    (void)db_add_field(store, object, mode, stored, 0, flags | converted.flags(), converted.type(),
                       converted.data(), int32_t(converted.length()));
}

// The later generation has its own name table, so a name must be mapped with the table of the
// index it is stored in. ki_stored_name takes the null answer as "no mapping".
TSDictionaryRef ki_store_names(KIRef index) {
    if (!index || index->legacy_ci()) return nullptr;
    return index->has_flag(kKIFlagLaterGeneration) ? ki_ferrow_attr_rewriteDict()
                                                   : ki_attr_rewriteDict();
}

TSStringRef ki_stored_name(TSDictionaryRef storeNames, TSStringRef name) {
    // Names without the kQVItemFS prefix are never looked up, even if the dictionary had them. The
    // result is not retained: it is either the argument or a value the dictionary holds.
    if (!storeNames || !name || !TSStringHasPrefix(name, TSSTR("kQVItemFS"))) return name;
    const void *mapped = TSDictionaryGetValue(storeNames, name);
    return mapped ? static_cast<TSStringRef>(mapped) : name;
}

void setAttributesLockedApplier(const void *key, const void *value, void *context) {
    auto *ctx = static_cast<KIApplierContext *>(context);
    // Entries whose key is not a string are passed over, since the key is used as a string from
    // here on.
    if (!is_type(static_cast<TSTypeRef>(key), TSStringGetTypeID())) return;
    TSStringRef name = ki_stored_name(ctx->storeNames, static_cast<TSStringRef>(key));
    TSTypeRef v = static_cast<TSTypeRef>(value);
    uint16_t flags = ctx->baseFlags;
    TSTypeRef wrapped = nullptr;
    // The name is converted once: the schema lookup and the field take the same text.
    NameText text(name, nullptr);
    if (ctx->attributes) {
        // The schema is asked without the prefix, while the full text goes on to
        // setOneFieldLocked, which still needs the prefix for its flags. For ":EA:abc" the length
        // is 8 with the zero, and "abc" is looked up with length 4.
        const size_t skip = has_field_prefix(text.get()) ? 4 : 0;
        if (ctx->attributes->valid)
            flags |=
                flags_from_attributes(*ctx->attributes, text.get() + skip, text.length() - skip);
        // A single value of a multivalued attribute becomes an array of one, so that it takes the
        // array path of setOneFieldLocked. A null pointer is left alone and still removes the
        // field.
        if ((flags & kKIFieldMultivalued) && !is_type(v, TSArrayGetTypeID()) && v) {
            const void *one[1] = {v};
            wrapped = TSArrayCreate(nullptr, one, 1, &kTSTypeArrayCallBacks);
            v = wrapped;
        }
    }
    setOneFieldLocked(name, text.get(), v, ctx->store, ctx->object, flags, ctx->weak, ctx->keepMode,
                      ctx->searchableAlternates);
    if (wrapped) TSRelease(wrapped);
}

namespace {

// The (text, language) pairs of one localized attribute, laid out in the two areas.
struct LocalizedPairs {
    // The three vectors run in step: entry i of each belongs to the same pair. The pointers lead
    // into the areas, which must outlive the call that stores the field.
    std::vector<const char *> texts, tags;
    std::vector<int32_t> lengths;
    char *textArea = nullptr, *tagArea = nullptr;
    size_t textUsed = 0, tagUsed = 0;

    // 0, or 7 when the pair does not fit.
    int add(TSStringRef language, TSTypeRef value) {
        // A value that is not a string is skipped without an error, so the other languages are
        // still stored.
        if (!is_type(value, TSStringGetTypeID())) return 0;
        uint32_t tlen = 0, llen = 0;
        char tb[1024], lb[256];
        const char *t = fastUTF8String(value, &tlen, tb, sizeof tb);
        const char *l = fastUTF8String(language, &llen, lb, sizeof lb);
        int err = 0;
        // Both lengths count the terminating zero; texts are packed without it and tags with it.
        // For "en" and "Hello" tlen is 6 and llen 3, so the next text starts at offset 5 and the
        // next tag at 3. A pair that fills an area exactly still fits.
        if (textUsed + tlen - 1 > kLocalizedTextArea || tagUsed + llen > kLocalizedTagArea) {
            err = ki::kErrTooBig;
        } else {
            std::memcpy(textArea + textUsed, t, tlen - 1);
            std::memcpy(tagArea + tagUsed, l, llen);
            texts.push_back(textArea + textUsed);
            lengths.push_back(int32_t(tlen - 1));
            tags.push_back(tagArea + tagUsed);
            textUsed += tlen - 1;
            tagUsed += llen;
        }
        if (t != tb) std::free(const_cast<char *>(t));
        if (l != lb) std::free(const_cast<char *>(l));
        return err;
    }
};

TSArrayRef default_languages() {
    // Built on first use and kept for the life of the process, so callers must not release it.
    static TSArrayRef languages = [] {
        const void *en[1] = {TSSTR("en")};
        return TSArrayCreate(nullptr, en, 1, &kTSTypeArrayCallBacks);
    }();
    return languages;
}

}  // namespace

bool setLocalizedAttributesLocked(datastore_info *store, db_obj **object, TSStringRef *names,
                                  TSDictionaryRef *dicts, size_t count, uint32_t /*options*/,
                                  QVPlistContainerRef schema, bool importer, bool keepMode,
                                  int ciVersion, TSArrayRef languages) {
    if (count == 0) return false;
    if (!languages) languages = default_languages();
    const bool weak = importer || keepMode;
    if (!schema) schema = ki::default_schema();
    const QVPlistObject attributes = getAttributeDict(schema);
    // Allocated once for the whole pass and reused: each name starts a new LocalizedPairs with
    // both offsets at 0 and so has the full areas to itself. If memory is short, the pass ends
    // before any field is touched.
    std::unique_ptr<char[]> textArea(new (std::nothrow) char[kLocalizedTextArea]);
    std::unique_ptr<char[]> tagArea(new (std::nothrow) char[kLocalizedTagArea]);
    if (!textArea || !tagArea) return false;
    for (size_t i = 0; i < count; ++i) {
        // The multivalued rule of the schema is masked out, so a localized field never carries
        // that flag from there.
        uint16_t flags =
            uint16_t(getFlagsFromAttributes(attributes, names[i]) & ~kKIFieldMultivalued);
        if (importer) flags |= kKIFieldImporterLocalized;
        NameText name(names[i], nullptr);
        // A protected field that the store kept is left alone, and the pass goes on with the next
        // name.
        if (db_delete_field_weak(store, object, name.get(), weak) == kStoreKept) continue;

        LocalizedPairs pairs;
        pairs.textArea = textArea.get();
        pairs.tagArea = tagArea.get();
        int err = 0;
        TSDictionaryRef dict = dicts[i];
        const TSIndex n = dict ? TSDictionaryGetCount(dict) : 0;
        std::vector<const void *> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
        if (n) TSDictionaryGetKeysAndValues(dict, keys.data(), values.data());
        // Marks the entries placed by the preferred languages, so that the sorted pass below does
        // not add them again.
        std::vector<bool> taken(size_t(n), false);
        // Up to version 83 the preferred languages come first, in their listed order, and the rest
        // follow sorted; later versions sort all of them. With "en" preferred and the keys fr, en
        // and de, version 83 stores en, de, fr and version 84 stores de, en, fr.
        if (ciVersion <= 83) {
            for (TSIndex p = 0; p < TSArrayGetCount(languages); ++p) {
                TSTypeRef lang = TSArrayGetValueAtIndex(languages, p);
                for (TSIndex k = 0; k < n; ++k) {
                    if (taken[size_t(k)] || !TSEqual(keys[size_t(k)], lang)) continue;
                    taken[size_t(k)] = true;
                    (void)pairs.add(static_cast<TSStringRef>(keys[size_t(k)]),
                                    static_cast<TSTypeRef>(values[size_t(k)]));
                }
            }
        }
        std::vector<TSIndex> rest;
        for (TSIndex k = 0; k < n; ++k)
            if (!taken[size_t(k)] &&
                is_type(static_cast<TSTypeRef>(keys[size_t(k)]), TSStringGetTypeID()))
                rest.push_back(k);
        // A dictionary promises no order of its keys; sorting gives the same pairs the same layout
        // each time.
        std::sort(rest.begin(), rest.end(), [&](TSIndex a, TSIndex b) {
            return TSStringCompare(static_cast<TSStringRef>(keys[size_t(a)]),
                                   static_cast<TSStringRef>(keys[size_t(b)]), 0) < 0;
        });
        for (TSIndex k : rest) {
            err = pairs.add(static_cast<TSStringRef>(keys[size_t(k)]),
                            static_cast<TSTypeRef>(values[size_t(k)]));
            if (err) break;
        }
        // Tells a failure of the store, which may have left part of the field behind, from a pair
        // that did not fit, where the store was not called.
        bool fromStore = false;
        if (!err) {
            // A display name is uniqued as soon as two languages were really laid out; skipped
            // values do not count.
            if (!std::strcmp(name.get(), "kQVItemDisplayName") && !(flags & kKIFieldUniqued) &&
                pairs.texts.size() >= 2)
                flags |= kKIFieldUniqued;
            err = db_add_localized_string_field(store, object, name.get(), flags,
                                                pairs.texts.data(), pairs.lengths.data(),
                                                pairs.texts.size(), pairs.tags.data());
            fromStore = err != 0;
        }
        if (err) {
            if (fromStore) {
                // Removes what the failed write may have left. A cleanup error other than "not
                // found" replaces the first error and then decides whether the pass goes on.
                const int del = db_delete_field(store, object, name.get());
                if (del && del != ki::kErrNotFound) err = del;
            }
            kiLogError(LOG_STORE, "Error:%d setting field:%s for oid:%lld", err, name.get(),
                       (long long)(*object)->oid);
            // A field too big is skipped and the pass goes on; any other failure ends it.
            if (err == ki::kErrTooBig) continue;
            return false;
        }
    }
    return true;
}

// The public form of a tag is its text before the first line feed: "Red\n6" gives "Red", and a tag
// without one is returned as it is. The caller releases the result in both cases.
TSStringRef CopyUserTag(TSStringRef tag) {
    if (!tag) return nullptr;
    const TSRange lf = TSStringFind(tag, TSSTR("\n"), 0);
    if (lf.location == kTSNotFound) return static_cast<TSStringRef>(TSRetain(tag));
    return TSStringCreateWithSubstring(nullptr, tag, TSRangeMake(0, lf.location));
}

TSTypeRef CopyUserTags(TSTypeRef value) {
    if (is_type(value, TSStringGetTypeID())) return CopyUserTag(static_cast<TSStringRef>(value));
    if (is_type(value, TSArrayGetTypeID())) {
        TSArrayRef in = static_cast<TSArrayRef>(value);
        TSMutableArrayRef out = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
        for (TSIndex i = 0; i < TSArrayGetCount(in); ++i) {
            TSTypeRef e = TSArrayGetValueAtIndex(in, i);
            // Elements that are not strings are dropped, so the result can be shorter than the
            // input.
            if (!is_type(e, TSStringGetTypeID())) continue;
            TSStringRef t = CopyUserTag(static_cast<TSStringRef>(e));
            TSArrayAppendValue(out, t);
            TSRelease(t);
        }
        return out;
    }
    // Passed on to setOneFieldLocked, the null object removes the field.
    return TSRetain(kTSNull);
}

bool objectFailedToImport(datastore_info *store, db_obj *object) {
    return field_byte_set(store, object, "_kQVItemImporterResult");
}
bool objectHasContent(datastore_info *store, db_obj *object) {
    return field_byte_set(store, object, "_kQVItemTextContentIndexExists");
}
bool objectPrescanCandidate(datastore_info *store, db_obj *object) {
    return field_byte_set(store, object, "_kQVItemPrescanCandidate");
}

// The answer is built as a binary property list and turned into objects at the end; the caller
// releases it.
TSTypeRef ki_getAttr(KIRef index, uint64_t oid, KIUserCtxRef user, TSArrayRef names) {
    if (!ki_valid_index(index) || !is_type(names, TSArrayGetTypeID())) return nullptr;
    // File-system names are read under the names the set stored them with.
    TSArrayRef stored = index->legacy_ci() ? nullptr
                                           : ki_attrs_remapping_copy(
                                                 names, true, index->has_flag(kKIFlagLaterGeneration));
    char **vector = nullptr;
    size_t capacity = 0, count = 0;
    const bool haveNames =
        KIFlattenArrayToCStringVector(stored ? stored : names, &vector, &capacity, &count);
    if (stored) TSRelease(stored);
    QVPlistBytesRef plist = QVPlistBytesCreateMutableUsingMalloc(nullptr, 0);
    if (!plist) {
        std::free(vector);
        return nullptr;
    }
    QVPlistBytesBeginPlist(plist);
    QVPlistBytesBeginArray(plist);
    QVPlistBytesAddNull(plist);
    db_obj *object = nullptr;
    // No usable names, no store and an item that is not found all end in the same answer, a second
    // null in place of the value array.
    if (haveNames && count && index->store && db_get_obj(index->store, oid, &object) == 0 &&
        object) {
        const char **languages = const_cast<const char **>(ki::user_ctx_languages(user));
        QVPlistBytesBeginArray(plist);
        for (size_t i = 0; i < count; ++i) {
            db_field *field = nullptr;
            void *data = nullptr;
            // A name without a field still adds a null, so values can be matched to names by
            // position.
            if (db_get_field(index->store, object, vector[i], &field, &data) == 0 && field) {
                QVPlistBytesAddSDBFieldLocalized(plist, index->store, object, nullptr, field, data,
                                                 languages);
                continue;
            }
            // Computed attributes come with the query engine's canned table (not built yet).
            kiLogDebug(LOG_FETCH, "No attribute %s for %llx", vector[i], (unsigned long long)oid);
            QVPlistBytesAddNull(plist);
        }
        QVPlistBytesEndArray(plist);
        // The object is freed only after the last field was read from it.
        std::free(object);
    } else {
        kiLogDebug(LOG_FETCH, "No dbo for %llx", (unsigned long long)oid);
        QVPlistBytesAddNull(plist);
    }
    QVPlistBytesEndArray(plist);
    QVPlistBytesEndPlist(plist);
    TSTypeRef result = QVPlistBytesCopyPlistAtIndex(plist, 0);
    TSRelease(plist);
    std::free(vector);
    return result;
}
