// Content-type identifier lookups over the built-in table: an index by identifier and the child
// lists are made once (a function-local static, so the first caller builds them and every other
// thread waits for it); lookups only read them.
#include "host/typeids/YTTypes.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ki::typeids {

namespace {

// The entries of a NUL-separated list.
std::vector<std::string_view> split_list(const char *list) {
    // The entries are views into list itself, so they live only as long as it does. "a\0b\0" gives
    // "a" and "b": each step goes past an entry and its NUL, and the empty string at the end stops
    // the loop. A null or empty list gives no entries.
    std::vector<std::string_view> out;
    for (const char *p = list; p && *p; p += strlen(p) + 1) out.emplace_back(p);
    return out;
}

struct Registry {
    // The keys view the id text of the rows and nothing is copied, so the table has to outlive the
    // registry.
    std::unordered_map<std::string_view, size_t> byId;
    std::vector<std::vector<size_t>> children;  // per row, the rows naming it as a parent
    const TypeRow *rows = nullptr;
    size_t count = 0;

    Registry() {
        rows = type_rows(&count);
        children.resize(count);
        // All identifiers are indexed before any parent is looked up, because a row may name a
        // parent that stands later in the table. If an identifier occurs twice, emplace keeps the
        // first row.
        for (size_t i = 0; i < count; ++i) byId.emplace(rows[i].id, i);
        for (size_t i = 0; i < count; ++i)
            for (std::string_view p : split_list(rows[i].parents)) {
                auto it = byId.find(p);
                // A parent without a row of its own is passed over. Since i only rises, each child
                // list comes out in table order.
                if (it != byId.end()) children[it->second].push_back(i);
            }
    }
    const TypeRow *find(std::string_view id) const {
        auto it = byId.find(id);
        return it == byId.end() ? nullptr : &rows[it->second];
    }
    // row must point into rows, as the result is a plain pointer difference.
    size_t index_of(const TypeRow *row) const { return static_cast<size_t>(row - rows); }
};

const Registry &registry() {
    static const Registry r;
    return r;
}

// UTF-8 text of a string; false when it is not a string or does not fit.
bool utf8_of(TSStringRef s, std::string &out) {
    if (!s || TSGetTypeID(s) != TSStringGetTypeID()) return false;
    // The size is an upper bound for the encoding plus one byte for the NUL; the text is cut to
    // its real length after the conversion.
    TSIndex n = TSStringGetMaximumSizeForEncoding(TSStringGetLength(s), kTSStringEncodingUTF8) + 1;
    out.resize(static_cast<size_t>(n));
    if (!TSStringGetCString(s, out.data(), n, kTSStringEncodingUTF8)) return false;
    out.resize(strlen(out.c_str()));
    return true;
}

TSStringRef make_string(std::string_view s) {
    return TSStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(s.data()),
                                   static_cast<TSIndex>(s.size()), kTSStringEncodingUTF8, false);
}

// An array of new strings, or NULL for none.
TSArrayRef array_of(const std::vector<std::string_view> &items) {
    if (items.empty()) return nullptr;
    TSMutableArrayRef out =
        TSArrayCreateMutable(nullptr, static_cast<TSIndex>(items.size()), &kTSTypeArrayCallBacks);
    for (std::string_view s : items) {
        TSStringRef str = make_string(s);
        TSArrayAppendValue(out, str);
        TSRelease(str);
    }
    return out;
}

// NULL stands both for an unknown identifier and for an id that is not a string.
const TypeRow *row_of(TSStringRef id) {
    std::string text;
    return utf8_of(id, text) ? registry().find(text) : nullptr;
}

// Rows that id conforms to, nearest first, id excluded.
std::vector<const TypeRow *> pedigree_rows(const TypeRow *row) {
    const Registry &r = registry();
    std::vector<const TypeRow *> out;
    std::vector<bool> seen(r.count, false);
    // Marking the start row keeps it out of its own result even if the parents lead back to it.
    seen[r.index_of(row)] = true;
    std::vector<const TypeRow *> todo{row};
    for (size_t i = 0; i < todo.size(); ++i)
        for (std::string_view p : split_list(todo[i]->parents)) {
            const TypeRow *pr = r.find(p);
            if (!pr || seen[r.index_of(pr)]) continue;
            seen[r.index_of(pr)] = true;
            out.push_back(pr);
            todo.push_back(pr);
        }
    return out;
}

