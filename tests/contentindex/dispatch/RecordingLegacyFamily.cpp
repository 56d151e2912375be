// Definitions of every legacy routine that record instead of refusing.
#include "RecordingLegacyFamily.h"

#include <type_traits>

#include "contentindex/legacy/KTContentIndex.h"

namespace legacyrec {

// A function-local static gives the routines defined below and the tests one shared record, in
// call order.
std::vector<Call> &calls() {
    static std::vector<Call> c;
    return c;
}
std::map<std::string, uint64_t> &answers() {
    static std::map<std::string, uint64_t> a;
    return a;
}
// Drops the answers too, so a test must set them after this call.
void reset() {
    calls().clear();
    answers().clear();
}

namespace {

template <class T>
uint64_t word(T v) {
    // Pointers need the cast; other values convert as numbers, so true becomes 1.
    if constexpr (std::is_pointer_v<T>)
        return uint64_t(reinterpret_cast<uintptr_t>(v));
    else
        return uint64_t(v);
}
template <class... T>
std::vector<uint64_t> words(const T &...v) {
    return {word(v)...};
}
template <class R>
R answer(const char *name) {
    // A name without an answer is inserted as 0, which reads as null, false or zero.
    const uint64_t w = answers()[name];
    if constexpr (std::is_pointer_v<R>)
        return reinterpret_cast<R>(uintptr_t(w));
    else
        return R(w);
}

}  // namespace
}  // namespace legacyrec

// The args parameter arrives with its parentheses, so it completes the call to words. The refusal
// is accepted but not used.
#define KTCI(result, name, params, args, refusal)                     \
    result name params {                                              \
        legacyrec::calls().push_back({#name, legacyrec::words args}); \
        return legacyrec::answer<result>(#name);                      \
    }
#define KTCI_VOID(name, params, args) \
    void name params { legacyrec::calls().push_back({#name, legacyrec::words args}); }
#include "contentindex/legacy/KTContentIndexRoutines.def"
#undef KTCI
#undef KTCI_VOID
