// User contexts through the exported calls: the cases of a token, a credential and neither,
// languages, the default schema, refused arguments, and the caches under their lock.
#include <gtest/gtest.h>
#include <host/QVPlistBytes.h>
#include <kestrum/KIUserCtx.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestLog.h"
#include "common/plist/QVPlistContainer.h"
#include "core/user/KIUserCtx.h"

namespace {

// The uid doubles as the single group, so a group_count of 1 marks a filled record and 0 an empty
// one in the checks below.
QVCredential user_credential(uint32_t uid) {
    QVCredential c{};
    c.uid = uid;
    c.group_count = 1;
    c.groups[0] = uid;
    return c;
}

// The caller owns the returned array. Each string is released right after the append because the
// array holds its own reference to it.
TSArrayRef strings(std::initializer_list<const char *> items) {
    TSMutableArrayRef a = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    for (const char *s : items) {
        TSStringRef str = TSStringCreateWithCString(nullptr, s, kTSStringEncodingUTF8);
        TSArrayAppendValue(a, str);
        TSRelease(str);
    }
    return a;
}

std::string utf8(TSStringRef s) {
    char buf[2048];
    return s && TSStringGetCString(s, buf, sizeof buf, kTSStringEncodingUTF8) ? buf : "<none>";
}

// A read-only mapping of a small plist container, as the caller hands schema bytes over.
struct SchemaBytes {
    void *bytes = nullptr;
    size_t length = 0;
};
// Builds a plist with one Version entry and copies it into pages of its own. The copy is needed
// because KISetDefaultSchemaData unmaps bytes it does not keep, which heap memory could not stand.
// The caller owns the mapping until it hands it over.
SchemaBytes map_schema(int version) {
    QVPlistBytesRef p = QVPlistBytesCreateMutable(nullptr, 0);
    TSMutableDictionaryRef root = TSDictionaryCreateMutable(
        nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
    const int64_t v = version;
    TSNumberRef n = TSNumberCreate(nullptr, kTSNumberSInt64Type, &v);
    TSDictionarySetValue(root, TSSTR("Version"), n);
    QVPlistBytesBeginPlist(p);
    EXPECT_TRUE(_QVPlistBytesAddObject(p, root));
    QVPlistBytesEndPlist(p);
    SchemaBytes s;
    // The length is taken after the plist is ended, so it covers the whole container.
    s.length = size_t(QVPlistBytesGetLength(p));
    s.bytes = mmap(nullptr, s.length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(s.bytes, MAP_FAILED);
    memcpy(s.bytes, QVPlistBytesGetBytePtr(p), s.length);
    // Write access was needed only for the copy. From here a write through the schema bytes would
    // fault.
    mprotect(s.bytes, s.length, PROT_READ);
    TSRelease(n);
    TSRelease(root);
    TSRelease(p);
    return s;
}

// mincore fails with ENOMEM when the range holds unmapped pages, so any other result counts as
// mapped. It fills one byte of vec per page: four pages at most, which the 4096 bytes and the
// small containers here stay within.
bool mapped(const void *bytes, size_t length) {
    unsigned char vec[4];
    return mincore(const_cast<void *>(bytes), length, vec) == 0 || errno != ENOMEM;
}

struct CtxCase {
    const char *name;
    uint64_t token;
    bool withLanguages;
    const char *sandbox;
    bool hasCredential, allowCheck;
    const char *languagesKey, *collator;
};

// Every case passes the same credential, yet a nonzero token such as 7 must yield a context
// without one. Without languages the key is empty, while the collator key is missing altogether.
const CtxCase kCases[] = {
    {"token without credential", 0xABCDEF01, true, "/sandbox/app", false, true, "en,fr", "en"},
    {"credential", 0, true, nullptr, true, true, "en,fr", "en"},
    {"credential, no languages", 0, false, "/box", true, true, "", "<none>"},
    {"token, no languages", 7, false, nullptr, false, true, "", "<none>"},
};

TEST(KIUserCtx, AccessorsFollowHowTheContextWasMade) {
    for (const CtxCase &c : kCases) {
        SCOPED_TRACE(c.name);
        TSArrayRef langs = c.withLanguages ? strings({"en", "fr"}) : nullptr;
        TSStringRef box = c.sandbox
                              ? TSStringCreateWithCString(nullptr, c.sandbox, kTSStringEncodingUTF8)
                              : nullptr;
        KIUserCtxRef u = KIUserCtxCreate(nullptr, c.token, nullptr, nullptr, nullptr, nullptr,
                                         user_credential(501), nullptr, langs, nullptr, box);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(KIUserCtxHasCredential(u), c.hasCredential);
        EXPECT_EQ(KIUserCtxAllowPermissionCheck(u), c.allowCheck);
        EXPECT_EQ(KIUserCtxGetAccessToken(u), c.token);
        EXPECT_EQ(utf8(KIUserCtxGetLanguagesKey(u)), c.languagesKey);
        EXPECT_EQ(utf8(KIUserCtxGetCollatorKey(u)), c.collator);
        // Compares pointers: the context has to hand back the very array it was given, or null for
        // none.
        EXPECT_EQ(KIUserCtxGetLanguageArray(u), langs);
        if (c.sandbox)
            EXPECT_STREQ(KIUserCtxGetSandboxPath(u), c.sandbox);
        else
            EXPECT_EQ(KIUserCtxGetSandboxPath(u), nullptr);
        // Cleared first, so that an EINVAL seen below can only have been set after this point.
        errno = 0;
        const QVCredential got = KIUserCtxGetCredential(u);
        if (c.hasCredential) {
            EXPECT_EQ(got.uid, 501u);
            EXPECT_EQ(got.group_count, 1u);
        } else {
            // Never a record that reads as root.
            EXPECT_EQ(got.uid, 0xFFFFFFFFu);
            EXPECT_EQ(got.group_count, 0u);
            EXPECT_EQ(errno, EINVAL);
        }
        TSRelease(u);
        TSRelease(langs);
        TSRelease(box);
    }
}

TEST(KIUserCtx, NoContextGivesEmptyAnswers) {
    EXPECT_FALSE(KIUserCtxHasCredential(nullptr));
    EXPECT_FALSE(KIUserCtxAllowPermissionCheck(nullptr));
    EXPECT_EQ(KIUserCtxGetAccessToken(nullptr), 0u);
    EXPECT_EQ(KIUserCtxGetLanguages(nullptr), nullptr);
    EXPECT_EQ(KIUserCtxGetLanguageArray(nullptr), nullptr);
    EXPECT_EQ(KIUserCtxGetSandboxPath(nullptr), nullptr);
    EXPECT_EQ(KIUserCtxGetCollatorKey(nullptr), nullptr);
    EXPECT_EQ(utf8(KIUserCtxGetLanguagesKey(nullptr)), "");
    EXPECT_EQ(KIUserCtxGetCredential(nullptr).group_count, 0u);
}

// Each case breaks one rule. The scope holders are accepted only as a pair, and the casts get
// wrongly typed objects past the compiler so that the check at run time is what refuses them.
TEST(KIUserCtx, BadArgumentsAreRefusedWithEINVAL) {
    kitest::QuietLog quiet;
    RLEOIDArrayRef holder = RLEOIDArrayCreateMutable(nullptr, 0);
    TSStringRef notArray = TSStringCreateWithCString(nullptr, "en", kTSStringEncodingUTF8);
    TSArrayRef langs = strings({"en"});
    struct Bad {
        const char *name;
        RLEOIDArrayRef in, out;
        TSArrayRef languages;
        TSStringRef sandbox;
    } const bad[] = {
        {"in-scope holder alone", holder, nullptr, nullptr, nullptr},
        {"out-of-scope holder alone", nullptr, holder, nullptr, nullptr},
        {"languages not an array", nullptr, nullptr, reinterpret_cast<TSArrayRef>(notArray),
         nullptr},
        {"sandbox path not a string", nullptr, nullptr, langs,
         reinterpret_cast<TSStringRef>(langs)},
    };
    // The baseline for all cases. A refused call that kept a reference to the holder would raise
    // the count above it.
    const TSIndex before = TSGetRetainCount(holder);
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        errno = 0;
        EXPECT_EQ(KIUserCtxCreate(nullptr, 0, nullptr, b.in, b.out, nullptr, user_credential(1),
                                  nullptr, b.languages, nullptr, b.sandbox),
                  nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(TSGetRetainCount(holder), before);  // nothing kept of a refused context
    }
    TSRelease(holder);
    TSRelease(notArray);
    TSRelease(langs);
}

// The C list and the languages key treat the long name differently: the list drops it, the key
// keeps it. The number is dropped from both, so the four entries give a list of two and a key of
// three names.
TEST(KIUserCtx, LanguageListKeepsWhatConverts) {
    std::string longName(1100, 'x');  // more than 1023 bytes: left out of the list
    TSMutableArrayRef langs = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    TSArrayAppendValue(langs, TSSTR("de"));
    TSStringRef big = TSStringCreateWithCString(nullptr, longName.c_str(), kTSStringEncodingUTF8);
    TSArrayAppendValue(langs, big);
    const int64_t seven = 7;
    TSNumberRef number = TSNumberCreate(nullptr, kTSNumberSInt64Type, &seven);
    TSArrayAppendValue(langs, number);  // not a string
    TSArrayAppendValue(langs, TSSTR("ja"));
    KIUserCtxRef u = KIUserCtxCreate(nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                     user_credential(1), nullptr, langs, nullptr, nullptr);
    ASSERT_NE(u, nullptr);
    const char *const *list = KIUserCtxGetLanguages(u);
    ASSERT_NE(list, nullptr);
    // Asserted rather than expected, because the list ends at its first null: if this entry were
    // missing, reading the next one would run past the end.
    ASSERT_STREQ(list[0], "de");
    ASSERT_STREQ(list[1], "ja");
    EXPECT_EQ(list[2], nullptr);
    EXPECT_EQ(utf8(KIUserCtxGetCollatorKey(u)), "de");
    // The key is 3 + 1100 + 3 = 1106 bytes long, which still fits the buffer of utf8().
    EXPECT_EQ(utf8(KIUserCtxGetLanguagesKey(u)), "de," + longName + ",ja");
    TSRelease(u);
    TSRelease(big);
    TSRelease(number);
    TSRelease(langs);
}

// The default schema is set once per process: one test holds every step of it.
TEST(KIUserCtx, DefaultSchemaIsTheFirstAndLaterBytesAreUnmapped) {
    kitest::QuietLog quiet;
    // Holds only while nothing in the process has set a default, so no earlier test may call
    // KISetDefaultSchemaData with a usable container.
    EXPECT_EQ(KIUserCtxGetSchema(nullptr), nullptr);
    // Bytes that are no container are unmapped and set nothing.
    void *junk = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(junk, MAP_FAILED);
    memset(junk, 0x5A, 4096);
    KISetDefaultSchemaData(junk, 4096);
    // Checked straight after the call, before a later mmap can be given the same address and make
    // the range look mapped again.
    EXPECT_FALSE(mapped(junk, 4096));
    EXPECT_EQ(KIUserCtxGetSchema(nullptr), nullptr);

    const SchemaBytes first = map_schema(1), second = map_schema(2);
    KISetDefaultSchemaData(first.bytes, first.length);
    QVPlistContainerRef schema = KIUserCtxGetSchema(nullptr);
    ASSERT_NE(schema, nullptr);
    // The accepted bytes must stay mapped, and the test never unmaps them, since the default
    // schema remains in use after it.
    EXPECT_TRUE(mapped(first.bytes, first.length));
    KISetDefaultSchemaData(second.bytes, second.length);
    EXPECT_FALSE(mapped(second.bytes, second.length));
    // The same pointer as before: the second container neither replaces the default nor causes it
    // to be rebuilt.
    EXPECT_EQ(KIUserCtxGetSchema(nullptr), schema);

    // A context without a schema reads the default; one with a schema its own.
    KIUserCtxRef plain = KIUserCtxCreate(nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                         user_credential(1), nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(KIUserCtxGetSchema(plain), schema);
    const SchemaBytes own = map_schema(3);
    QVPlistContainerRef ownSchema = QVPlistContainerCreateWithBytes(
        nullptr, static_cast<const uint8_t *>(own.bytes), own.length, 0, 0);
    ASSERT_NE(ownSchema, nullptr);
    KIUserCtxRef withSchema =
        KIUserCtxCreate(nullptr, 0, ownSchema, nullptr, nullptr, nullptr, user_credential(1),
                        nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(KIUserCtxGetSchema(withSchema), ownSchema);
    // The context goes first, then the container, and the mapping last, so that neither object is
    // left over unmapped bytes.
    TSRelease(withSchema);
    TSRelease(ownSchema);
    TSRelease(plain);
    munmap(own.bytes, own.length);
}

TEST(KIUserCtx, CachesAreRetainedCopiesAndTheScopeCacheDrops) {
    RLEOIDArrayRef in = RLEOIDArrayCreateMutable(nullptr, 0),
                   out = RLEOIDArrayCreateMutable(nullptr, 0);
    RLEOIDArrayRef allowed = RLEOIDArrayCreateMutable(nullptr, 0);
    TSMutableDataRef dirMap = TSDataCreateMutable(nullptr, 0);
    TSDataSetLength(dirMap, 65536);
    KIUserCtxRef u = KIUserCtxCreate(nullptr, 0, nullptr, in, out, allowed, user_credential(1),
                                     nullptr, nullptr, dirMap, nullptr);
    ASSERT_NE(u, nullptr);
    // Starts as a non-null value that is no object, so the null check below proves that the call
    // wrote the output and did not just leave it alone.
    RLEOIDArrayRef a = nullptr, d = reinterpret_cast<RLEOIDArrayRef>(1);
    TSMutableDataRef m = nullptr;
    ki::KIUserCtxCopyPermissionsCache(u, &a, &d, &m);
    EXPECT_EQ(a, allowed);
    EXPECT_EQ(d, nullptr);  // none stays none
    EXPECT_EQ(m, dirMap);
    // The copies are the same objects with one more reference each, which the caller has to give
    // back. The retain counts at the end of the test would show a leak.
    TSRelease(a);
    TSRelease(m);

    // Readers copy while another thread drops: each copy is a whole pair or nothing.
    std::vector<std::thread> readers;
    std::atomic<int> torn{0};
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                RLEOIDArrayRef ci, co;
                // Both outputs are uninitialised here, so the call has to write both even after
                // the drop. One null beside one non-null means the pair was read halfway through
                // the drop.
                ki::KIUserCtxCopyScopeCache(u, &ci, &co);
                if ((ci == nullptr) != (co == nullptr)) ++torn;
                TSRelease(ci);
                TSRelease(co);
            }
        });
    // Nothing orders this against the readers: it may land before, among or after their 8000
    // copies, and the check has to hold in each case.
    ki::KIUserCtxDropScopeCache(u);
    // Joined before the counts are read, so no reader still holds a reference when the retain
    // count of in is compared with 1.
    for (auto &r : readers) r.join();
    EXPECT_EQ(torn.load(), 0);
    // Preset to live objects for the same reason as d above: the nulls have to come from the call.
    RLEOIDArrayRef ci = in, co = out;
    ki::KIUserCtxCopyScopeCache(u, &ci, &co);
    EXPECT_EQ(ci, nullptr);
    EXPECT_EQ(co, nullptr);
    EXPECT_EQ(TSGetRetainCount(in), 1);  // the context's reference went with the drop

    ki::KIUserCtxRemoveCredential(u);
    EXPECT_FALSE(KIUserCtxHasCredential(u));
    TSRelease(u);
    // With the context gone only the test's own reference is left, so the context gave back what
    // it had taken.
    EXPECT_EQ(TSGetRetainCount(allowed), 1);
    EXPECT_EQ(TSGetRetainCount(dirMap), 1);
    TSRelease(in);
    TSRelease(out);
    TSRelease(allowed);
    TSRelease(dirMap);
}

// Eight threads race for the first call. The key must be built once and shared, so all of them
// have to see the same object and not merely equal text.
TEST(KIUserCtx, LanguagesKeyIsMadeOnceUnderConcurrentFirstCalls) {
    TSArrayRef langs = strings({"pt", "es", "it"});
    KIUserCtxRef u = KIUserCtxCreate(nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                     user_credential(1), nullptr, langs, nullptr, nullptr);
    // Sized before the threads start and never resized, so each thread can write its own slot
    // without a lock.
    std::vector<TSStringRef> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] { seen[t] = KIUserCtxGetLanguagesKey(u); });
    for (auto &t : threads) t.join();
    for (TSStringRef s : seen) EXPECT_EQ(s, seen[0]);
    // Read before the context is released: the getter's string is not released here, so it is the
    // context's to keep alive.
    EXPECT_EQ(utf8(seen[0]), "pt,es,it");
    TSRelease(u);
    TSRelease(langs);
}

}  // namespace
