// Stored bytes of a committed one-object store: header words, the map entry, the first
// field-name entry and the record on its object page (the example of doc/formats/store-db.md).
#include "store/datastore/DatastoreTestUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes slice(const Bytes &b, size_t from, size_t n) {
    return from + n <= b.size() ? Bytes(b.begin() + from, b.begin() + from + n) : Bytes{};
}

TEST(Layout, OneObjectStoreBytes) {
    ScratchDir dir;
    {
        StorePtr dst = create_store(dir);
        ASSERT_TRUE(dst);
        auto *obj = static_cast<db_obj *>(std::calloc(1, 256));
        obj->oid = 2;
        obj->size = 256;
        obj->used_bytes = kDBObjHeaderSize;
        obj->parent_oid = 1;
        obj->mtime = 1000;
        ASSERT_EQ(
            db2_add_field(db_store_tables(dst.get()), &obj, 0, "name", 0, 0, DBF_STRING, "hi", 3),
            0);
        ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
        std::free(obj);
        ASSERT_EQ(db_sync_datastore(dst.get(), true), 0);
    }
    const Bytes m = dir.read("store.db");
    EXPECT_EQ(m, dir.read(".store.db"));
    ASSERT_EQ(m.size(), 118784u);

    // Clean, map form 2; one object; map at 4096 of 16384 bytes; string roots 5, 9, 13, 17, 21.
    const Bytes header = {
        0x38, 0x74, 0x73, 0x64, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x40,
        0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,
        0x0d, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(slice(m, 0, 68), header);
    // "dbm2", 16384 bytes, one entry: oid 2 on page 25, type 0, 16384 bytes.
    const Bytes map = {
        0x32, 0x6d, 0x62, 0x64, 0x00, 0x40, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00,
    };
    EXPECT_EQ(slice(m, 4096, 36), map);
    // Field names, page 5: no next page, entry id 1 with tag 0x000b (string), "name".
    Bytes names = {0x32, 0x70, 0x62, 0x64, 0x00, 0x40, 0x00, 0x00, 0x2b, 0x00,
                   0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    names.insert(names.end(), 12, 0x00);
    names.insert(names.end(), {0x01, 0x00, 0x00, 0x00, 0x0b, 0x00, 'n', 'a', 'm', 'e', 0x00});
    EXPECT_EQ(slice(m, 5 * 4096, names.size()), names);

    // Page 25: compressed (valid | 0x8), 16384 bytes on disk, 35 bytes uncompressed.
    const Bytes page = slice(m, 25 * 4096, 16384);
    ASSERT_EQ(page.size(), 16384u);
    EXPECT_EQ(slice(page, 0, 8), (Bytes{0x32, 0x70, 0x62, 0x64, 0x00, 0x40, 0x00, 0x00}));
    EXPECT_EQ(slice(page, 12, 8), (Bytes{0x09, 0x00, 0x00, 0x00, 0x23, 0x00, 0x00, 0x00}));
    db_page *raw = page_buffer_alloc(page.size());
    std::memcpy(raw, page.data(), page.size());
    db_page *out = nullptr;
    ASSERT_EQ(db2_page_uncompress_swap(nullptr, raw, &out, nullptr), 0);
    ASSERT_NE(out, nullptr);
    // The record: count 11, oid 2, flags 0, document id 0, parent 1, mtime 1000, name id
    // difference 1, length 3, "hi".
    const Bytes record = {0x0b, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01,
                          0x83, 0xe8, 0x01, 0x03, 0x68, 0x69, 0x00};
    EXPECT_EQ(Bytes(page_bytes(out) + kPageHeaderSize, page_bytes(out) + out->used_bytes), record);
    page_buffer_free(out);
    page_buffer_free(raw);
}

}  // namespace
