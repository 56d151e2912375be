// Plist bytes against framework objects: writing result rows, reading them back, and schema
// lookups in a container against a hash map of strings.
#include <benchmark/benchmark.h>
#include <host/QVPlistBytes.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "common/plist/QVPlistContainer.h"

namespace {

// Two forms of one data set are timed against each other: write_rows produces the rows as plist
// bytes, BM_TesselArrayRows builds them as nested arrays, and BM_PlistBytesDecodeRows turns the
// bytes back into objects. The schema pair works the same way, asking a serialized dictionary and
// a hash map for the same names. Setup stays outside the timed loops except where creating and
// releasing the result is the work being measured. Rates count rows or single lookups, so the null
// that leads the row list is left out of them.
constexpr int kRows = 1000;

// Appends one plist whose outer array holds a null and then kRows inner arrays of five values.
// Begin and End calls must nest exactly, the last opened being closed first. Nothing is reset
// here, so callers pass a newly created buffer.
void write_rows(QVPlistBytesRef p) {
    QVPlistBytesBeginPlist(p);
    QVPlistBytesBeginArray(p);
    QVPlistBytesAddNull(p);
    for (int i = 0; i < kRows; ++i) {
        QVPlistBytesBeginArray(p);
        // The number is tried alone first, and the string goes along only when that call reports
        // failure. A row thus gets its first value by one call or the other.
        if (!QVPlistBytesAddRawInternedCStringKey(p, 0x40000001)) {
            QVPlistBytesAddRawInternedCStringKeyWithString(p, 0x40000001, "public.plain-text", -1);
        }
        QVPlistBytesAddCString(p, "Quarterly report draft.txt", -1);
        QVPlistBytesAddInteger(p, 4096 + i);
        QVPlistBytesAddDate(p, 789000000.0 + i);
        QVPlistBytesAddReal(p, 0.25 * i);
        QVPlistBytesEndArray(p);
    }
    QVPlistBytesEndArray(p);
    QVPlistBytesEndPlist(p);
}

void BM_PlistBytesWriteRows(benchmark::State &state) {
    int64_t bytes = 0;
    for (auto _ : state) {
        // The buffer is created and released inside the loop, so allocation and any growth are
        // part of the figure.
        QVPlistBytesRef p = QVPlistBytesCreateMutableUsingMalloc(nullptr, 8192);
        write_rows(p);
        // Summed over all iterations because SetBytesProcessed takes the total for the run, and
        // read before the release below ends the buffer's life.
        bytes += QVPlistBytesGetLength(p);
        benchmark::DoNotOptimize(QVPlistBytesGetBytePtr(p));
        TSRelease(p);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PlistBytesWriteRows);

// The same rows as framework arrays, the form the caller would otherwise receive.
void BM_TesselArrayRows(benchmark::State &state) {
    // Made once and shared by all rows, so the loop pays for appending the type string but not for
    // creating it.
    TSStringRef kind =
        TSStringCreateWithCString(nullptr, "public.plain-text", kTSStringEncodingUTF8);
    for (auto _ : state) {
        // Room for the null and the rows: 1000 + 1 = 1001 entries.
        TSMutableArrayRef all = TSArrayCreateMutable(nullptr, kRows + 1, &kTSTypeArrayCallBacks);
        TSArrayAppendValue(all, kTSNull);
        for (int i = 0; i < kRows; ++i) {
            TSMutableArrayRef row = TSArrayCreateMutable(nullptr, 5, &kTSTypeArrayCallBacks);
            TSArrayAppendValue(row, kind);
            TSStringRef name = TSStringCreateWithCString(nullptr, "Quarterly report draft.txt",
                                                         kTSStringEncodingUTF8);
            const int64_t size = 4096 + i;
            const double score = 0.25 * i;
            TSNumberRef n = TSNumberCreate(nullptr, kTSNumberSInt64Type, &size);
            TSDateRef d = TSDateCreate(nullptr, 789000000.0 + i);
            TSNumberRef r = TSNumberCreate(nullptr, kTSNumberFloat64Type, &score);
            TSArrayAppendValue(row, name);
            TSArrayAppendValue(row, n);
            TSArrayAppendValue(row, d);
            TSArrayAppendValue(row, r);
            // The local references are dropped straight after the appends, which relies on the
            // array holding its own. Releasing the outer array then takes down the whole tree
            // within the timed loop.
            TSRelease(name);
            TSRelease(n);
            TSRelease(d);
            TSRelease(r);
            TSArrayAppendValue(all, row);
            TSRelease(row);
        }
        TSRelease(all);
    }
    TSRelease(kind);
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TesselArrayRows);

void BM_PlistBytesDecodeRows(benchmark::State &state) {
    // Written once before timing; the loop decodes the same bytes again and again, and the cost of
    // freeing the decoded objects is included.
    QVPlistBytesRef p = QVPlistBytesCreateMutable(nullptr, 0);
    write_rows(p);
    for (auto _ : state) {
        TSTypeRef v = QVPlistBytesCopyPlistAtIndex(p, 0);
        benchmark::DoNotOptimize(v);
        TSRelease(v);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.SetBytesProcessed(state.iterations() * QVPlistBytesGetLength(p));
    TSRelease(p);
}
BENCHMARK(BM_PlistBytesDecodeRows);

constexpr int kSchemaNames = 300;

// Names share a 22-character prefix and differ in one to three final digits, such as
// kQVItemSchemaAttribute7 and kQVItemSchemaAttribute299, so a comparison has to reach the end to
// tell two apart.
std::string attribute_name(int i) { return "kQVItemSchemaAttribute" + std::to_string(i); }

// The two schema lookups below look up all kSchemaNames names in each iteration: their time per
// iteration is per 300 lookups, their items/s counts single lookups.

void BM_ContainerSchemaLookup(benchmark::State &state) {
    TSMutableDictionaryRef attrs = TSDictionaryCreateMutable(
        nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
    for (int i = 0; i < kSchemaNames; ++i) {
        TSStringRef k =
            TSStringCreateWithCString(nullptr, attribute_name(i).c_str(), kTSStringEncodingUTF8);
        TSDictionarySetValue(attrs, k, i % 3 ? kTSBooleanTrue : kTSBooleanFalse);
        TSRelease(k);
    }
    QVPlistBytesRef p = QVPlistBytesCreateMutable(nullptr, 0);
    QVPlistBytesBeginPlist(p);
    _QVPlistBytesAddObject(p, attrs);
    QVPlistBytesEndPlist(p);
    // The bytes are copied out because the writer is released before the container is opened. The
    // vector stays in scope until after the container's release, so the memory is valid for as
    // long as the container may read it.
    std::vector<uint8_t> bytes(QVPlistBytesGetBytePtr(p),
                               QVPlistBytesGetBytePtr(p) + QVPlistBytesGetLength(p));
    TSRelease(p);
    TSRelease(attrs);
    QVPlistContainerRef c =
        QVPlistContainerCreateWithBytes(nullptr, bytes.data(), bytes.size(), 0, 0);
    const QVPlistContainerBuffer buf = QVPlistContainerGetBuffer(c);
    const QVPlistObject root = QVPlistGetRootPlistObject(c);
    // Built in advance so that string formatting is not timed with the lookups.
    std::vector<std::string> names;
    for (int i = 0; i < kSchemaNames; ++i) names.push_back(attribute_name(i));
    size_t found = 0;
    for (auto _ : state) {
        for (const std::string &n : names) {
            QVPlistObject o;
            found += QVPlistDictionaryGetPlistObjectForKey(buf, root, n.data(),
                                                           static_cast<ssize_t>(n.size()), &o);
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * kSchemaNames);
    TSRelease(c);
}
BENCHMARK(BM_ContainerSchemaLookup);

void BM_UnorderedMapSchemaLookup(benchmark::State &state) {
    std::unordered_map<std::string, bool> attrs;
    std::vector<std::string> names;
    for (int i = 0; i < kSchemaNames; ++i) {
        names.push_back(attribute_name(i));
        // Same values as in the container: false for 0, 3, 6 and so on, true for the rest. The
        // lookups ask whether a name is present and do not read the value.
        attrs.emplace(names.back(), i % 3 != 0);
    }
    size_t found = 0;
    for (auto _ : state) {
        for (const std::string &n : names) found += attrs.count(n);
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * kSchemaNames);
}
BENCHMARK(BM_UnorderedMapSchemaLookup);

}  // namespace

BENCHMARK_MAIN();
