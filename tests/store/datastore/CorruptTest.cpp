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

// Uses an opened store the way callers do; every answer must be a value, not a crash.
void exercise(datastore_info *dst) {
    size_t found = 0;
    for (uint64_t oid = 2; oid < 2 + kObjects; oid += 3) {
        db_obj *obj = nullptr;
        if (db_get_obj(dst, oid, &obj) == 0) {
            ++found;
            (void)digest(dst, obj);
            std::free(obj);
        }
    }
    db_obj *obj = make_object(dst, 100000);
    (void)db_store_obj(dst, obj, 0x1);
    std::free(obj);
    (void)db_apply(
        dst, [](datastore_info *, external_db_obj *, void *) { return 1; }, nullptr);
    (void)db_sync_datastore(dst, false);
    (void)found;
}

std::vector<uint8_t> original(const ScratchDir &dir, const char *name) { return dir.read(name); }

struct Region {
    const char *name;
    size_t from, to;  // byte range of the live file to damage
};

TEST(Corrupt, FlippedBytesInHeaderMapPagesAndStrings) {
    ScratchDir base;
    make_store(base);
    const std::vector<uint8_t> shadow = original(base, ".store.db");
    const std::vector<uint8_t> master = original(base, "store.db");
    DBHeader h;
    ASSERT_TRUE(header_from_block(shadow.data(), &h));
    StorePtr probe = open_store(base, 0x8);
    ASSERT_TRUE(probe);
    const uint32_t firstObjPage = probe->dbm->entries[0].pgnum;
    const uint32_t strPage = h.string_roots[0];
    probe.reset();
    const Region regions[] = {
        {"header", 0, 584},
        {"map", 4096, 4096 + 20 + 16 * 8},
        {"object page", size_t{firstObjPage} << 12, (size_t{firstObjPage} << 12) + 16384},
        {"string page", size_t{strPage} << 12, (size_t{strPage} << 12) + 2048},
    };
    std::mt19937 rng(13);
    for (const Region &r : regions) {
        for (int round = 0; round < 60; ++round) {
            ScratchDir dir;
            std::vector<uint8_t> s = shadow, m = master;
            const int flips = 1 + round % 4;
            for (int i = 0; i < flips; ++i) {
                const size_t at = r.from + rng() % (r.to - r.from);
                s[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                // Half the rounds damage both files the same way, so no copy can repair it.
                if (round % 2) m[at] = s[at];
            }
            dir.write("store.db", m);
            dir.write(".store.db", s);
            (void)db_check_datastore(dir.fd(), "store.db", 0x2000);
            StorePtr dst = open_store(dir);
            if (dst) exercise(dst.get());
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
                exercise(dst.get());
            }
        }
    }
}

}  // namespace
