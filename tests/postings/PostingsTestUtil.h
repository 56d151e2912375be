// Helpers of the postings tests: framework values and fields dictionaries keyed by integers,
// UTF-16 and term byte strings, and owners of update sets and tokenizers.
#pragma once

#include <host/Tessel.h>

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "postings/CITokenizer.h"
#include "postings/Payload.h"
#include "postings/TermUpdateSet.h"

namespace pt {

// Appends one pulse of term id -> record (written in decreasing term id) and points each term's
// table record at its record; 0 or the first failure (-1 for a table record out of range).
inline int write_pulse(PayloadData *pd, const std::map<TermId, std::vector<uint8_t>> &records) {
    PayloadPulse p;
    payload_pulse_begin(&p, pd, false, nullptr, nullptr);
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        auto next = std::next(it);
        uint64_t at;
        if (int rc =
                payload_pulse_append(&p, pd, it->first, next == records.rend() ? 0 : next->first,
                                     it->second.data(), it->second.size(), &at)) {
            (void)payload_pulse_end(&p, pd);
            return rc;
        }
        if (!termIdStoreSetOffset(&pd->termIds, it->first, at)) {
            (void)payload_pulse_end(&p, pd);
            return -1;
        }
    }
    return payload_pulse_end(&p, pd);
}

// An owned framework object.
class Obj {
public:
    Obj() = default;
    explicit Obj(TSTypeRef o) : o_(o) {}
    Obj(const Obj &other) : o_(TSRetain(other.o_)) {}
    Obj &operator=(const Obj &other) {
        if (this != &other) {
            TSRelease(o_);
            o_ = TSRetain(other.o_);
        }
        return *this;
    }
    ~Obj() { TSRelease(o_); }
    TSTypeRef get() const { return o_; }
    template <class T>
    T as() const {
        return static_cast<T>(o_);
    }

private:
    TSTypeRef o_ = nullptr;
};

inline Obj str(const std::string &utf8) {
    return Obj(TSStringCreateWithCString(nullptr, utf8.c_str(), kTSStringEncodingUTF8));
}
inline Obj str16(const std::u16string &units) {
    return Obj(TSStringCreateWithCharacters(
        nullptr, reinterpret_cast<const UniChar *>(units.data()), TSIndex(units.size())));
}
inline Obj num(int64_t v) { return Obj(TSNumberCreate(nullptr, kTSNumberSInt64Type, &v)); }
inline Obj date(double at) { return Obj(TSDateCreate(nullptr, at)); }

inline Obj array(std::initializer_list<Obj> values) {
    std::vector<const void *> v;
    for (const Obj &o : values) v.push_back(o.get());
    return Obj(TSArrayCreate(nullptr, v.data(), TSIndex(v.size()), &kTSTypeArrayCallBacks));
}

// A dictionary with string keys (the inner dictionaries of value lists).
inline Obj list_dict(std::initializer_list<std::pair<std::string, Obj>> entries) {
    TSMutableDictionaryRef d = TSDictionaryCreateMutable(nullptr, 0, &kTSTypeDictionaryKeyCallBacks,
                                                         &kTSTypeDictionaryValueCallBacks);
    for (const auto &[k, v] : entries) {
        Obj key = str(k);
        TSDictionarySetValue(d, key.get(), v.get());
    }
    return Obj(d);
}

// A fields dictionary: 32-bit keys used directly as keys.
inline Obj fields(std::initializer_list<std::pair<uint32_t, Obj>> entries) {
    TSMutableDictionaryRef d =
        TSDictionaryCreateMutable(nullptr, 0, nullptr, &kTSTypeDictionaryValueCallBacks);
    for (const auto &[k, v] : entries)
        TSDictionarySetValue(d, reinterpret_cast<const void *>(uintptr_t(k)), v.get());
    return Obj(d);
}

