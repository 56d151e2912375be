// The file pair and its header: create, the check and open decisions for every combination of
// header states, read-only opens, byte order, the dirty-chunk journal and the recorded states.
#include "TestLog.h"
#include "store/datastore/DatastoreTestUtil.h"

#include <filesystem>

namespace {

// Both failure paths, a file shorter than one header block and a block that header_from_block
// rejects, return 0xFFFFFFFF. No expected flag word in these tests has that value, so a damaged
// file fails the comparison and the buffer is not read past its end.
uint32_t file_flags(const ScratchDir &dir, const char *name) {
    std::vector<uint8_t> b = dir.read(name);
    if (b.size() < kHeaderBlockSize) return 0xFFFFFFFF;
    DBHeader h;
    return header_from_block(b.data(), &h) ? h.flags : 0xFFFFFFFF;
}

// The callback ignores the flags it is handed and returns the given word, so the stored flags are
// replaced, not merged. A failed ASSERT leaves this helper only; the calling test goes on.
void set_flags(const ScratchDir &dir, const char *name, uint32_t flags) {
    ASSERT_EQ(update_db_header(dir.fd(), name, [flags](uint32_t) { return flags; }), 0);
}

// A committed store holding objects 2..41.
void make_committed(const ScratchDir &dir) {
    // The store closes when dst goes out of scope at the end of this helper. Callers rely on that,
    // because they then edit flags, truncate or unlink the files directly.
    StorePtr dst = create_store(dir);
    ASSERT_TRUE(dst);
    for (uint64_t oid = 2; oid < 42; ++oid) {
        db_obj *obj = make_object(dst.get(), oid);
        ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
        // Storing does not take over the object; the caller still has to free it.
        std::free(obj);
    }
    ASSERT_EQ(db_sync_datastore(dst.get(), true), 0);
}

TEST(File, NewStoreLayoutAndZeroedHeaderBytes) {
    ScratchDir dir;
    {
        StorePtr dst = create_store(dir);
        ASSERT_TRUE(dst);
        // The clean bit is masked out, so this holds whichever way that bit stands while the store
        // is open. Once the store is closed the file must show it set, as 0x101.
        EXPECT_EQ(dst->hdr.flags & ~kDSClean, 0x100u);
        // The reported size covers both files, which have equal length here, hence twice the
        // shadow's.
        EXPECT_EQ(db_get_size(dst.get()), 2 * dir.read(".store.db").size());
    }
    // Read after the inner scope has released the store, so these are the bytes that closing
    // leaves behind.
    const std::vector<uint8_t> m = dir.read("store.db");
    const std::vector<uint8_t> s = dir.read(".store.db");
    // A 4096-byte header, a 16384-byte map and five 16384-byte pages: at least 102400 bytes.
    ASSERT_GE(m.size(), 4096u + 16384 + 5 * 16384);
    EXPECT_EQ(m, s);
    DBHeader h;
    ASSERT_TRUE(header_from_block(m.data(), &h));
    EXPECT_EQ(h.flags, 0x101u);
    EXPECT_EQ(uint64_t{h.next_oid}, 1u);
    EXPECT_EQ(h.map_offset, 4096u);
    EXPECT_EQ(h.map_size, 16384u);
    EXPECT_EQ(h.default_page_size, 16384u);
    EXPECT_EQ(h.page_shift, 12u);
    // Header and map together take 4096 + 16384 = 20480 bytes, which is five units of 4096 (1 <<
    // 12). Units 0 to 4 are therefore taken, and a root below 5 would point into the header or the
    // map.
    for (uint32_t r : h.string_roots) EXPECT_GE(r, 5u);
    EXPECT_EQ(std::string(h.path), dir.path("store.db"));
    // Reserved words and everything after the interpreted header are zero.
    for (size_t i : {8, 9, 10, 11, 16, 17, 18, 19}) EXPECT_EQ(m[i], 0) << i;
    // Bytes 324 to 579 lie between the two ranges and are not compared with zero.
    for (size_t i = 68; i < 324; ++i) ASSERT_EQ(m[i], 0) << i;
    for (size_t i = 580; i < 4096; ++i) ASSERT_EQ(m[i], 0) << i;
    uint32_t mapSig;
    std::memcpy(&mapSig, m.data() + 4096, 4);
    EXPECT_EQ(mapSig, kMapSignature2);
}

TEST(File, CreateRefusesUnknownVersions) {
    ScratchDir dir;
    EXPECT_EQ(db_create_datastore(dir.fd(), "store.db", 0x3100, false), nullptr);
    EXPECT_EQ(db_create_datastore(dir.fd(), "store.db", 0x0100, false), nullptr);
    EXPECT_EQ(db_create_datastore(dir.fd(), "store.db", 0x1000, false), nullptr);
    EXPECT_EQ(db_check_datastore(dir.fd(), "store.db", 0x3000), 0);
    // Seeded with a value the call would not produce, to show that a refused update leaves the
    // output untouched.
    uint8_t next = 9;
    EXPECT_EQ(db_update_datastore_state(dir.fd(), "store.db", 0x1000, 4, &next), -1);
    EXPECT_EQ(next, 9);
}

// One row per combination of header states: what check answers and what open does.
struct StateCase {
    const char *name;
    // The shadow comes first, then the master; keep that order when adding rows. With removeShadow
    // set the shadow's value is not used.
    uint32_t shadowFlags, masterFlags;
    bool removeShadow;
    // In the table 0, 1 and 2 go with an open that succeeds, -1 with one that is refused.
    int check;
    bool opens;
    uint32_t masterAfter;  // master flags after the open, 0 when not checked
};

// Read the words as bits, going by the row names: 0x1 clean, 0x10 being created, 0x20 being
// rewritten, 0x200 copy pending, 0x400 shadow ahead. A half-written master is accepted when the
// shadow still carries the pending copy (0x301 beside 0x321), but refused when the shadow is
// merely clean (0x101 beside 0x121). A half-written shadow needs a clean master: 0x121 opens
// beside 0x101 and not beside 0x100.
const StateCase kStates[] = {
    {"both clean", 0x101, 0x101, false, 0, true, 0x101},
    {"shadow ahead", 0x501, 0x101, false, 0, true, 0x101},
    {"copy pending", 0x301, 0x101, false, 1, true, 0x101},
    {"shadow dirty", 0x100, 0x101, false, 2, true, 0x101},
    {"master copy pending, shadow dirty", 0x100, 0x300, false, 2, true, 0},
    {"both dirty", 0x100, 0x100, false, -1, false, 0},
    {"shadow being created", 0x111, 0x101, false, -1, false, 0},
    {"master being created", 0x101, 0x111, false, -1, false, 0},
    {"master being rewritten", 0x101, 0x121, false, -1, false, 0},
    {"master rewritten from a pending shadow", 0x301, 0x321, false, 1, true, 0x101},
    {"shadow rewritten from the master", 0x121, 0x101, false, 2, true, 0x101},
    {"shadow rewritten beside a dirty master", 0x121, 0x100, false, -1, false, 0},
    {"both being rewritten", 0x321, 0x121, false, -1, false, 0},
    {"no shadow", 0, 0x101, true, 2, true, 0x101},
};

TEST(File, CheckAndOpenDecideByHeaderStates) {
    // Each row gets a new directory, because an open that succeeds may change the header flags the
    // next row would start from.
    for (const StateCase &c : kStates) {
        ScratchDir dir;
        make_committed(dir);
        set_flags(dir, "store.db", c.masterFlags);
        if (c.removeShadow)
            ASSERT_EQ(unlink(dir.path(".store.db").c_str()), 0);
        else
            set_flags(dir, ".store.db", c.shadowFlags);
        // Check has to run before the open: the open settles the state, and afterwards the same
        // call answers 0 even for rows that expect 1 or 2 here.
        EXPECT_EQ(db_check_datastore(dir.fd(), "store.db", 0x2000), c.check) << c.name;
        StorePtr dst = open_store(dir);
        EXPECT_EQ(dst != nullptr, c.opens) << c.name;
        // A refused row has no store to read from, so the remaining checks apply to opened rows
        // only.
        if (!dst) continue;
        for (uint64_t oid = 2; oid < 42; ++oid)
            ASSERT_EQ(fetch_digest(dst.get(), oid), expected_digest(dst.get(), oid, 0)) << c.name;
        // Zero skips the comparison, both for the refused rows and for the opened row whose master
        // starts at 0x300.
        if (c.masterAfter) {
            EXPECT_EQ(file_flags(dir, "store.db"), c.masterAfter) << c.name;
        }
        EXPECT_EQ(db_check_datastore(dir.fd(), "store.db", 0x2000), 0) << c.name;
    }
}

TEST(File, RecoveryOpenRefusesPendingCopy) {
    ScratchDir dir;
    make_committed(dir);
    // The same pair of states, 0x301 beside 0x101, opens normally in the table above; the open
    // flag 0x20 is what turns it into a refusal.
    set_flags(dir, ".store.db", 0x301);
    // Cleared first, so that EINVAL can only come from the open below.
    errno = 0;
    EXPECT_EQ(open_store(dir, 0x20), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(File, ReadOnlyOpenWithoutShadowWritesNothing) {
    ScratchDir dir;
    make_committed(dir);
    std::string want;
    {
        StorePtr w = open_store(dir);
        // expected_digest needs a store handle, so the reference value is taken while a writable
        // one is open and kept in a string that outlives it.
        want = expected_digest(w.get(), 7, 0);
    }
    ASSERT_EQ(unlink(dir.path(".store.db").c_str()), 0);
    // Taken after the writer has closed and the shadow is gone, so the comparison at the end
    // covers the read-only session alone.
    const std::vector<uint8_t> before = dir.read("store.db");
    {
        StorePtr dst = open_store(dir, 0x8);
        ASSERT_TRUE(dst);
        EXPECT_TRUE(dst->hdr.flags & kDSReadOnly);
        EXPECT_EQ(fetch_digest(dst.get(), 7), want);
        db_obj obj{};
        obj.oid = 100;
        obj.size = obj.used_bytes = kDBObjHeaderSize;
        // The three writing calls report the refusal differently: an error code, a null object,
        // and the absent id for a string the store does not hold.
        EXPECT_EQ(db_store_obj(dst.get(), &obj, 0), kDBReadOnly);
        EXPECT_EQ(db_create_obj(dst.get(), 0), nullptr);
        EXPECT_EQ(db_create_id_for_value(dst.get(), "never seen"), kDBIdAbsent);
    }
    EXPECT_EQ(dir.read("store.db"), before);
    EXPECT_FALSE(dir.exists(".store.db"));
}

// How many of the process's descriptors are open on path.
int descriptors_on(const std::string &path) {
    int n = 0;
    std::error_code ec;
    const std::filesystem::path want = std::filesystem::canonical(path, ec);
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkEc;
        if (std::filesystem::read_symlink(e.path(), linkEc) == want) ++n;
    }
    return n;
}

// Without a shadow a read-only store reads the master through both handles; releasing the store
// (also after a failed open) gives back every reference, so the master's descriptor is closed.
TEST(File, ReadOnlyStoreWithoutShadowClosesTheMaster) {
    ScratchDir dir;
    make_committed(dir);
    ASSERT_EQ(unlink(dir.path(".store.db").c_str()), 0);
    const std::string master = dir.path("store.db");
    {
        StorePtr dst = open_store(dir, 0x8);
        ASSERT_TRUE(dst);
        // Both handles are the same object, so one descriptor serves two references. A release
        // that dropped just one of them would leave the count at 1 after the scope.
        EXPECT_EQ(dst->shadow, dst->master);
        EXPECT_EQ(descriptors_on(master), 1);
    }
    EXPECT_EQ(descriptors_on(master), 0);

    // A map that does not fit the file fails the open after both handles are held.
    std::vector<uint8_t> bytes = dir.read("store.db");
    ASSERT_GE(bytes.size(), kHeaderBlockSize);
    DBHeader h;
    ASSERT_TRUE(header_from_block(bytes.data(), &h));
    // A map of 1 GiB lies far beyond the end of this file, while the signature, flags and offset
    // stay valid. The header is thus accepted and the failure comes later, when the map is needed.
    h.map_size = 1u << 30;
    std::memcpy(bytes.data(), &h, sizeof h);
    dir.write("store.db", bytes);
    EXPECT_EQ(open_store(dir, 0x8), nullptr);
    EXPECT_EQ(descriptors_on(master), 0);
}

TEST(File, ShadowShorterThanItsMapIsRefused) {
    ScratchDir dir;
    make_committed(dir);
    // What remains is the 4096-byte header and the first 4096 of the map's 16384 bytes. The header
    // still reads as clean, so the refusal has to come from the length; the intact master is not
    // used instead.
    ASSERT_TRUE(dir.truncate(".store.db", 8192));
    EXPECT_EQ(open_store(dir), nullptr);
}

TEST(File, HeaderOfTheOtherByteOrderReadsSwappedAndWritesBack) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    alignas(8) uint8_t block[kHeaderBlockSize];
    header_block(dst.get(), block);
    // Turn the block into the other byte order by hand.
    auto swap32 = [&](size_t off) {
        uint32_t v;
        // The words are moved with memcpy because some offsets do not suit their size: the 64-bit
        // fields start at 20 and 28.
        std::memcpy(&v, block + off, 4);
        v = __builtin_bswap32(v);
        std::memcpy(block + off, &v, 4);
    };
    auto swap64 = [&](size_t off) {
        uint64_t v;
        std::memcpy(&v, block + off, 8);
        v = __builtin_bswap64(v);
        std::memcpy(block + off, &v, 8);
    };
    // Five 32-bit words fill bytes 0 to 19, two 64-bit words 20 to 35, and eight more 32-bit words
    // 36 to 67. That makes 68 bytes, the length compared at the end. The path is text and has no
    // byte order to turn.
    for (size_t off : {0, 4, 8, 12, 16}) swap32(off);
    swap64(20);
    swap64(28);
    for (size_t off = 36; off <= 64; off += 4) swap32(off);
    uint32_t sig;
    std::memcpy(&sig, block, 4);
    EXPECT_EQ(sig, kSDB2SignatureSwapped);
    DBHeader h;
    ASSERT_TRUE(header_from_block(block, &h));
    // The swapped marker is added on reading, so that a later write knows which order the file
    // uses.
    EXPECT_EQ(h.flags, dst->hdr.flags | kDSSwapped);
    EXPECT_EQ(h.map_offset, 4096u);
    EXPECT_EQ(uint64_t{h.next_oid}, uint64_t{dst->hdr.next_oid});
    EXPECT_EQ(std::memcmp(h.string_roots, dst->hdr.string_roots, sizeof h.string_roots), 0);
    // Written back it goes out in the other order again.
    const DBHeader saved = dst->hdr;
    // header_block takes the header from the store, so the swapped one is put in place for a
    // single call. The saved header goes back before the store is released and could write it out.
    dst->hdr = h;
    uint8_t again[kHeaderBlockSize];
    header_block(dst.get(), again);
    dst->hdr = saved;
    // Equality also shows that the swapped marker stays in memory: the block was built from flags
    // without it, and the flag word written back matches.
    EXPECT_EQ(std::memcmp(again, block, 68), 0);
}

TEST(File, ShadowNameGoesBeforeTheLastComponent) {
    char out[1024];
    build_shadow_name("store.db", out);
    EXPECT_STREQ(out, ".store.db");
    build_shadow_name("sub/dir/store.db", out);
    EXPECT_STREQ(out, "sub/dir/.store.db");
}

TEST(File, DeleteRemovesBothFiles) {
    ScratchDir dir;
    make_committed(dir);
    EXPECT_EQ(db2_delete_datastore(dir.fd(), "store.db"), 0);
    EXPECT_FALSE(dir.exists("store.db"));
    EXPECT_FALSE(dir.exists(".store.db"));
    // With nothing left to remove, the second call reports failure.
    EXPECT_EQ(db2_delete_datastore(dir.fd(), "store.db"), -1);
}

// The journal's bytes: version, count, capacity, then page deltas and sizes (65536 as 0).
TEST(Journal, BytesAndRoundTrip) {
    ScratchDir dir;
    StorePtr dst = create_store(dir);
    ASSERT_TRUE(dst);
    ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    // The store's own array is released and its pointer cleared before another is installed. The
    // replacement comes from calloc to match std::free, and the test does not free it after
    // handing it over.
    std::free(dst->dirty_chunks);
    auto *chunks = static_cast<db_dirty_chunk *>(std::calloc(8, sizeof(db_dirty_chunk)));
    chunks[0] = {5, 4096};
    chunks[1] = {9, 65536};
    chunks[2] = {300, 1u << 28};
    dst->dirty_chunks = nullptr;
    ASSERT_EQ(db_set_dirty_chunks(dst.get(), chunks, 3, 8), 0);
    ASSERT_EQ(db_store_dirty_chunk_info(dst.get(), dir.fd(), false, true), 0);
    EXPECT_TRUE(dst->hdr.flags & kDSReadOnly);
    // Numbers are stored seven bits at a time, low bits first, with 0x80 meaning that more
    // follows. 4096 is 0x80 0x20, as 0x20 << 7. Page 9 is stored as 4, its distance from 5, and
    // its size 65536 as 0. Page 300 is 291 further on: 0x23 + (2 << 7), so 0xA3 0x02. The size 1
    // << 28 takes five bytes.
    const std::vector<uint8_t> want = {1,    3,    8,    5,    0x80, 0x20, 4,   0,
                                       0xA3, 0x02, 0x80, 0x80, 0x80, 0x80, 0x01};
    EXPECT_EQ(dir.read("store.updates"), want);
    db_dirty_chunk_info info{};
    // Restoring allocates the chunk array for the caller, who frees it.
    ASSERT_EQ(db_restore_dirty_chunk_info(dir.fd(), &info), 0);
    ASSERT_EQ(info.num_chunks, 3u);
    EXPECT_EQ(info.max_chunks, 8u);
    EXPECT_EQ(info.dirty_chunks[1].pgnum, 9u);
    EXPECT_EQ(info.dirty_chunks[1].size, 65536u);
    EXPECT_EQ(info.dirty_chunks[2].pgnum, 300u);
    EXPECT_EQ(info.dirty_chunks[2].size, 1u << 28);
    std::free(info.dirty_chunks);

    // With these arguments the journal is written without chunks: version 1, count 0, capacity 0.
    // Reading it back succeeds, unlike reading a missing journal.
    ASSERT_EQ(db_store_dirty_chunk_info(dst.get(), dir.fd(), true, false), 0);
    EXPECT_EQ(dir.read("store.updates"), (std::vector<uint8_t>{1, 0, 0}));
    info = {};
    EXPECT_EQ(db_restore_dirty_chunk_info(dir.fd(), &info), 0);
    EXPECT_EQ(info.num_chunks, 0u);
    std::free(info.dirty_chunks);
}

TEST(Journal, DamagedJournalsAreRefused) {
    ScratchDir dir;
    // Traced by byte: in the fourth entry the last byte, 0x80, promises another that is not there.
    // In the fifth, the first chunk is page 5 with size 65536, and a delta of 0 would put the
    // second on page 5 again. The last one decodes to a capacity of 4294967295.
    const std::vector<std::vector<uint8_t>> bad = {
        {},                                    // empty
        {2, 0, 0},                             // unknown version
        {1, 5, 2},                             // more chunks than capacity
        {1, 2, 4, 5, 0x80},                    // ends inside a chunk
        {1, 2, 4, 5, 0, 0, 0},                 // second chunk does not move on
        {1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},  // capacity no store keeps
    };
    for (const auto &bytes : bad) {
        dir.write("store.updates", bytes);
        db_dirty_chunk_info info{};
        EXPECT_NE(db_restore_dirty_chunk_info(dir.fd(), &info), 0) << bytes.size();
        // A refused journal must leave no array behind, since callers have nothing to free after
        // an error.
        EXPECT_EQ(info.dirty_chunks, nullptr);
    }
    ASSERT_EQ(unlink(dir.path("store.updates").c_str()), 0);
    db_dirty_chunk_info info{};
    // A missing journal has its own answer, so a caller can tell it from a damaged one.
    EXPECT_EQ(db_restore_dirty_chunk_info(dir.fd(), &info), ENOENT);
}

// The recorded index states applied to a closed store.
TEST(State, TransitionsOfAClosedStore) {
    struct Case {
        uint8_t state;
        uint32_t shadowBefore;
        uint32_t shadowAfter;
        uint8_t newState;
    };
    const Case cases[] = {
        {1, 0x100, 0x101, 4},                        // dirty: master copied onto the shadow
        {2, 0x100, 0x501, 2},                        // fast flush: shadow ahead
        {3, 0x100, 0x101, 4},                        // needs shadow: shadow copied onto the master
        {4, 0x100, 0x101, 4}, {7, 0x100, 0x100, 0},  // unknown: nothing
    };
    for (const Case &c : cases) {
        ScratchDir dir;
        make_committed(dir);
        set_flags(dir, ".store.db", c.shadowBefore);
        // 9 is not an expected result of any case, so a call that forgets to write the new state
        // is noticed.
        uint8_t next = 9;
        EXPECT_EQ(db_update_datastore_state(dir.fd(), "store.db", 0x2000, c.state, &next), 0);
        // The cast makes the state print as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(next, c.newState) << int(c.state);
        EXPECT_EQ(file_flags(dir, ".store.db"), c.shadowAfter) << int(c.state);
        // State 3 is the case that also marks the master: 0x301 is the clean 0x101 plus the 0x200
        // bit.
        if (c.state == 3) {
            EXPECT_EQ(file_flags(dir, "store.db"), 0x301u);
        }
    }
}

TEST(State, DirtyCallbackCanRefuseTheFirstChange) {
    ScratchDir dir;
    make_committed(dir);
    StorePtr dst = open_store(dir);
    ASSERT_TRUE(dst);
    int calls = 0;
    // A nonzero return refuses the change.
    db_set_dirty_callback(dst.get(), [&calls]() {
        ++calls;
        return 1;
    });
    // Changes wait in the write cache; the first write into the shadow asks the callback.
    db_obj *obj = make_object(dst.get(), 500);
    EXPECT_EQ(db_store_obj(dst.get(), obj, 0), 0);
    std::free(obj);
    EXPECT_EQ(db_sync_datastore(dst.get(), false), kDBInvalid);
    EXPECT_GE(calls, 1);
    // A refusal must leave no trace: no chunk recorded, the clean bit still set in memory, and the
    // shadow's header on disk unchanged.
    EXPECT_EQ(dst->num_chunks, 0u);
    EXPECT_TRUE(dst->hdr.flags & kDSClean);
    EXPECT_EQ(file_flags(dir, ".store.db"), 0x101u);
}

TEST(State, FlushOfACleanStoreWritesNothing) {
    ScratchDir dir;
    make_committed(dir);
    StorePtr dst = open_store(dir);
    // The flush is called with the store locked, whereas the db_sync_datastore calls in these
    // tests are made without taking the lock.
    db_lock_datastore(dst.get());
    // Starts nonzero, so the flush has to write the 0 itself.
    int did = 7;
    EXPECT_EQ(db_flush_datastore(dst.get(), &did), 0);
    EXPECT_EQ(did, 0);
    db_unlock_datastore(dst.get());
    EXPECT_EQ(dst->num_chunks, 0u);
}

// A full commit copies exactly the recorded chunks and cuts a longer master back.
TEST(State, CommitTruncatesALongerMaster) {
    ScratchDir dir;
    make_committed(dir);
    {
        FILE *f = std::fopen(dir.path("store.db").c_str(), "ab");
        // 49152 bytes are appended behind the master's last page. Its header is untouched and
        // still clean, so the store opens.
        std::vector<uint8_t> junk(3 * 16384, 0xEE);
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    StorePtr dst = open_store(dir);
    ASSERT_TRUE(dst);
    // A new object gives the commit something to do; flushing a clean store writes nothing.
    db_obj *obj = make_object(dst.get(), 9000);
    ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
    std::free(obj);
    ASSERT_EQ(db_sync_datastore(dst.get(), false), 0);
    EXPECT_EQ(dir.read("store.db"), dir.read(".store.db"));
}

}  // namespace

namespace {

// Version-1 requests are refused with errors; a handle that is neither version is fatal.
TEST(Interface, VersionOneIsRefusedUnknownHandlesAreFatal) {
    ScratchDir dir;
    make_committed(dir);
    errno = 0;
    EXPECT_EQ(db_get_datastore(dir.fd(), "store.db", 0x1000), nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(db_check_datastore(dir.fd(), "store.db", 0x1000), -1);
    EXPECT_EQ(db_migrate(nullptr, 0x2000, dir.fd(), "store.db", nullptr), nullptr);
    // The buffer holds a signature followed by zeros, so each call has to decide by the signature
    // before it uses any other field.
    alignas(8) uint8_t v1[64] = {};
    const uint32_t sig1 = kDBSignatureV1;
    std::memcpy(v1, &sig1, 4);
    auto *h1 = reinterpret_cast<datastore_info *>(v1);
    EXPECT_EQ(db_store_obj(h1, nullptr, 0), kDBInvalid);
    // A count has no room for an error code, so the refusal shows as 0.
    EXPECT_EQ(db_get_object_count(h1), 0u);
    alignas(8) uint8_t zero[64] = {};
    auto *h0 = reinterpret_cast<datastore_info *>(zero);
    // The statement runs in a child process and the pattern is matched against that child's
    // stderr. The log is therefore redirected inside the block, which leaves the parent's logging
    // as it was.
    EXPECT_DEATH(
        {
            kitest::log_to_stderr();
            (void)db_get_object_count(h0);
        },
        "unexpected db signature 0");
}

}  // namespace
