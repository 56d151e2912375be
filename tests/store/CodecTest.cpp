// Object codec: varint vectors, field tags, the packed form of chosen objects, round trips of
// random objects of every field type, refusal of objects it cannot hold, and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TestLog.h"
#include "store/DBCommon.h"
#include "store/DBFields.h"
#include "store/MemoryTables.h"
#include "store/ObjectCodec.h"
#include "store/StoreTestUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The writer's result, counted from offset 0, marks the end of the bytes it wrote, so the vector
// holds exactly the encoded form. Five bytes are enough for a 32-bit value: a 0xF0 byte and a full
// word.
Bytes v32(uint32_t v) {
    uint8_t b[5];
    return Bytes(b, b + ldb_writeVInt32(b, 0, v));
}
// Nine bytes are the longest 64-bit form: a 0xFF byte followed by the eight bytes of the value.
Bytes v64(uint64_t v) {
    uint8_t b[9];
    return Bytes(b, b + ldb_writeVInt64(b, 0, v));
}

// One value with the bytes expected from both encodings. The two agree up to 2^28 - 1. From there
// the 32-bit form writes 0xF0 and a little-endian word, while the 64-bit form still keeps its top
// value bits in the first byte.
struct VarintCase {
    uint64_t value;
    Bytes form32, form64;  // form32 empty: not a 32-bit value
};
// The leading one bits of the first byte tell how many bytes follow, and the value bits run
// big-endian: 16384 is 0x4000, so it becomes 0xC0 (two more bytes) and then 0x40 0x00. The rows
// sit on both sides of the length changes, such as 127 and 128. At 2^56 the prefix fills the first
// byte and the value follows as eight little-endian bytes.
const VarintCase kVarints[] = {
    {0, {0x00}, {0x00}},
    {127, {0x7F}, {0x7F}},
    {128, {0x80, 0x80}, {0x80, 0x80}},
    {16383, {0xBF, 0xFF}, {0xBF, 0xFF}},
    {16384, {0xC0, 0x40, 0x00}, {0xC0, 0x40, 0x00}},
    {2097151, {0xDF, 0xFF, 0xFF}, {0xDF, 0xFF, 0xFF}},
    {2097152, {0xE0, 0x20, 0x00, 0x00}, {0xE0, 0x20, 0x00, 0x00}},
    {(1u << 28) - 1, {0xEF, 0xFF, 0xFF, 0xFF}, {0xEF, 0xFF, 0xFF, 0xFF}},
    {1u << 28, {0xF0, 0x00, 0x00, 0x00, 0x10}, {0xF0, 0x10, 0x00, 0x00, 0x00}},
    {0xFFFFFFFF, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF}, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF}},
    {(1ull << 35) - 1, {}, {0xF7, 0xFF, 0xFF, 0xFF, 0xFF}},
    {1ull << 35, {}, {0xF8, 0x08, 0x00, 0x00, 0x00, 0x00}},
    {1ull << 42, {}, {0xFC, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {1ull << 49, {}, {0xFE, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {(1ull << 56) - 1, {}, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {1ull << 56, {}, {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
    {~0ull, {}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

TEST(Varint, BoundaryVectorsInBothEncodings) {
    for (const VarintCase &c : kVarints) {
        EXPECT_EQ(v64(c.value), c.form64) << c.value;
        size_t at = 0;
        EXPECT_EQ(ldb_readVInt64(c.form64.data(), &at), c.value) << c.value;
        EXPECT_EQ(at, c.form64.size()) << c.value;
        EXPECT_EQ(ldb_sizeVInt64(c.value), c.form64.size()) << c.value;
        // Larger values must leave here, because the cast below would cut them: 2^35 would turn
        // into 0.
        if (c.form32.empty()) continue;
        const auto v = static_cast<uint32_t>(c.value);
        EXPECT_EQ(v32(v), c.form32) << c.value;
        // The small writer has to produce the same bytes as the general one, so a reader need not
        // know which of them wrote a value.
        uint8_t small[5];
        EXPECT_EQ(Bytes(small, small + ldb_writeSmallVInt32(small, 0, v)), c.form32) << c.value;
        uint32_t back = 0;
        at = 0;
        ASSERT_TRUE(ldb_readVInt32(c.form32.data(), c.form32.size(), &at, &back)) << c.value;
        EXPECT_EQ(back, v);
        // One byte short is refused by the bounded reader.
        at = 0;
        EXPECT_FALSE(ldb_readVInt32(c.form32.data(), c.form32.size() - 1, &at, &back));
        EXPECT_EQ(at, 0u);
    }
    // The 32-bit reader takes every first byte from 0xF0 up as the little-endian form.
    const uint8_t ff[] = {0xFF, 0x01, 0x02, 0x03, 0x04};
    size_t at = 0;
    EXPECT_EQ(ldb_readVInt32(ff, &at), 0x04030201u);
}

// The sizes the key builders reserve, and the 64-bit bounded reader the unpacker trusts.
TEST(Varint, SizesAndBoundedReaderMatchTheForms) {
    for (const VarintCase &c : kVarints) {
        if (!c.form32.empty()) {
            EXPECT_EQ(ldb_sizeVInt32(static_cast<uint32_t>(c.value)), c.form32.size()) << c.value;
        }
        uint64_t back = 0;
        size_t at = 0;
        ASSERT_TRUE(ldb_readVInt64(c.form64.data(), c.form64.size(), &at, &back)) << c.value;
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(at, c.form64.size());
        at = 0;
        // A marker that no row of the table uses, so a reader that stored a partial value before
        // refusing would be noticed.
        back = 7;
        EXPECT_FALSE(ldb_readVInt64(c.form64.data(), c.form64.size() - 1, &at, &back)) << c.value;
        EXPECT_EQ(at, 0u);
        EXPECT_EQ(back, 7u);  // untouched on refusal
    }
}

// Checks type and flags against the 16-bit tag in both directions. The tag is part of what a name
// id stands for, so a changed mapping would give existing fields other ids.
TEST(FieldTag, MapsTypeAndFlags) {
    struct Case {
        uint16_t type, flags, tag;
    } const cases[] = {
        {DBF_INT32, 0, 0x0005},
        {DBF_INT32, DB_FIELD_BOOLEAN, 0x0000},
        {DBF_STRING, DB_FIELD_UNIQUED, 0x000F},
        {DBF_STRING, 0xA0, 0x030B},
        {DBF_STRING, 0x330, 0x4A0F},
        {DBF_STRING, 0x12B0, 0xC30F},
        {DBF_RAW, 0x0C | 0x800 | 0x2000 | 0x1 | 0x2 | 0x40, 0x340E},
    };
    // The way back is checked by encoding its result again, not by comparing type and flags. The
    // mapping loses detail: a boolean int32 has tag 0x0000 while a plain one has 0x0005, so the
    // original type cannot be recovered from the boolean's tag.
    for (const Case &c : cases) {
        EXPECT_EQ(ldbFlagsForTypeAndFieldFlags(c.type, c.flags), c.tag) << c.type << "/" << c.flags;
        uint16_t type, flags;
        ldbTypeAndFieldFlagsForTag(c.tag, &type, &flags);
        EXPECT_EQ(ldbFlagsForTypeAndFieldFlags(type, flags), c.tag);
    }
}

// Shared setup for the codec tests: one set of in-memory tables and one object with oid 1234, a
// number the expected bytes of some tests rely on. Further objects made inside a test are released
// by that test.
class Codec : public ::testing::Test {
protected:
    MemoryTables tables;
    db_obj *obj = new_obj(256, 1234);
    // Releases whatever block obj points at by then. The add helper passes the address of obj, so
    // the block may have been replaced since the start.
    void TearDown() override { db_release_obj(obj); }

    // Packs o and returns the bytes with their leading four-byte count. The serializer allocates
    // the block and the copy is taken before ldb_free. A failure is recorded by the EXPECT and
    // yields an empty vector.
    Bytes pack(const db_obj *o) {
        uint8_t *out = nullptr;
        EXPECT_EQ(serializeDBO(&tables, o, &out), 0);
        // Without this check a refused object would have its packed size read through a null
        // pointer.
        if (out == nullptr) return {};
        Bytes b(out, out + ldb_packed_size(out));
        ldb_free(out);
        return b;
    }
    // The caller owns the object returned. The packed bytes are gone once this returns, so the
    // inflated object has to stand on its own and not point into them.
    db_obj *round_trip(const db_obj *o) {
        const Bytes b = pack(o);
        return b.empty() ? nullptr : inflateDBO(&tables, b.data());
    }
    // Adds to obj and fails the test on an error. The ASSERT leaves this helper only, so the
    // calling test still runs on. With the default DB_ADD_RAW a value is stored as given; a caller
    // that wants text turned into a value id passes options 0.
    void add(const char *name, int flags, dbfield_enum type, const void *v, size_t len,
             int options = DB_ADD_RAW) {
        ASSERT_EQ(db2_add_field(&tables, &obj, options, name, 0, flags, type, v,
                                static_cast<db_int32_t>(len)),
                  0)
            << name;
    }
};

// Fixes the order of the packed header: oid, flags, document id, parent, mtime. The flags pack to
// 0x09 because 0x200 lies above the low byte, the one part of the flags that is stored.
TEST_F(Codec, HeaderOnlyObject) {
    obj->mtime = 1ull << 40;
    obj->parent_oid = 2;
    obj->docId = 300;
    obj->flags = 0x8 | 0x200 | DB_OBJ_SYSTEM;
    obj->extra = 77;  // dropped: flag 0x80 is not set
    const Bytes b = pack(obj);
    // Room for the count, which is known once the varints have been appended.
    Bytes want = {0, 0, 0, 0};
    for (const Bytes &p : {v64(1234), v32(0x09), v64(300), v64(2), v64(1ull << 40)})
        want.insert(want.end(), p.begin(), p.end());
    // The count leaves out its own four bytes. Here the varints take 2 + 1 + 2 + 1 + 6 = 12 bytes,
    // so the whole object is 16 bytes long and one byte of the count is enough.
    want[0] = static_cast<uint8_t>(want.size() - 4);
    EXPECT_EQ(b, want);
    db_obj *back = inflateDBO(&tables, b.data());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->used_bytes, 48u);
    // The sorted flag is not in the packed bytes. Inflating sets it, since packed fields come in
    // order of name id.
    EXPECT_EQ(back->flags, 0x09u | DB_OBJ_SORTED_FIELDS);
    EXPECT_EQ(back->extra, 0u);
    EXPECT_EQ(back->mtime, 1ull << 40);
    EXPECT_EQ(back->docId, 300u);
    EXPECT_EQ(back->parent_oid, 2u);
    EXPECT_LE(back->used_bytes, back->size);
    db_release_obj(back);

    // The same object with flag 0x80 set now carries its extra word through the round trip.
    obj->flags |= DB_OBJ_HAS_EXTRA;
    back = round_trip(obj);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->extra, 77u);
    db_release_obj(back);
}

// A single number is written as a varint with no length in front, even when the varint is longer
// than the value: 0x4000 is two bytes in the object and three when packed.
TEST_F(Codec, SixteenBitValuesPackAsVarints) {
    const uint16_t a = 129, b = 0x4000;
    add("a", 0, DBF_UINT16, &a, 2);
    add("b", 0, DBF_INT16, &b, 2);
    const Bytes packed = pack(obj);
    const Bytes tailA = {0x80, 0x81}, tailB = {0xC0, 0x40, 0x00};
    // Header is 1234, 0, 0, 0, 0; then id diff, value for each field.
    const size_t head = 4 + v64(1234).size() + 4;
    // This has to stop the test on a mismatch, because the comparisons below read at fixed
    // offsets. The header ends at 4 + 2 + 4 = 10 and the two fields add 7 bytes, 17 in all.
    ASSERT_EQ(packed.size(), head + 1 + 2 + 1 + 3);
    EXPECT_TRUE(std::equal(tailA.begin(), tailA.end(), packed.begin() + head + 1));
    // Skips the id difference of the first field, its two value bytes and the id difference of the
    // second: 1 + 2 + 1 = 4.
    EXPECT_TRUE(std::equal(tailB.begin(), tailB.end(), packed.begin() + head + 4));
}

// A one-byte boolean keeps its byte as it is, so 5 comes back as 5. A wider one is reduced to a
// single 1, judged on the whole value and not on its low byte.
TEST_F(Codec, BooleansUniquedStringsAndFieldOrder) {
    const uint8_t yes = 5;
    const int32_t wide = 0x100;  // true, though its low byte is zero
    add("zeta", 0, DBF_RAW, "raw", 3);
    add("flag", DB_FIELD_BOOLEAN, DBF_INT8, &yes, 1);
    add("wide", DB_FIELD_BOOLEAN, DBF_INT32, &wide, 4);
    // Options 0 instead of DB_ADD_RAW, so the text is entered in the value table and the field
    // holds its four-byte id.
    add("kind", DB_FIELD_UNIQUED, DBF_STRING, "PDF", 4, 0);
    // Reverse the records so that they are out of id order.
    const std::vector<const db_field *> fs = fields_of(obj);
    // The records are copied by hand into a block large enough for them: 48 bytes of header and 15
    // + 13 + 16 + 16 = 60 of fields. Nothing here would grow it. The pointers in fs stay good
    // because obj itself is not changed meanwhile.
    db_obj *rev = new_obj(1024, obj->oid);
    for (auto it = fs.rbegin(); it != fs.rend(); ++it) {
        // A record is a 12-byte header followed directly by its data, with no padding before the
        // next one.
        const uint32_t len = 12 + (*it)->data_len;
        std::memcpy(db_obj_bytes(rev) + rev->used_bytes, *it, len);
        rev->used_bytes += len;
    }
    db_obj *back = round_trip(rev);
    ASSERT_NE(back, nullptr);
    const std::vector<const db_field *> got = fields_of(back);
    ASSERT_EQ(got.size(), 4u);
    // Strictly rising ids show that the packer sorted the reversed records and wrote none of them
    // twice.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1]->name_id, got[i]->name_id);
    db_field *f = nullptr;
    ASSERT_EQ(db2_get_field(&tables, back, "flag", &f, nullptr), 0);
    EXPECT_EQ(f->type, DBF_INT8);
    EXPECT_EQ(f->flags, DB_FIELD_BOOLEAN);
    EXPECT_EQ(field_bytes(f), std::string(1, 5));
    ASSERT_EQ(db2_get_field(&tables, back, "wide", &f, nullptr), 0);
    EXPECT_EQ(field_bytes(f), std::string(1, 1));
    ASSERT_EQ(db2_get_field(&tables, back, "kind", &f, nullptr), 0);
    EXPECT_EQ(f->type, DBF_STRING);
    EXPECT_EQ(f->flags, DB_FIELD_UNIQUED);
    uint32_t id;
    // Copied out and not read through a cast, because records follow each other without padding
    // and the id may lie at an unaligned address.
    std::memcpy(&id, db_field_data(f), 4);
    EXPECT_EQ(id, tables.value_id("PDF", false));
    db_release_obj(back);
    db_release_obj(rev);
}

// Localized value ids go through a table whose keys start with the name id. The same text under
// one name therefore shares an entry between objects, and under a second name it gets an entry of
// its own.
TEST_F(Codec, LocalizedUniquedValuesShareTableEntriesPerName) {
    // The literal is split before "de" because d and e are hex digits and would otherwise be read
    // as part of the \x02 escape.
    const uint32_t text[] = {
        tables.value_id("Haus\x16\x02"
                        "de",
                        true)};
    const uint32_t a = db2_get_field_id(&tables, "kQVItemA", DBF_STRING, 0xB0);
    const uint32_t b = db2_get_field_id(&tables, "kQVItemB", DBF_STRING, 0xB0);
    ASSERT_EQ(db2_add_field(&tables, &obj, DB_ADD_RAW, nullptr, a, 0xB0, DBF_STRING, text, 4), 0);
    db_obj *second = new_obj();
    ASSERT_EQ(db2_add_field(&tables, &second, DB_ADD_RAW, nullptr, a, 0xB0, DBF_STRING, text, 4),
              0);
    // These calls are made for their effect on the tables: packing is what enters the value there.
    // The bytes are dropped.
    pack(obj);
    pack(second);
    EXPECT_EQ(tables.count(kDBTableLocalizedValues), 1u);
    ASSERT_EQ(db2_add_field(&tables, &second, DB_ADD_RAW, nullptr, b, 0xB0, DBF_STRING, text, 4),
              0);
    pack(second);
    EXPECT_EQ(tables.count(kDBTableLocalizedValues), 2u);

    db_field *f = fields_of(second).size() ? const_cast<db_field *>(fields_of(second)[1]) : nullptr;
    const uint32_t id = getLocalizedUniquedDBFValue(&tables, f, false);
    EXPECT_EQ(id, 2u);
    uint8_t buf[64];
    // Rebuilds a field record from the table entry. It needs 12 + 4 = 16 bytes, which fit in buf,
    // so the result is buf itself. Its flags are 0x90 and not the 0xB0 of the field: the array bit
    // 0x20 is left out.
    db_field *raw = getRawLocalizedUniquedField(&tables, id, buf, sizeof buf);
    ASSERT_EQ(static_cast<void *>(raw), static_cast<void *>(buf));
    EXPECT_EQ(raw->flags, 0x90);
    EXPECT_EQ(raw->name_id, b);
    EXPECT_EQ(field_bytes(raw), std::string(reinterpret_cast<const char *>(text), 4));
    // With 8 bytes offered the 16-byte record does not fit, so it comes back in a heap block that
    // the caller frees. Callers tell the two cases apart by comparing the result with their
    // buffer.
    db_field *heap = getRawLocalizedUniquedField(&tables, id, buf, 8);
    ASSERT_NE(heap, nullptr);
    EXPECT_NE(static_cast<void *>(heap), static_cast<void *>(buf));
    free(heap);
    EXPECT_EQ(getRawLocalizedUniquedField(&tables, 99, buf, sizeof buf), nullptr);

    db_obj *back = round_trip(second);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->used_bytes, second->used_bytes);
    db_release_obj(back);
    db_release_obj(second);
}

// Errors are told apart by code: 7 for an object beyond what the form can count or number, 22 for
// one whose records contradict themselves. The records are altered in place to reach states that
// the field operations are not asked to build.
TEST_F(Codec, RefusesObjectsItCannotStoreWhole) {
    // More fields than the packed form holds.
    db_obj *many = new_obj(0x10000);
    for (int i = 0; i < 1025; ++i) {
        const uint8_t v = 1;
        const std::string name = "f" + std::to_string(i);
        ASSERT_EQ(db2_add_field(&tables, &many, 0, name.c_str(), 0, 0, DBF_UINT8, &v, 1), 0);
    }
    // Starts as a non-null address, so the null seen after the refusal must have been written by
    // the serializer.
    uint8_t *out = reinterpret_cast<uint8_t *>(&out);
    EXPECT_EQ(serializeDBO(&tables, many, &out), 7);
    EXPECT_EQ(out, nullptr);
    // Cuts the last record off: 12 bytes of header and a one-byte value.
    many->used_bytes -= 13;  // 1024 fields fit
    EXPECT_EQ(serializeDBO(&tables, many, &out), 0);
    ldb_free(out);
    db_release_obj(many);

    // A name id beyond the bits the packed form keeps.
    const uint8_t v = 1;
    add("x", 0, DBF_UINT8, &v, 1);
    const_cast<db_field *>(fields_of(obj)[0])->name_id = 1u << 20;
    EXPECT_EQ(serializeDBO(&tables, obj, &out), 7);
    // Two fields with one id would end the packed list early.
    const_cast<db_field *>(fields_of(obj)[0])->name_id = tables.field_id("x", 0x0002, false);
    // Ids are packed as differences from the previous one, so a repeated id would be written as a
    // difference of 0. The copy fits the block: 48 + 2 * 13 = 74 of 256 bytes.
    std::memcpy(db_obj_bytes(obj) + obj->used_bytes, fields_of(obj)[0], 13);
    obj->used_bytes += 13;
    EXPECT_EQ(serializeDBO(&tables, obj, &out), 22);
    // A single value whose length does not fit its type.
    obj->used_bytes = 48;
    const uint32_t four = 4;
    add("n", 0, DBF_UINT32, &four, 4);
    const_cast<db_field *>(fields_of(obj)[0])->data_len = 3;
    // Keeps the end of the object in step with the shortened record, 48 + 12 + 3 = 63. The record
    // chain is then consistent and the length against the type is the one thing left to refuse.
    obj->used_bytes -= 1;
    EXPECT_EQ(serializeDBO(&tables, obj, &out), 22);
}

TEST_F(Codec, UnknownNameIdsReadAsOneByteBooleans) {
    const uint8_t v = 9;
    add("x", 0, DBF_UINT8, &v, 1);
    Bytes b = pack(obj);
    // Point the only field at an id the table does not hold: the last bytes are diff, value.
    b[b.size() - 2] = 0x7F;
    // Has to be set before inflating: in a lenient store the unknown id is noted in these same
    // flags, which the check below reads.
    tables.flags = DB_STORE_LENIENT;
    db_obj *back = inflateDBO(&tables, b.data());
    ASSERT_NE(back, nullptr);
    // The note is a bit added to the flags of the store, while the object is still returned with
    // its field.
    EXPECT_TRUE(tables.flags & DB_STORE_BAD_ID_SEEN);
    const db_field *f = fields_of(back)[0];
    EXPECT_EQ(f->type, DBF_INT8);
    EXPECT_EQ(f->flags, DB_FIELD_BOOLEAN);
    EXPECT_EQ(f->name_id, 0x7Fu);
    EXPECT_EQ(field_bytes(f), std::string(1, 9));
    db_release_obj(back);
}

TEST_F(Codec, FieldWhoseTagDisagreesWithItsNameIdIsFatal) {
    // The threadsafe style starts the test program afresh for the child process instead of
    // continuing from a fork in the middle of the run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int32_t v = 1;
    add("n", 0, DBF_INT32, &v, 4);
    // The name id was handed out for the int32 tag. With the type changed behind its back, the
    // record and the table entry of its id no longer agree.
    const_cast<db_field *>(fields_of(obj)[0])->type = DBF_UINT32;
    uint8_t *out = nullptr;
    // The statement runs in a child process, so obj survives here and is released as usual. The
    // pattern is matched against what the child writes to stderr, which is why the log is sent
    // there first.
    EXPECT_DEATH(
        {
            kitest::log_to_stderr();
            (void)serializeDBO(&tables, obj, &out);
        },
        "tags\\.info\\.type==this_tag\\.info\\.type");
}

// Fields of o by name id, as (type, flags, bytes).
std::vector<std::tuple<uint32_t, uint16_t, uint16_t, std::string>> canonical(const db_obj *o) {
    std::vector<std::tuple<uint32_t, uint16_t, uint16_t, std::string>> out;
    for (const db_field *f : fields_of(o))
        out.emplace_back(f->name_id, f->type, f->flags, field_bytes(f));
    // Tuples compare by name id first. Sorting lets an object whose fields are in the order of
    // adding be compared with an inflated one, whose fields are in id order.
    std::sort(out.begin(), out.end());
    return out;
}

// One field of every packing rule, added out of id order; the bytes are worked out by hand.
TEST_F(Codec, HandComputedObjectByteForByte) {
    // The order of this table matters: a fresh name table numbers the names 1, 2, 3 and so on, and
    // the expected bytes depend on those ids.
    struct FieldDef {
        const char *name;
        uint16_t type, flags;
    } const fieldDefs[] = {
        {"n32", DBF_UINT32, 0},       // id 1: single 32-bit varint
        {"s", DBF_STRING, 0},         // id 2: length, raw text
        {"a64", DBF_UINT64, 0x20},    // id 3: length, 64-bit varints
        {"u", DBF_STRING, 0x10},      // id 4: string id as a varint, no length
        {"ids", DBF_STRING, 0x30},    // id 5: array of string ids through table 3
        {"loc", DBF_STRING, 0xB0},    // id 6: localized ids through table 4
        {"locv", DBF_STRING, 0x1B0},  // id 7: localized ids through table 2 (flag 0x100)
        {"f", DBF_FLOAT32, 0},        // id 8: four raw bytes
        {"b", DBF_INT8, 0x400},       // id 9: boolean, one byte
        {"lr", DBF_STRING, 0xA0},     // id 10: localized text, length and raw bytes
        {"i16", DBF_INT16, 0x20},     // id 11: length, 16-bit elements as varints
    };
    uint32_t id[12] = {};
    for (size_t i = 0; i < std::size(fieldDefs); ++i) {
        id[i + 1] =
            db2_get_field_id(&tables, fieldDefs[i].name, fieldDefs[i].type, fieldDefs[i].flags);
        ASSERT_EQ(id[i + 1], i + 1);
    }
    // These names use up ids 12 to 141. The next one is 142, and its difference of 131 from id 11
    // no longer fits a one-byte varint and is packed as 0x80 0x83.
    for (int i = 0; i < 130; ++i)
        ASSERT_NE(db2_get_field_id(&tables, ("pad" + std::to_string(i)).c_str(), DBF_RAW, 0), 0u);
    const uint32_t rawId = db2_get_field_id(&tables, "r", DBF_RAW, 0);  // id 142: difference 131
    ASSERT_EQ(rawId, 142u);
    const uint32_t pdf = tables.value_id("PDF", true);  // 1
    const uint32_t haus = tables.value_id(
        "Haus\x16\x02"
        "de",
        true);  // 2
    const uint32_t house = tables.value_id(
        "House\x16\x02"
        "en",
        true);  // 3
    ASSERT_EQ(house, 3u);

    const uint32_t n32 = 300, two[] = {pdf, haus};
    // One element with the shortest varint and one just past the five-byte forms, so the elements
    // of one array differ in packed length.
    const uint64_t a64[] = {1, 1ull << 35};
    const float one = 1.0f;
    const uint8_t yes = 1;
    const int16_t i16[] = {129, 0x4000};
    const std::string lr(
        "Haus\x16\x02"
        "de",
        9);  // NUL included
    // Adds by name id with a null name, so the field gets exactly the id worked out above and no
    // new name is entered.
    const auto put = [&](uint32_t nameId, uint16_t type, uint16_t flags, const void *v, size_t n) {
        ASSERT_EQ(db2_add_field(&tables, &obj, DB_ADD_RAW, nullptr, nameId, flags,
                                static_cast<dbfield_enum>(type), v, static_cast<db_int32_t>(n)),
                  0)
            << nameId;
    };
    // The calls run from the highest id down to 1, so the packer has to reverse them to give the
    // bytes below.
    put(rawId, DBF_RAW, 0, "\xAA\xBB", 2);
    put(id[11], DBF_INT16, 0x20, i16, 4);
    put(id[10], DBF_STRING, 0xA0, lr.data(), lr.size());
    put(id[9], DBF_INT8, 0x400, &yes, 1);
    put(id[8], DBF_FLOAT32, 0, &one, 4);
    put(id[7], DBF_STRING, 0x1B0, &house, 4);
    put(id[6], DBF_STRING, 0xB0, &haus, 4);
    put(id[5], DBF_STRING, 0x30, two, 8);
    put(id[4], DBF_STRING, 0x10, &pdf, 4);
    put(id[3], DBF_UINT64, 0x20, a64, 16);
    put(id[2], DBF_STRING, 0, "hi", 3);
    put(id[1], DBF_UINT32, 0, &n32, 4);
    obj->oid = 0x1234;
    obj->flags = 0x1A1;  // only the low byte is stored; 0x80 stores the extra word
    obj->docId = 7;
    obj->parent_oid = 2;
    obj->mtime = 1ull << 40;
    obj->extra = 1u << 28;

    // After an id difference, a length counts the value as it is in the object, not as packed: a64
    // has 0x10 for two eight-byte elements, though their varints take 1 + 6 bytes. Uniqued arrays
    // shrink to one table id whatever their length.
    const Bytes body = {
        0x92, 0x34,                                            // oid
        0x80, 0xA1,                                            // flags & 0xFF
        0x07, 0x02,                                            // document id, parent
        0xF9, 0x00, 0x00, 0x00, 0x00, 0x00,                    // mtime 2^40
        0xF0, 0x00, 0x00, 0x00, 0x10,                          // extra word 2^28, 32-bit form
        0x01, 0x81, 0x2C,                                      // n32 = 300
        0x01, 0x03, 'h',  'i',  0x00,                          // s
        0x01, 0x10, 0x01, 0xF8, 0x08, 0x00, 0x00, 0x00, 0x00,  // a64 {1, 2^35}
        0x01, 0x01,                                            // u: string id 1
        0x01, 0x01,                                            // ids: table-3 id 1
        0x01, 0x01,                                            // loc: table-4 id 1
        0x01, 0x01,                                            // locv: table-2 id 1
        0x01, 0x00, 0x00, 0x80, 0x3F,                          // f = 1.0
        0x01, 0x01,                                            // b
        0x01, 0x09, 'H',  'a',  'u',  's',  0x16, 0x02, 'd',  'e', 0x00,  // lr
        0x01, 0x04, 0x80, 0x81, 0xC0, 0x40, 0x00,                         // i16 {129, 0x4000}
        0x80, 0x83, 0x02, 0xAA, 0xBB,  // r: difference 131, length, bytes
    };
    // The body is 72 bytes long, so the count fits its first byte and the other three stay zero.
    Bytes want = {static_cast<uint8_t>(body.size()), 0, 0, 0};
    want.insert(want.end(), body.begin(), body.end());
    EXPECT_EQ(pack(obj), want);

    // The keys handed to the value tables: length varint, then the bytes; table 4 puts the
    // name id in front of the value and counts it in the length.
    const auto key = [&](int table) {
        const uint8_t *k = getDBFForUniquedValue(&tables, table, 1);
        // The length from fieldLen includes the length varint itself, so the key is compared
        // whole. A missing entry gives an empty vector and fails the comparison instead of being
        // read through null.
        return k ? Bytes(k, k + fieldLen(k)) : Bytes{};
    };
    EXPECT_EQ(key(kDBTableFieldValues2), (Bytes{0x08, 1, 0, 0, 0, 2, 0, 0, 0}));
    // The length 5 is one byte of name id (6) and four of value id (2).
    EXPECT_EQ(key(kDBTableLocalizedValues), (Bytes{0x05, 0x06, 2, 0, 0, 0}));
    EXPECT_EQ(key(kDBTableFieldValues), (Bytes{0x04, 3, 0, 0, 0}));

    db_obj *back = inflateDBO(&tables, want.data());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->flags, 0xA1u | DB_OBJ_SORTED_FIELDS);
    EXPECT_EQ(back->extra, 1u << 28);
    EXPECT_EQ(back->mtime, 1ull << 40);
    EXPECT_EQ(back->used_bytes, obj->used_bytes);
    EXPECT_EQ(canonical(back), canonical(obj));
    db_release_obj(back);
}

// Fields whose flags say "length" where their tag says "none" (or the reverse) would pack to
// bytes that read back as other fields: they are refused.
TEST_F(Codec, FieldsTheFormCannotHoldAreRefused) {
    // Each case pairs a type with flags that contradict it. The fields are written straight into
    // the object, past the checks of the field operations.
    struct Case {
        const char *what;
        uint16_t type, flags;
        Bytes value;
    } const cases[] = {
        {"boolean string", DBF_STRING, 0x400, {'y', 'e', 's', 0}},
        {"localized without array", DBF_INT32, 0x80, {1, 0, 0, 0}},
        {"uniqued array of another type", DBF_UINT32, 0x30, {1, 0, 0, 0}},
        {"uniqued boolean array", DBF_STRING, 0x430, {1, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        db_obj *o = new_obj(128);
        // The id is registered under the tag of this very type and flags. Otherwise the record
        // would disagree with its name id, which ends the process, and the refusal with 22 would
        // not be reached.
        const uint32_t nameId =
            tables.field_id(c.what, ldbFlagsForTypeAndFieldFlags(c.type, c.flags), true);
        auto *f = reinterpret_cast<db_field *>(db_obj_bytes(o) + o->used_bytes);
        f->type = c.type;
        f->flags = c.flags;
        f->name_id = nameId;
        f->data_len = static_cast<uint32_t>(c.value.size());
        std::memcpy(db_field_data(f), c.value.data(), c.value.size());
        o->used_bytes += 12 + f->data_len;
        uint8_t *out = nullptr;
        EXPECT_EQ(serializeDBO(&tables, o, &out), 22) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        db_release_obj(o);
    }
}

TEST_F(Codec, InflatedBlockNeverExceedsTheLargestObject) {
    // 4500 one-byte booleans (unknown ids read as such): 9005 packed bytes inflate to 58548,
    // and doubling from 4 * 9005 + 48 alone would reach 72136.
    Bytes b = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Each pair is an id difference of 1 and a value byte of 1, so the ids run from 1 to 4500, and
    // the fresh table holds none of them.
    for (int i = 0; i < 4500; ++i) b.insert(b.end(), {0x01, 0x01});
    const uint32_t n = static_cast<uint32_t>(b.size() - 4);
    std::memcpy(b.data(), &n, 4);
    db_obj *o = inflateDBO(&tables, b.data());
    ASSERT_NE(o, nullptr);
    // Two packed bytes become a 13-byte record, 12 of header and one of value, which is why the
    // block must grow well past its first size.
    EXPECT_EQ(o->used_bytes, 48u + 4500 * 13);
    EXPECT_LE(o->size, kDBObjMaxSize);
    db_release_obj(o);
}

TEST_F(Codec, UniquedValuesHoldingAZeroIdAreRefused) {
    // Entries planted in each value table with a zero word where a value id belongs.
    const uint32_t loc = db2_get_field_id(&tables, "loc", DBF_STRING, 0xB0);
    const uint32_t locv = db2_get_field_id(&tables, "locv", DBF_STRING, 0x1B0);
    const uint32_t ids = db2_get_field_id(&tables, "ids", DBF_STRING, 0x30);
    // Laid out like the keys the packer makes: a length varint, then the bytes. For this table
    // they start with the name id, so the length is 5.
    const uint8_t k4[] = {0x05, static_cast<uint8_t>(loc), 0, 0, 0, 0};
    const uint8_t k2[] = {0x04, 0, 0, 0, 0};
    // The first id is valid and the second is zero, so checking the first element alone would let
    // this one through.
    const uint8_t k3[] = {0x08, 1, 0, 0, 0, 0, 0, 0, 0};
    // The planted entry must get id 1, because the packed fields below name their table entry by
    // that number.
    ASSERT_EQ(tables.data_id(kDBTableLocalizedValues, k4, sizeof k4, true), 1u);
    ASSERT_EQ(tables.data_id(kDBTableFieldValues, k2, sizeof k2, true), 1u);
    ASSERT_EQ(tables.data_id(kDBTableFieldValues2, k3, sizeof k3, true), 1u);
    for (const uint32_t nameId : {loc, locv, ids}) {
        // Header of five zero varints, then the field: id difference, table id 1.
        const uint8_t b[] = {7, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(nameId), 0x01};
        EXPECT_EQ(inflateDBO(&tables, b), nullptr) << nameId;
    }
}

// A random object of every field type, through the field operations.
db_obj *random_object(MemoryTables &tables, std::mt19937_64 &rng, std::string *why) {
    db_obj *o = new_obj(64, rng());
    o->mtime = rng();
    // Shifting by a random amount spreads the values over the varint lengths. A plain 64-bit
    // random number would nearly always need nine bytes.
    o->parent_oid = rng() >> (rng() % 64);
    o->docId = rng() % 3 ? rng() >> (rng() % 64) : 0;
    // Limited to the low byte, the part that is packed. Bit 0x80 among them decides whether the
    // extra word is kept.
    o->flags = static_cast<uint32_t>(rng() & 0xFF);
    o->extra = static_cast<uint32_t>(rng());
    const int nfields = static_cast<int>(rng() % 40);
    // Bytes per element, indexed by type. It is read in the last branch below, for types other
    // than strings, DBF_UNUSED and DBF_RAW.
    static constexpr uint8_t kSize[16] = {0, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 0, 8, 0, 0, 0};
    for (int i = 0; i < nfields; ++i) {
        const auto type = static_cast<dbfield_enum>(1 + rng() % 14);
        uint16_t flags = 0;
        const uint16_t optional[] = {0x4, 0x8, 0x100, 0x200, 0x800, 0x1000};
        for (uint16_t f : optional)
            if (rng() % 4 == 0) flags |= f;
        std::string value;
        // With nonzero set, zero bytes become 1. Texts need this so that they do not end early,
        // and ids need it because a zero id is refused when the value is inflated.
        const auto bytes = [&](size_t n, bool nonzero) {
            std::string s;
            for (size_t k = 0; k < n; ++k) {
                auto c = static_cast<char>(rng());
                if (nonzero && c == 0) c = 1;
                s += c;
            }
            return s;
        };
        const size_t elems = 1 + rng() % 6;
        if (type == DBF_STRING) {
            switch (rng() % 4) {
                case 0:  // plain text
                    value = bytes(rng() % 30, true) + '\0';
                    break;
                case 1:  // string ids, single or array, of the value table
                    flags |= DB_FIELD_UNIQUED;
                    if (rng() % 2) flags |= DB_FIELD_ARRAY_VAL;
                    // The ids are random numbers with no texts entered for them. The codec carries
                    // them as numbers, so the round trip does not depend on the value table.
                    value = bytes(4 * ((flags & DB_FIELD_ARRAY_VAL) ? elems : 1), true);
                    break;
                case 2:  // localized texts
                    flags |= 0xA0;
                    value = bytes(rng() % 40, true) +
                            "\x16\x02"
                            "fr" +
                            '\0';
                    break;
                default:  // localized, uniqued
                    flags |= 0xB0;
                    value = bytes(4 * elems, true);
            }
        } else if (type == DBF_UNUSED || type == DBF_RAW) {
            value = bytes(rng() % 50, false);
        } else {
            // Booleans are drawn for int8 alone: a wider one would be reduced to one byte and no
            // longer equal the original after a round trip.
            if (type == DBF_INT8 && rng() % 3 == 0) flags |= DB_FIELD_BOOLEAN;
            if (rng() % 2) flags |= DB_FIELD_ARRAY_VAL;
            value = bytes(kSize[type] * ((flags & DB_FIELD_ARRAY_VAL) ? elems : 1), false);
        }
        const std::string name = "attr" + std::to_string(rng() % 200);
        // Up to 39 fields share 200 names, so repeats occur. Forced replacement turns a repeat
        // into a new value, even over a protected field, where a plain add would return 17.
        const int err =
            db2_add_field(&tables, &o, DB_ADD_RAW | DB_ADD_FORCE_REPLACE, name.c_str(), 0, flags,
                          type, value.data(), static_cast<db_int32_t>(value.size()));
        if (err != 0) {
            *why = "add " + name + " failed: " + std::to_string(err);
            // The object is returned on failure too, with the reason in why, so the caller still
            // has it to release.
            return o;
        }
    }
    return o;
}

TEST_F(Codec, RandomObjectsRoundTrip) {
    // A fixed seed makes a failing round repeat. The tables are kept over all rounds, so later
    // objects meet names and values entered by earlier ones.
    std::mt19937_64 rng(20261227);
    for (int round = 0; round < 400; ++round) {
        std::string why;
        db_obj *o = random_object(tables, rng, &why);
        ASSERT_TRUE(why.empty()) << why;
        db_obj *back = round_trip(o);
        ASSERT_NE(back, nullptr) << round;
        EXPECT_EQ(back->oid, o->oid);
        EXPECT_EQ(back->mtime, o->mtime);
        EXPECT_EQ(back->parent_oid, o->parent_oid);
        EXPECT_EQ(back->docId, o->docId);
        EXPECT_EQ(back->flags, (o->flags & 0xFF) | DB_OBJ_SORTED_FIELDS);
        EXPECT_EQ(back->extra, (o->flags & DB_OBJ_HAS_EXTRA) ? o->extra : 0u);
        EXPECT_EQ(back->used_bytes, o->used_bytes) << round;
        // Compared in canonical form because o keeps the order of adding while back is sorted by
        // name id.
        EXPECT_EQ(canonical(back), canonical(o)) << round;
        db_release_obj(back);
        db_release_obj(o);
    }
}

// A slab-like allocator: counts its calls, never frees until the end.
struct Arena {
    std::vector<void *> blocks;
    int calls = 0;
    // Serves first allocation, growth and release through one function: old is null at first, and
    // newSize 0 means release. Copying oldSize bytes relies on newSize being no smaller.
    static void *alloc(void *ctx, void *old, size_t oldSize, size_t newSize) {
        auto *a = static_cast<Arena *>(ctx);
        ++a->calls;
        if (newSize == 0) return nullptr;
        void *p = malloc(newSize);
        if (old) memcpy(p, old, oldSize);
        // A block that has been outgrown stays listed as well, so the destructor frees it along
        // with the last one.
        a->blocks.push_back(p);
        return p;
    }
    ~Arena() {
        for (void *p : blocks) free(p);
    }
};

// The array of 400 ids packs to a single table id, yet the object needs 48 + 12 + 1600 = 1660
// bytes. The first block, sized from the packed length, cannot hold that.
TEST_F(Codec, InflateGrowsThroughTheCallersAllocator) {
    // Uniqued arrays inflate far beyond four times their packed size.
    std::string ids;
    for (uint32_t i = 1; i <= 400; ++i) ids.append(reinterpret_cast<const char *>(&i), 4);
    add("ids", DB_FIELD_UNIQUED | DB_FIELD_ARRAY_VAL, DBF_STRING, ids.data(), ids.size());
    const Bytes b = pack(obj);
    Arena arena;
    // The result lives in the arena and is freed with it, so it must not be passed to
    // db_release_obj.
    db_obj *back = inflateDBO2(&tables, b.data(), Arena::alloc, &arena);
    ASSERT_NE(back, nullptr);
    EXPECT_GT(arena.calls, 1);
    EXPECT_EQ(canonical(back), canonical(obj));
    EXPECT_GE(back->size, back->used_bytes);
}

// Damage may still decode to a proper object, for example when just a value byte changed. The test
// therefore accepts both outcomes: null, or an object whose sizes and records hold together.
TEST_F(Codec, DamagedPackedObjectsAreRefused) {
    std::mt19937_64 rng(7);
    std::string why;
    std::vector<Bytes> samples;
    for (int i = 0; i < 40; ++i) {
        db_obj *o = random_object(tables, rng, &why);
        samples.push_back(pack(o));
        db_release_obj(o);
    }
    int refused = 0;
    for (int round = 0; round < 20000; ++round) {
        Bytes b = samples[rng() % samples.size()];
        const uint32_t n = static_cast<uint32_t>(b.size() - 4);
        switch (rng() % 4) {
            case 0:  // shorter count: the object is cut
                if (n) {
                    // The new count is below n, and the test for n above keeps the modulo from
                    // dividing by zero. Count and buffer are cut to the same length.
                    const uint32_t m = static_cast<uint32_t>(rng() % n);
                    std::memcpy(b.data(), &m, 4);
                    b.resize(4 + m);
                }
                break;
            case 1:  // flipped bytes
                // The mask is 1 to 255, so a single flip does change its byte, though two flips
                // may fall on the same one.
                for (int k = 0; k < 3 && n; ++k)
                    b[4 + rng() % n] ^= static_cast<uint8_t>(1 + rng() % 255);
                break;
            case 2:  // random bytes after the count
                for (size_t k = 4; k < b.size(); ++k) b[k] = static_cast<uint8_t>(rng());
                break;
            default: {  // an absurd count over a short buffer is refused before reading
                const uint32_t big = kLDBMaxPackedBytes + 1 + static_cast<uint32_t>(rng() % 1000);
                std::memcpy(b.data(), &big, 4);
            }
        }
        db_obj *o = inflateDBO(&tables, b.data());
        if (o == nullptr) {
            ++refused;
            continue;
        }
        // Whatever came back is a walkable object.
        EXPECT_GE(o->used_bytes, 48u);
        EXPECT_LE(o->used_bytes, o->size);
        EXPECT_LE(o->size, kDBObjMaxSize);
        unsigned cursor = 0;
        db_field *f;
        int steps = 0;
        while (db2_next_field(&tables, o, &cursor, nullptr, &f) == 35) ++steps;
        // A finished walk leaves the cursor at the end of the last record, which must be the end
        // of the object. With no fields it stays 0, and the end is then the 48-byte header.
        EXPECT_EQ(cursor == 0 ? 48u : cursor, o->used_bytes);
        db_release_obj(o);
    }
    EXPECT_GT(refused, 0);
}

}  // namespace