inline std::string utf8(const UniChar *chars, TSIndex n) {
    std::string out;
    for (TSIndex i = 0; i < n; ++i) {
        uint32_t c = chars[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
            c = 0x10000 + ((c - 0xD800) << 10) + (chars[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Term bytes from pieces: text and raw bytes.
inline std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += char(x);
    return s;
}

struct Tokenizer {
    CITokenizer *t = CITokenizerCreate(false);
    ~Tokenizer() { CITokenizerDispose(t); }
};

// A tokenizer that takes every string afresh: metadata without a language tokenizes as none does,
// and a tokenizer holding metadata keeps no tokens.
struct FreshTokenizer : Tokenizer {
    Obj none = Obj(TSDictionaryCreate(nullptr, nullptr, nullptr, 0, &kTSTypeDictionaryKeyCallBacks,
                                      &kTSTypeDictionaryValueCallBacks));
    FreshTokenizer() { CITokenizerSetMetadata(t, none.as<TSDictionaryRef>()); }
};

// Short strings of every kind the tokenizer treats apart (names, content types, punctuation,
// digits, camel case, compounds, scripts, marks, compatibility forms, lengths and token counts
// about the bounds of the strings whose tokens are kept), as UTF-8.
inline const std::vector<std::string> &tokenizer_samples() {
    static const std::vector<std::string> samples = {
        "ls.1.gz",
        "README.md",
        "Makefile",
        "foo-bar_baz.txt",
        "base.plain-text",
        "base.data",
        "dyn.ah62d4rv4ge80",
        "x",
        "3.14",
        "1,000,000",
        "v2.0-rc1",
        "don't",
        "O'Neil's",
        "rock'n'roll",
        "e-mail",
        "iPhone15Pro",
        "HTTPServer2Go",
        "foo@example.com",
        "__init__.py",
        "C++ & C#",
        "résumé_2024-final(1).pdf",
        "cafe\u0301 café",
        "über-Straße",
        "Haustür",
        "Kinderzimmer.txt",
        "Donaudampfschiff",
        "東京都に行きました",
        "ﾃｽﾄ ＡＢＣ１２３",
        "\uFB01le x² ½",
        "\u3099\u304C\u3099",
        "Ελληνικά κείμενα",
        "Русский-текст.doc",
        "עברית",
        "العربية",
        "한국어 텍스트",
        "😀 emoji 🎉x",
        "..",
        " ",
        "",
        "\t\n",
        std::string(64, 'a'),
        std::string(63, 'b') + "é",
        std::string(30, 'c') + " " + std::string(33, 'd'),
        std::string(65, 'e'),
        std::string(20, 'f') + ".tar." + std::string(300, 'g'),
        "Ünïcödé-ナイト-夜-night",
        // More tokens, or more token units, than a string's kept tokens hold.
        "a b c d e f g h i j k l m n o p q r s t u v w x y z 1 2 3 4 5 6",
        "a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6q7r8s9t",
        "Kinderzimmerbett Wasserflasche Donaudampfschiff Haustürschlüssel",
    };
    return samples;
}

struct Set {
    TermUpdateSetRef s;
    explicit Set(uint32_t flags = kTermUpdateSetPrefixTerms | kTermUpdateSetDocDeltas,
                 uint64_t base = 0, uint32_t start = 1)
        : s(TermUpdateSetCreate(nullptr, nullptr, base, start, flags)) {}
    explicit Set(TermUpdateSetRef adopted) : s(adopted) {}
    ~Set() { TermUpdateSetRelease(s); }
    Set(const Set &) = delete;
    Set &operator=(const Set &) = delete;
    TermUpdateSet *operator->() const { return s; }

    // The entry of a term (its own bytes), or NULL.
    TermTrieData *find(const std::string &term) const {
        TermTrieData *found = nullptr;
        struct Ctx {
            const std::string *want;
            TermTrieData **found;
        } ctx{&term, &found};
        TermTrieWalk(
            &s->block->trie, false,
            [](void *c, TermTrieEntry *e) {
                auto *x = static_cast<Ctx *>(c);
                if (e->data.termLen != x->want->size()) return;
                const uint8_t *b = TermTrieDataTerm(&e->data);
                for (size_t i = 0; i < x->want->size(); ++i)
                    if (tcmr[b[i]] != uint8_t((*x->want)[i])) return;
                *x->found = &e->data;
            },
            &ctx);
        return found;
    }
    // Every term (its own bytes) with its entry, in one walk.
    std::vector<std::pair<std::string, TermTrieData *>> entries() const {
        std::vector<std::pair<std::string, TermTrieData *>> out;
        TermTrieWalk(
            &s->block->trie, true,
            [](void *c, TermTrieEntry *e) {
                std::string t;
                const uint8_t *b = TermTrieDataTerm(&e->data);
                for (uint16_t i = 0; i < e->data.termLen; ++i) t += char(tcmr[b[i]]);
                static_cast<std::vector<std::pair<std::string, TermTrieData *>> *>(c)->emplace_back(
                    std::move(t), &e->data);
            },
            &out);
        return out;
    }
    // Every term, in its own bytes.
    std::vector<std::string> terms() const {
        std::vector<std::string> out;
        for (auto &[term, entry] : entries()) out.push_back(std::move(term));
        return out;
    }
    // Postings of a term, newest first, as (docId, freq or type word, is update).
    struct P {
        uint64_t doc;
        uint32_t value;
        bool update;
        bool operator==(const P &) const = default;
    };
    std::vector<P> postings(const TermUpdate &head) const {
        std::vector<P> out;
        PostingBaseForEach(&s->postings, head, [&](const TermUpdate &p) {
            if (termUpdateIsUpdate(p))
                out.push_back({p.upd.docId, p.upd.type, true});
            else
                out.push_back({p.rel.docId, p.rel.freq, false});
        });
        return out;
    }
    std::vector<P> postings(const std::string &term) const {
        TermTrieData *e = find(term);
        return e ? postings(*TermUpdateOf(e)) : std::vector<P>{};
    }
};

}  // namespace pt
