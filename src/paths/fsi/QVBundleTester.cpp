// The bundle test walks the path's components once; a package that may hold further bundles and
// a sandbox scratch copy test a part of the path again, so the recursion is bounded by the
// number of components.
#include "paths/fsi/QVBundleTester.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "common/files/QVUtil.h"

namespace {

// Decides whether a path names a bundle, lies inside one, or neither, and where that bundle ends.
// internalBundleTest goes through the components from the left and returns at the first one that
// settles the question, carrying along the last extension found in the options. Its offsets count
// from the start of the string it was given, so after testing a later part of the path it adds
// that part's start. The public functions copy out the bundle's path and pack the verdict into one
// int.
struct Verdict {
    int code = kBundleNotIn;
    long end = -1;     // offset after the bundle's last byte, -1 when none
    long extEnd = -1;  // offset after the component whose extension options held
    long extValue = 0;
};

// text begins with word, followed by its end or "/".
bool extensionMatch(std::string_view text, std::string_view word) {
    // The test for an end or a slash keeps longer names out: "app/Contents/Applications/X.app"
    // matches the word "app/Contents/Applications", "app/Contents/ApplicationsOld" does not.
    return text.substr(0, word.size()) == word &&
           (text.size() == word.size() || text[word.size()] == '/');
}

bool one_of(std::string_view ext, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), ext) != words.end();
}

bool option_value(TSDictionaryRef options, std::string_view ext, long *value) {
    if (!options || ext.empty()) return false;
    const std::string key(ext);
    TSStringRef k = TSStringCreateWithCString(nullptr, key.c_str(), kTSStringEncodingUTF8);
    if (!k) return false;
    const void *v = nullptr;
    const bool found = TSDictionaryGetValueIfPresent(options, k, &v);
    TSRelease(k);
    if (!found) return false;
    // A key whose value is not a number still counts as found, with 0 as its value.
    long n = 0;
    if (v && TSGetTypeID(v) == TSNumberGetTypeID())
        (void)TSNumberGetValue(static_cast<TSNumberRef>(v), kTSNumberLongType, &n);
    *value = n;
    return true;
}

Verdict internalBundleTest(TSDictionaryRef options, std::string_view path, int flags, int depth);

Verdict bundle_at(bool last, long end) {
    Verdict v;
    v.code = last ? kBundleIsBundle : kBundleInside;
    v.end = end;
    return v;
}

Verdict internalBundleTest(TSDictionaryRef options, std::string_view path, int flags, int depth) {
    Verdict result;
    if (depth > 64) return result;
    size_t at = 0;
    while (at < path.size() && path[at] == '/') ++at;
    const std::string whole(path);
    const int package = path_bundle_index(whole.c_str());
    // Counts components in step with path_bundle_index, so each component passed must raise it
    // once; a negative package matches none.
    int index = 0;
    bool afterLibrary = false;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view comp = path.substr(at, end - at);
        // Trailing slashes do not count as a further component, so "/a/X.driver/" still names the
        // bundle itself.
        const bool last = path.find_first_not_of('/', end) == std::string_view::npos;
        const size_t dot = comp.rfind('.');
        const std::string_view ext =
            dot == std::string_view::npos ? std::string_view() : comp.substr(dot + 1);
        const std::string_view fromExt =
            dot == std::string_view::npos ? std::string_view() : path.substr(at + dot + 1);
        long value = 0;
        if (option_value(options, ext, &value)) {
            result.extEnd = static_cast<long>(end);
            result.extValue = value;
        }
        // An extension found in a retested later part lies further right and wins; this walk's own
        // find fills in when the verdict brings none.
        auto keep_ext = [&](Verdict v) {
            if (v.extEnd < 0 && result.extEnd >= 0) {
                v.extEnd = result.extEnd;
                v.extValue = result.extValue;
            }
            return v;
        };
        if (one_of(ext, {"driver", "savedState"}))
            return keep_ext(bundle_at(last, static_cast<long>(end)));
        if (index == package) {
            const bool holdsMore =
                one_of(ext, {"mbox", "imapmbox", "photolibrary", "aplibrary"}) ||
                ((flags & 0x1) && (extensionMatch(fromExt, "app/Contents/Applications") ||
                                   extensionMatch(fromExt, "app/Contents/Symbols")));
            // The container itself is not the answer here: when the path ends at it the result is
            // no bundle, else what follows is tested alone. In "/a/B.mbox/C.driver/x" with the
            // package B.mbox, end is 9; the retest of "/C.driver/x" also ends at 9, and the sum 18
            // is the offset after C.driver in the full path.
            if (holdsMore) {
                if (last) return result;
                Verdict inner = internalBundleTest(options, path.substr(end), flags, depth + 1);
                if (inner.end >= 0) inner.end += static_cast<long>(end);
                if (inner.extEnd >= 0) inner.extEnd += static_cast<long>(end);
                return keep_ext(inner);
            }
        }
        if (ext.size() == 18 && ext.substr(0, 3) == "sb-") {
            // The path up to this component with its scratch extension cut off. If that names or
            // lies in a bundle, the scratch copy counts as a bundle too; if not, the components
            // after it are tested.
            const std::string before = "/." + std::string(path.substr(0, at + dot));
            const Verdict copy = internalBundleTest(options, before, flags, depth + 1);
            if (copy.code == kBundleInside || copy.code == kBundleIsBundle)
                return keep_ext(bundle_at(last, 1));
            Verdict rest = internalBundleTest(options, path.substr(end), flags, depth + 1);
            if (rest.end >= 0) rest.end += static_cast<long>(end);
            if (rest.extEnd >= 0) rest.extEnd += static_cast<long>(end);
            return keep_ext(rest);
        }
        if (index == package) return keep_ext(bundle_at(last, static_cast<long>(end)));
        if (afterLibrary && comp.substr(0, 18) == "Nimbara Documents.")
            return keep_ext(bundle_at(last, static_cast<long>(end)));
        // Holds for one step, so the document folder must stand directly under Library.
        afterLibrary = comp == "Library";
        at = end;
        while (at < path.size() && path[at] == '/') ++at;
        ++index;
    }
    return result;
}

}  // namespace

int QVBundleTesterBundleCheckOptions(TSDictionaryRef options, const char *path, int flags,
                                     char *out, size_t outSize) {
    if (!path) return kBundleNotIn;
    const std::string_view p(path);
    const Verdict v = internalBundleTest(options, p, flags, 0);
    if (out && outSize) {
        size_t n = v.end >= 0 ? std::min<size_t>(static_cast<size_t>(v.end), p.size()) : p.size();
        n = std::min(n, outSize - 1);
        std::memcpy(out, path, n);
        out[n] = '\0';
    }
    // Adding 1 keeps offset 0 and value 0 apart from empty fields. Code 3 with extEnd 8 and
    // extValue 2 gives 3 + (9 << 4) + (3 << 15) = 98451.
    int result = v.code;
    if (v.extEnd >= 0)
        result |= static_cast<int>(((v.extEnd + 1) & 0x7FF) << 4) |
                  static_cast<int>((v.extValue + 1) << 15);
    return result;
}

int QVBundleTesterFastBundleCheck(const char *path, char *out, size_t outSize, int) {
    return QVBundleTesterBundleCheckOptions(nullptr, path, 0, out, outSize);
}
