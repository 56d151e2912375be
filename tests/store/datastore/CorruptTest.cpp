// Damaged files: flipped bytes in the header, the map, a page or a string table, zero-sized and
// truncated pages, a truncated "store.db". The open refuses, or the store answers with errors;
// nothing crashes or hangs, and nothing else is lost.
#include <random>

#include "store/datastore/DatastoreTestUtil.h"

namespace {

constexpr uint64_t kObjects = 600;

void make_store(const ScratchDir &dir) {
    StorePtr dst = create_store(dir);
    ASSERT_TRUE(dst);
    for (uint64_t oid = 2; oid < 2 + kObjects; ++oid) {
        db_obj *obj = make_object(dst.get(), oid);
        ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
        std::free(obj);
    }
    ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
}

// The packed records on every page the map names, by oid; a page that cannot be read is left
// out (the store reports it), so only records it hands out count.
std::map<uint64_t, kitest::Bytes> packed_records(datastore_info *dst) {
    std::map<uint64_t, kitest::Bytes> out;
    db_lock_datastore(dst);
    for (uint32_t i = 0; i < dst->dbm->count; ++i) {
        const MapEntry e = dst->dbm->entries[i];
        db_page *page = nullptr;
        if (page_fetch(dst, &page, e.pgnum, map_entry_size(e), kFetchPrivate) != 0) continue;
        for (uint32_t off = kPageHeaderSize; off + 4 <= page->used_bytes;) {
            uint32_t len;
            std::memcpy(&len, page_bytes(page) + off, 4);
            uint64_t oid;
            uint32_t type;
            if (!record_key(dst, page_bytes(page) + off, page->used_bytes - off, &oid, &type))
                break;
            out[oid].assign(page_bytes(page) + off, page_bytes(page) + off + 4 + len);
            off += 4 + len;
        }
        page_buffer_free(page);
    }
    db_unlock_datastore(dst);
    return out;
}

// What the committed store holds, read from the undamaged files: each object as read, by oid,
// and the packed records.
struct Committed {
    std::map<uint64_t, std::string> named;
    std::map<uint64_t, kitest::Bytes> packed;
};

Committed committed_contents(const ScratchDir &dir) {
    Committed c;
    StorePtr dst = open_store(dir, 0x8);
    EXPECT_TRUE(dst);
    if (!dst) return c;
    for (uint64_t oid = 2; oid < 2 + kObjects; ++oid) c.named[oid] = fetch_digest(dst.get(), oid);
    c.packed = packed_records(dst.get());
    return c;
}

struct Seen {
    const std::map<uint64_t, std::string> *want;
    bool byRecord;  // only the packed records count, not what the field names make of them
    std::vector<std::string> wrong;  // objects that came back other than they were stored
    void check(datastore_info *dst, const db_obj *obj) {
        if (byRecord) return;
        db_obj *copy = static_cast<db_obj *>(std::malloc(obj->used_bytes));
        std::memcpy(copy, obj, obj->used_bytes);
        const std::string got = digest(dst, copy);
        std::free(copy);
        auto it = want->find(obj->oid);
        if (it == want->end() || it->second != got)
            wrong.push_back(std::to_string(obj->oid) + ": " + got);
    }
};

// Uses an opened store the way callers do. Every answer must be a value, not a crash, and every
// object it hands out must be one that was committed, exactly as it was; with byRecord, every
// packed record it holds.
void exercise(datastore_info *dst, const Committed &want, const std::string &what,
              bool byRecord = false) {
    Seen seen{&want.named, byRecord, {}};
    if (byRecord) {
        for (auto &[oid, rec] : packed_records(dst)) {
            auto it = want.packed.find(oid);
            if (it == want.packed.end() || it->second != rec)
                seen.wrong.push_back("record of " + std::to_string(oid));
        }
    }
    for (uint64_t oid = 2; oid < 2 + kObjects; oid += 3) {
        db_obj *obj = nullptr;
        if (db_get_obj(dst, oid, &obj) == 0) {
            seen.check(dst, obj);
            std::free(obj);
        }
    }
    (void)db_apply(
        dst,
        [](datastore_info *d, external_db_obj *obj, void *context) {
            static_cast<Seen *>(context)->check(d, obj);
            return 1;
        },
        &seen);
    db_obj *obj = make_object(dst, 100000);
    (void)db_store_obj(dst, obj, 0x1);
    std::free(obj);
    (void)db_sync_datastore(dst, false);
    EXPECT_TRUE(seen.wrong.empty())
        << what << ": " << seen.wrong.size() << " objects changed, first " << seen.wrong.front();
}

// The bytes of a region that may be damaged.
struct Region {
    const char *name;
    std::vector<size_t> bytes;
    bool byRecord;  // damage to what the field names say: compare the packed records
};

std::vector<size_t> span(size_t from, size_t to) {
    std::vector<size_t> v;
    for (size_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

// The structure of field-name page pg (its header and link, each entry's id) and what its entries
// say (each name's tag and text), as offsets into the file.
void string_page_bytes(const kitest::Bytes &file, uint32_t pg, std::vector<size_t> *structure,
                       std::vector<size_t> *text) {
    const size_t at = size_t{pg} << 12;
    uint32_t used;
    std::memcpy(&used, file.data() + at + 8, 4);
    *structure = span(at, at + kStringPageHeaderSize);
    for (size_t off = kStringPageHeaderSize; off + 6 < used;) {
        for (size_t i = 0; i < 4; ++i) structure->push_back(at + off + i);
        text->push_back(at + off + 4);
        text->push_back(at + off + 5);
        size_t end = off + 6;
        while (end < used && file[at + end] != 0) text->push_back(at + end++);
        off = end + 1;
    }
}

// Flipped bits in the header, the map, an object page and the field-name table, in the shadow
// alone (the master could repair it) or in both files alike. The open refuses, or every object
// the store hands out is one that was committed, exactly. A flipped bit in a field name's text or
// tag makes another valid name or type, which the format keeps no check of: there the packed
// records must be the committed ones.
TEST(Corrupt, FlippedBytesInHeaderMapPagesAndStrings) {
    ScratchDir base;
    make_store(base);
    const std::vector<uint8_t> shadow = base.read(".store.db");
    const std::vector<uint8_t> master = base.read("store.db");
    DBHeader h;
    ASSERT_TRUE(header_from_block(shadow.data(), &h));
    StorePtr probe = open_store(base, 0x8);
    ASSERT_TRUE(probe);
    const uint32_t firstObjPage = probe->dbm->entries[0].pgnum;
    probe.reset();
    const Committed want = committed_contents(base);
    std::vector<size_t> structure, text;
    string_page_bytes(shadow, h.string_roots[0], &structure, &text);
    ASSERT_GT(text.size(), 100u);
    const Region regions[] = {
        {"header", span(0, 584), false},
        {"map", span(4096, 4096 + 20 + 16 * 8), false},
        {"object page", span(size_t{firstObjPage} << 12, (size_t{firstObjPage} << 12) + 16384),
         false},
        {"field-name structure", structure, false},
        {"field-name tags and text", text, true},
    };
    std::mt19937 rng(13);
    for (const Region &r : regions) {
        for (int round = 0; round < 60; ++round) {
            ScratchDir dir;
            std::vector<uint8_t> s = shadow, m = master;
            const int flips = 1 + round % 4;
            for (int i = 0; i < flips; ++i) {
                const size_t at = r.bytes[rng() % r.bytes.size()];
                s[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                // Half the rounds damage both files the same way, so no copy can repair it.
                if (round % 2) m[at] = s[at];
            }
            dir.write("store.db", m);
            dir.write(".store.db", s);
            (void)db_check_datastore(dir.fd(), "store.db", 0x2000);
            StorePtr dst = open_store(dir);
            if (dst)
                exercise(dst.get(), want, std::string(r.name) + " round " + std::to_string(round),
                         r.byRecord);
        }
    }
}

TEST(Corrupt, ZeroSizedAndOversizedPagesAreDamage) {
    ScratchDir base;
    make_store(base);
    StorePtr probe = open_store(base, 0x8);
    ASSERT_TRUE(probe);
    const uint32_t pg = probe->dbm->entries[0].pgnum;
    probe.reset();
    // Size words: 0, off the grid, huge; used bytes beyond the size.
    const struct {
        size_t offset;
        uint32_t value;
    } edits[] = {{4, 0}, {16, 0}, {4, 100}, {16, 0x7FFFF000}, {8, 0xFFFFFFF0}, {16, 20}};
    for (const auto &e : edits) {
        ScratchDir dir;
        std::vector<uint8_t> s = base.read(".store.db");
        std::memcpy(s.data() + (size_t{pg} << 12) + e.offset, &e.value, 4);
        dir.write("store.db", s);  // both files damaged alike
        dir.write(".store.db", s);
        StorePtr dst = open_store(dir);
        ASSERT_TRUE(dst);  // the header and map are fine; the page is not
        db_obj *obj = nullptr;
        const int r = db_get_obj(dst.get(), 2, &obj);
        EXPECT_NE(r, 0) << e.offset << "=" << e.value;
        std::free(obj);
        EXPECT_NE(
            db_apply(
                dst.get(), [](datastore_info *, external_db_obj *, void *) { return 1; }, nullptr),
            0);
        // The damage is noticed, not written over: the later objects stay readable.
        EXPECT_EQ(fetch_digest(dst.get(), 2 + kObjects - 1),
                  expected_digest(dst.get(), 2 + kObjects - 1, 0));
    }
}

TEST(Corrupt, TruncatedMasterOrShadow) {
    ScratchDir base;
    make_store(base);
    const std::vector<uint8_t> full = base.read("store.db");
    const Committed want = committed_contents(base);
    for (size_t keep : {size_t{0}, size_t{100}, size_t{4096}, size_t{4096 + 8192}, full.size() / 2,
                        full.size() - 4096}) {
        // A truncated master beside a dirty shadow: nothing to recover from.
        {
            ScratchDir dir;
            dir.write("store.db", std::vector<uint8_t>(full.begin(), full.begin() + keep));
            std::vector<uint8_t> s = full;
            uint32_t flags = 0x100;
            std::memcpy(s.data() + 4, &flags, 4);
            dir.write(".store.db", s);
            StorePtr dst = open_store(dir);
            EXPECT_EQ(dst, nullptr) << keep;
        }
        // A truncated shadow beside a clean master: the master is copied back in.
        {
            ScratchDir dir;
            dir.write("store.db", full);
            dir.write(".store.db", std::vector<uint8_t>(full.begin(), full.begin() + keep));
            StorePtr dst = open_store(dir);
            if (keep < 4096) {
                ASSERT_TRUE(dst) << keep;
                EXPECT_EQ(fetch_digest(dst.get(), 77), expected_digest(dst.get(), 77, 0));
            } else if (dst) {
                exercise(dst.get(), want, "shadow cut to " + std::to_string(keep));
            }
        }
    }
}

}  // namespace