// Rows are compared by address, so both must come from the same table.
bool conforms(const TypeRow *row, const TypeRow *parent) {
    if (row == parent) return true;
    for (const TypeRow *p : pedigree_rows(row))
        if (p == parent) return true;
    return false;
}

}  // namespace

const TypeRow *find_type(const char *id) { return id ? registry().find(id) : nullptr; }

}  // namespace ki::typeids

using ki::typeids::TypeRow;

TSArrayRef YTTypeCopyChildIdentifiers(TSStringRef id) {
    const TypeRow *row = ki::typeids::row_of(id);
    if (!row) return nullptr;
    const auto &r = ki::typeids::registry();
    std::vector<std::string_view> ids;
    for (size_t c : r.children[r.index_of(row)]) ids.emplace_back(r.rows[c].id);
    return ki::typeids::array_of(ids);
}

TSArrayRef YTTypeCopyPedigree(TSStringRef id) {
    const TypeRow *row = ki::typeids::row_of(id);
    if (!row) return nullptr;
    std::vector<std::string_view> ids;
    for (const TypeRow *p : ki::typeids::pedigree_rows(row)) ids.emplace_back(p->id);
    // array_of gives NULL for no items, which here would read as an unknown identifier.
    if (ids.empty())
        return TSArrayCreate(nullptr, nullptr, 0, &kTSTypeArrayCallBacks);  // a root: known, none
    return ki::typeids::array_of(ids);
}

TSArrayRef YTTypeCopyAllTagsWithClass(TSStringRef id, TSStringRef tagClass) {
    const TypeRow *row = ki::typeids::row_of(id);
    if (!row || !tagClass) return nullptr;
    if (TSEqual(tagClass, kYTTagClassFilenameExtension))
        return ki::typeids::array_of(ki::typeids::split_list(row->extensions));
    if (TSEqual(tagClass, kYTTagClassTypeCode))
        return ki::typeids::array_of(ki::typeids::split_list(row->codes));
    return nullptr;
}

Boolean YTTypeConformsTo(TSStringRef id, TSStringRef parent) {
    const TypeRow *row = ki::typeids::row_of(id);
    const TypeRow *prow = ki::typeids::row_of(parent);
    // An unknown identifier conforms to nothing, not even to itself.
    return row && prow && ki::typeids::conforms(row, prow);
}

TSStringRef YTTypeCreatePreferredIdentifierForTag(TSStringRef tagClass, TSStringRef tag,
                                                  TSStringRef conformingTo) {
    std::string text;
    if (!tagClass || !ki::typeids::utf8_of(tag, text) || text.empty()) return nullptr;
    const bool ext = TSEqual(tagClass, kYTTagClassFilenameExtension);
    if (!ext && !TSEqual(tagClass, kYTTagClassTypeCode)) return nullptr;
    const TypeRow *want = nullptr;
    // An unknown conformingTo ends the search; it is not treated as if no limit had been given.
    if (conformingTo && !(want = ki::typeids::row_of(conformingTo))) return nullptr;
    size_t count = 0;
    const TypeRow *rows = ki::typeids::type_rows(&count);
    for (size_t i = 0; i < count; ++i) {
        for (std::string_view t :
             ki::typeids::split_list(ext ? rows[i].extensions : rows[i].codes)) {
            // Equal sizes are required first, so "jp" does not match "jpg" and the comparison
            // stays inside both texts. Type codes must match in case too.
            bool same =
                t.size() == text.size() && (ext ? strncasecmp(t.data(), text.data(), t.size()) == 0
                                                : t == std::string_view(text));
            // A row with the right tag that fails the conformance test does not end the search;
            // later rows may still match.
            if (same && (!want || ki::typeids::conforms(&rows[i], want)))
                return ki::typeids::make_string(rows[i].id);
        }
    }
    return nullptr;
}
