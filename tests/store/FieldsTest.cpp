// Field operations: limits, growth, replace and append modes, deletion, lookups, walks and the
// choice of a localized text.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "store/DBCommon.h"
#include "store/DBFields.h"
#include "store/MemoryTables.h"
#include "store/ObjectCodec.h"
#include "store/StoreTestUtil.h"

namespace {

// Shared setup for the field tests. The helpers hand back the error code instead of asserting,
// since many tests expect a refusal.
class Fields : public ::testing::Test {
protected:
    MemoryTables tables;
    db_obj *obj = new_obj();
    void TearDown() override { db_release_obj(obj); }

    // The length is that of the string, without the terminator std::string adds. A test that wants
    // a NUL stored counts it in, as in std::string("PDF", 4).
    int add(const char *name, int flags, dbfield_enum type, const std::string &v, int options = 0) {
        return db2_add_field(&tables, &obj, options, name, 0, flags, type, v.data(),
                             static_cast<db_int32_t>(v.size()));
    }
    // Raw here means the type DBF_RAW, not the option DB_ADD_RAW.
    int add_raw(const char *name, int flags, const std::string &v, int options = 0) {
        return add(name, flags, DBF_RAW, v, options);
    }
    // Null when the field is absent. The pointer leads into the block of obj, so it may be stale
    // after a later add, replacement or deletion and has to be fetched again.
    db_field *get(const char *name) {
        db_field *f = nullptr;
        return db2_get_field(&tables, obj, name, &f, nullptr) == 0 ? f : nullptr;
    }
};

// A plain value may be 16384 bytes long and a localized one 60000. The limit covers the value
// alone, without its 12-byte record header.
TEST_F(Fields, LengthLimits) {
    struct Case {
        const char *what;
        int flags;
        size_t length;
        int expect;
    } const cases[] = {
        {"plain at the limit", 0, 16384, 0},
        {"plain one over", 0, 16385, 7},
        {"localized at the limit", 0xA0, 60000, 0},
        {"localized one over", 0xA0, 60001, 7},
    };
    for (const Case &c : cases) {
        db_obj *o = new_obj();
        const std::string v(c.length, 'a');
        EXPECT_EQ(db2_add_field(&tables, &o, DB_ADD_RAW, "kQVItemTitle", 0, c.flags, DBF_STRING,
                                v.data(), static_cast<db_int32_t>(v.size())),
                  c.expect)
            << c.what;
        // A refused value leaves the object at its bare 48-byte header.
        EXPECT_EQ(o->used_bytes, c.expect ? 48u : 48u + 12 + c.length) << c.what;
        db_release_obj(o);
    }
}

TEST_F(Fields, WholeObjectLimit) {
    const std::string big(16000, 'x');
    for (const char *n : {"a", "b", "c", "d"}) ASSERT_EQ(add_raw(n, 0, big), 0);
    ASSERT_EQ(obj->used_bytes, 48u + 4 * 16012);
    // What is left for the value after four records of 16012 bytes and a fifth record header.
    const size_t fits = kDBObjMaxUsed - obj->used_bytes - 12;
    // The refusal comes first, so the exact fit on the next line also shows that nothing was used
    // up by it.
    EXPECT_EQ(add_raw("e", 0, std::string(fits + 1, 'y')), 7);
    EXPECT_EQ(add_raw("e", 0, std::string(fits, 'y')), 0);
    EXPECT_EQ(obj->used_bytes, kDBObjMaxUsed);
    EXPECT_LE(obj->size, kDBObjMaxSize);
}

TEST_F(Fields, ValueIdIsCheckedAgainstTheObjectLimit) {
    // At 65500 bytes in use, "a" with its NUL (2 bytes) fits the object, its 4-byte id does not.
    const std::string big(16000, 'x');
    for (const char *n : {"a", "b", "c", "d"}) ASSERT_EQ(add_raw(n, 0, big), 0);
    // Fills the object to 65500 bytes. The limit is 65515, so 15 bytes remain.
    ASSERT_EQ(add_raw("e", 0, std::string(65500 - obj->used_bytes - 12, 'y')), 0);
    ASSERT_EQ(obj->used_bytes, 65500u);
    // The record with the text would need 12 + 2 = 14 bytes, but the one stored needs 12 + 4 = 16,
    // one too many. The check must use the size of the id, not that of the text.
    EXPECT_EQ(add("kQVItemKind", DB_FIELD_UNIQUED, DBF_STRING, std::string("a", 2)), 7);
    EXPECT_EQ(obj->used_bytes, 65500u);
    // A three-byte value takes exactly the 15 bytes left.
    EXPECT_EQ(add_raw("f", 0, "abc"), 0);
    EXPECT_EQ(obj->used_bytes, kDBObjMaxUsed);
}

TEST_F(Fields, DecomposedValueIsCheckedAgainstTheLimits) {
    // 8192 precomposed e-acute (two bytes each) decompose to three bytes each.
    std::string v;
    for (int i = 0; i < 8192; ++i) v += "\xC3\xA9";
    ASSERT_EQ(v.size(), 16384u);
    // The input is right at the limit of 16384 bytes, but its decomposed form has 8192 * 3 =
    // 24576. The limit applies to what would be stored.
    EXPECT_EQ(add("kQVItemTitle", 0, DBF_STRING, v), 7);
    EXPECT_EQ(obj->used_bytes, 48u);
    // Shorter text decomposes and is stored decomposed.
    EXPECT_EQ(add("kQVItemTitle", 0, DBF_STRING, std::string("caf\xC3\xA9", 6)), 0);
    // The two bytes of the precomposed letter become an e and a two-byte combining accent, so 6
    // bytes with the NUL grow to 7.
    EXPECT_EQ(field_bytes(get("kQVItemTitle")), std::string("cafe\xCC\x81", 7));
    // A lead byte with nothing after it is not valid UTF-8, so it cannot be decomposed and is
    // refused with 22.
    EXPECT_EQ(add("kQVItemBad", 0, DBF_STRING, std::string("\xC3", 1)), 22);
}

TEST_F(Fields, GrowthDoublesTheNeedAndStopsAtTheMaximum) {
    ASSERT_EQ(obj->size, 256u);
    ASSERT_EQ(add_raw("a", 0, std::string(300, 'z')), 0);
    // The record needs 12 + 300 = 312 bytes and the block grows by twice that, to 880.
    EXPECT_EQ(obj->size, 256u + 2 * 312);
    ASSERT_EQ(add_raw("b", 0, std::string(16384, 'z')), 0);
    ASSERT_EQ(add_raw("c", 0, std::string(16384, 'z')), 0);
    ASSERT_EQ(add_raw("d", 0, std::string(16384, 'z')), 0);
    // The second value brings the block to 880 + 2 * 16396 = 33672 bytes, and the third still fits
    // in it. The fourth needs 49548, and growing by the same rule would give 66464, so the size is
    // held at the maximum.
    EXPECT_EQ(obj->size, kDBObjMaxSize);
    EXPECT_EQ(fields_of(obj).size(), 4u);
}

// Types outside the valid range, a missing name with no id given, and a uniqued value that is not
// a string give 22.
TEST_F(Fields, ArgumentErrors) {
    const uint32_t v = 5;
    auto raw = [&](int flags, int type, const char *name, uint32_t id = 0) {
        return db2_add_field(&tables, &obj, 0, name, id, flags, static_cast<dbfield_enum>(type), &v,
                             4);
    };
    EXPECT_EQ(raw(0, 0, "n"), 22);
    EXPECT_EQ(raw(0, 16, "n"), 22);
    EXPECT_EQ(raw(0, DBF_INT32, ""), 22);
    EXPECT_EQ(raw(0, DBF_INT32, nullptr), 22);
    EXPECT_EQ(raw(DB_FIELD_UNIQUED, DBF_INT32, "n"), 22);
    // Set after the argument checks, so that 13 from here on can come from the read-only store
    // alone.
    tables.flags = DB_STORE_READ_ONLY;
    EXPECT_EQ(raw(0, DBF_INT32, "n"), 13);
    EXPECT_EQ(db2_delete_field(&tables, &obj, "n"), 13);
    EXPECT_EQ(db2_delete_fields_with_flags(&tables, &obj, 0), 13);
    EXPECT_EQ(obj->used_bytes, 48u);
}

// Covers the options against an existing field. A refusal must leave the object byte for byte as
// it was; a replacement takes value and flags from the new field.
TEST_F(Fields, ReplaceModesAndProtection) {
    struct Case {
        const char *what;
        int existingFlags;
        int options;
        int expect;
    } const cases[] = {
        {"no options", 0, 0, 17},
        {"replace", 0, DB_ADD_REPLACE, 0},
        {"replace protected", DB_FIELD_PROTECTED, DB_ADD_REPLACE, 17},
        {"replace unprotected", DB_FIELD_PROTECTED | DB_FIELD_UNPROTECT, DB_ADD_REPLACE, 0},
        {"force over protected", DB_FIELD_PROTECTED, DB_ADD_FORCE_REPLACE, 0},
    };
    for (const Case &c : cases) {
        db_obj *o = new_obj();
        ASSERT_EQ(db2_add_field(&tables, &o, 0, "size", 0, c.existingFlags, DBF_RAW, "old", 3), 0);
        // A second field behind the first one shows whether a change in the length of the replaced
        // record disturbs its neighbours.
        ASSERT_EQ(db2_add_field(&tables, &o, 0, "after", 0, 0, DBF_RAW, "tail", 4), 0);
        const std::string before(reinterpret_cast<char *>(o), o->used_bytes);
        EXPECT_EQ(db2_add_field(&tables, &o, c.options, "size", 0, 0, DBF_RAW, "longer", 6),
                  c.expect)
            << c.what;
        db_field *f = nullptr, *tail = nullptr;
        ASSERT_EQ(db2_get_field(&tables, o, "size", &f, nullptr), 0);
        ASSERT_EQ(db2_get_field(&tables, o, "after", &tail, nullptr), 0);
        EXPECT_EQ(field_bytes(tail), "tail") << c.what;
        if (c.expect == 0) {
            EXPECT_EQ(field_bytes(f), "longer") << c.what;
            // The protection of the old field is not passed on to the new one.
            EXPECT_EQ(f->flags, 0) << c.what;
            // The new record takes 12 + 6 = 18 bytes and the neighbour 12 + 4 = 16.
            EXPECT_EQ(o->used_bytes, 48u + 18 + 16) << c.what;
        } else {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(o), o->used_bytes), before) << c.what;
        }
        db_release_obj(o);
    }
}

// A name id stands for a name together with its type and flags, so "n" as an int32 and "n" as a
// string have different ids. Replacement must find the old field by name and then give it the
// other id, or the record would contradict the name table.
TEST_F(Fields, ReplacedFieldTakesTheIdOfItsNewVariant) {
    const int32_t i = 7;
    ASSERT_EQ(db2_add_field(&tables, &obj, 0, "n", 0, 0, DBF_INT32, &i, 4), 0);
    const uint32_t firstId = get("n")->name_id;
    ASSERT_EQ(add("n", 0, DBF_STRING, std::string("seven", 6), DB_ADD_REPLACE), 0);
    db_field *f = get("n");
    EXPECT_EQ(f->type, DBF_STRING);
    EXPECT_NE(f->name_id, firstId);
    EXPECT_EQ(f->name_id, db2_get_field_id(&tables, "n", DBF_STRING, 0));
    EXPECT_EQ(fields_of(obj).size(), 1u);
}

// The first append creates the field and later ones extend it. The array flag is set by appending,
// as the calls pass no flags.
TEST_F(Fields, AppendBuildsArrays) {
    for (const char *s : {"red", "green", "blue"})
        ASSERT_EQ(add("tags", 0, DBF_STRING, std::string(s, std::strlen(s) + 1), DB_ADD_APPEND), 0);
    db_field *f = get("tags");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(field_bytes(f), std::string("red\0green\0blue\0", 15));
    EXPECT_EQ(f->flags, DB_FIELD_ARRAY_VAL);
    // Appending another type to the array is refused and leaves it alone.
    const int32_t n = 1;
    EXPECT_EQ(db2_add_field(&tables, &obj, DB_ADD_APPEND, "tags", 0, 0, DBF_INT32, &n, 4), 22);
    EXPECT_EQ(field_bytes(get("tags")), std::string("red\0green\0blue\0", 15));
    // The appended array may not pass the value limit.
    ASSERT_EQ(add_raw("blob", 0, std::string(16000, 'b'), DB_ADD_APPEND), 0);
    // 16000 + 385 is one byte over the limit of 16384. The next append, with 384 bytes, fits
    // exactly because the refused one added nothing.
    EXPECT_EQ(add_raw("blob", 0, std::string(385, 'b'), DB_ADD_APPEND), 7);
    EXPECT_EQ(add_raw("blob", 0, std::string(384, 'b'), DB_ADD_APPEND), 0);
}

TEST_F(Fields, UniquedStrings) {
    ASSERT_EQ(add("kind", DB_FIELD_UNIQUED, DBF_STRING, std::string("PDF", 4)), 0);
    ASSERT_EQ(add("empty", DB_FIELD_UNIQUED, DBF_STRING, std::string("", 1)), 0);
    uint32_t id;
    std::memcpy(&id, db_field_data(get("kind")), 4);
    EXPECT_EQ(get("kind")->data_len, 4u);
    EXPECT_EQ(id, tables.value_id("PDF", false));
    std::memcpy(&id, db_field_data(get("empty")), 4);
    // Empty text gets no entry of its own: the field holds the reserved id instead.
    EXPECT_EQ(id, kDBIdAbsent);
}

TEST_F(Fields, Deleting) {
    ASSERT_EQ(add_raw("keep", DB_FIELD_PROTECTED, "k"), 0);
    ASSERT_EQ(add_raw("drop", 0, "d"), 0);
    ASSERT_EQ(add_raw("mark", DB_FIELD_TAG_4 | DB_FIELD_TAG_8, "m"), 0);
    // Weak deletion leaves a protected field in place and reports 1. With false as the last
    // argument the protection is ignored.
    EXPECT_EQ(db2_delete_field_weak(&tables, &obj, "keep", true), 1);
    EXPECT_NE(get("keep"), nullptr);
    EXPECT_EQ(db2_delete_field_weak(&tables, &obj, "keep", false), 0);
    EXPECT_EQ(get("keep"), nullptr);
    // Code 2 covers both a field the object no longer has and, on the next line, a name that was
    // not used before.
    EXPECT_EQ(db2_delete_field(&tables, &obj, "keep"), 2);
    EXPECT_EQ(db2_delete_field(&tables, &obj, "never-named"), 2);
    EXPECT_EQ(db2_delete_fields_with_flags(&tables, &obj, DB_FIELD_TAG_4 | DB_FIELD_TAG_8), 0);
    ASSERT_EQ(fields_of(obj).size(), 1u);
    EXPECT_EQ(field_bytes(fields_of(obj)[0]), "d");
}

// Records are found by stepping over lengths, so one bad length hides everything behind it. Adding
// and reading stop there; deleting also shortens the object to the last good record.
TEST_F(Fields, DamagedRecordIsCutOffByDelete) {
    ASSERT_EQ(add_raw("a", 0, "aaaa"), 0);
    ASSERT_EQ(add_raw("b", 0, "bbbb"), 0);
    ASSERT_EQ(add_raw("c", 0, "cccc"), 0);
    auto *b = const_cast<db_field *>(fields_of(obj)[1]);
    b->data_len = 1000;  // runs past used_bytes
    // Offset of the damaged record, 48 + 16 = 64, which is where the object must end after the
    // cut.
    const uint32_t cut = static_cast<uint32_t>(reinterpret_cast<uint8_t *>(b) - db_obj_bytes(obj));
    EXPECT_EQ(add_raw("d", 0, "dddd"), 22);
    EXPECT_EQ(get("c"), nullptr);
    // The deletion reports 2, as "c" cannot be reached, and still cuts the object. The add below
    // works again for that reason.
    EXPECT_EQ(db2_delete_field(&tables, &obj, "c"), 2);
    EXPECT_EQ(obj->used_bytes, cut);
    EXPECT_NE(get("a"), nullptr);
    EXPECT_EQ(add_raw("d", 0, "dddd"), 0);
}

TEST_F(Fields, LookupsByIdAndOffsets) {
    ASSERT_EQ(add_raw("x", 0, "1"), 0);
    ASSERT_EQ(add_raw("y", 0, "2"), 0);
    const uint32_t x = get("x")->name_id, y = get("y")->name_id;
    // Ids in order of preference, ended by 0. The object has no field 999, so the search moves on
    // to y.
    const uint32_t list[] = {999, y, 0};
    db_field *f = nullptr;
    void *v = nullptr;
    ASSERT_EQ(db2_get_field_by_id(&tables, obj, list, &f, &v), 0);
    EXPECT_EQ(field_bytes(f), "2");
    EXPECT_EQ(v, db_field_data(f));
    // Both outputs are cleared when nothing is found, so a caller does not keep the pointers of an
    // earlier lookup.
    EXPECT_EQ(db2_get_field_by_id(&tables, obj, nullptr, &f, &v), 2);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(v, nullptr);

    // Runs the same lookup with and without the sorted flag. The flag is true of this object: x
    // was added before y and has the lower id.
    for (bool sorted : {false, true}) {
        obj->flags = sorted ? uint32_t{DB_OBJ_SORTED_FIELDS} : 0u;
        // A pair is a name id and the slot of out to fill. One id may fill several slots, as x
        // does with 0 and 2, and a slot whose id is absent stays null.
        const db_field_lookup_pair pairs[] = {{x, 0}, {x, 2}, {y, 1}, {y + 100, 3}};
        db_field *out[4] = {};
        EXPECT_EQ(db2_get_offsets_for_fields(&tables, obj, pairs, 4, out), 0);
        ASSERT_NE(out[0], nullptr) << sorted;
        EXPECT_EQ(out[0], out[2]) << sorted;
        EXPECT_EQ(field_bytes(out[1]), "2") << sorted;
        EXPECT_EQ(out[3], nullptr) << sorted;
    }
}

TEST_F(Fields, NextFieldWalk) {
    unsigned cursor = 0;
    // An empty object ends the walk at once with 0 and leaves the cursor at 0, so the walk below
    // can go on using it. Code 35 means a field was delivered.
    EXPECT_EQ(db2_next_field(&tables, obj, &cursor, nullptr, nullptr), 0);
    for (const char *n : {"one", "two", "three"}) ASSERT_EQ(add_raw(n, 0, n), 0);
    std::string names;
    const char *name = nullptr;
    db_field *f = nullptr;
    while (db2_next_field(&tables, obj, &cursor, &name, &f) == 35) names += std::string(name) + ",";
    EXPECT_EQ(names, "one,two,three,");
    // A record whose name id the table lacks stops the walk with 2.
    const_cast<db_field *>(fields_of(obj)[0])->name_id = 5000;
    // A cursor of 0 starts again at the first record, the one just altered.
    cursor = 0;
    EXPECT_EQ(db2_next_field(&tables, obj, &cursor, &name, &f), 2);
}

TEST(DBCommon, CopiesAndHelpers) {
    MemoryTables tables;
    db_obj *o = new_obj();
    ASSERT_EQ(db2_add_field(&tables, &o, 0, "a", 0, 0, DBF_RAW, "abc", 3), 0);
    o->flags = DB_OBJ_SORTED_FIELDS;
    // Without spare room the copy is as large as the used bytes, 48 + 12 + 3 = 63, and keeps the
    // sorted flag. The copy with 100 spare bytes has its flags cleared.
    db_obj *same = db_copy_obj(o, 0);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->size, o->used_bytes);
    EXPECT_EQ(same->flags, DB_OBJ_SORTED_FIELDS);
    // Compares the fields alone, since the size in the header differs between the two.
    EXPECT_EQ(std::memcmp(db_obj_bytes(same) + 48, db_obj_bytes(o) + 48, o->used_bytes - 48), 0);
    db_obj *roomy = db_copy_obj(o, 100);
    EXPECT_EQ(roomy->size, o->used_bytes + 100);
    EXPECT_EQ(roomy->flags, 0u);
    // Points at itself to start with, so the null checked below must have been written by the
    // call.
    void *value = &value;
    EXPECT_EQ(db_get_field_at_offset(nullptr, o, nullptr, &value), 22);
    EXPECT_EQ(value, nullptr);
    EXPECT_NE(get_current_time(), 0u);
    // Two words stand in for the store handle, with its flags in the second one. That is enough
    // for a function that looks at the flags alone.
    uint32_t handle[2] = {0, DB_STORE_READ_ERROR};
    EXPECT_TRUE(db_io_error(reinterpret_cast<datastore_info *>(handle)));
    handle[1] = DB_STORE_READ_ONLY;
    EXPECT_FALSE(db_io_error(reinterpret_cast<datastore_info *>(handle)));
    db_release_obj(same);
    db_release_obj(roomy);
    db_release_obj(o);
}

// Localized texts: entries (Haus, de), (House, en) and, where a case asks, untagged Maison.
class Localized : public Fields {
protected:
    // Builds the field under test and leaves it in the member field. The item languages are a run
    // of NUL-terminated strings closed by an empty one, or null for none.
    void make(const char *name, int flags, bool untagged, const char *itemLanguages) {
        const char *values[] = {"Haus", "House"};
        const db_int32_t lengths[] = {4, 6};  // with and without the NUL
        const char *langs[] = {"de", "en"};
        ASSERT_EQ(
            db2_add_localized_string_field(&tables, &obj, name, flags, values, lengths, 2, langs),
            0);
        if (untagged) {
            // The text without a language is appended to the same field. For that, id and flags
            // must carry the 0xA0 that the localized add puts on the field itself.
            const uint32_t id = db2_get_field_id(&tables, name, DBF_STRING, flags | 0xA0);
            ASSERT_EQ(db2_add_field(&tables, &obj, DB_ADD_APPEND, nullptr, id, flags | 0xA0,
                                    DBF_STRING, "Maison", 7),
                      0);
        }
        for (const char *p = itemLanguages; p && *p; p += std::strlen(p) + 1)
            ASSERT_EQ(add("kQVItemLanguages", 0, DBF_STRING, std::string(p, std::strlen(p) + 1),
                          DB_ADD_APPEND),
                      0);
        // Fetched last, because the adds above may have moved the object.
        field = get(name);
        ASSERT_NE(field, nullptr);
    }
    // The chosen text ("" for 2), and whether it came with its separator.
    std::string choose(std::initializer_list<const char *> list, bool *tagged = nullptr) {
        // The lookup takes a list ended by a null pointer, which the initializer list lacks.
        std::vector<const char *> l(list);
        l.push_back(nullptr);
        char *text = reinterpret_cast<char *>(db_field_data(field));
        const char *end = nullptr;
        if (db2_get_localized_string(&tables, obj, nullptr, field, l.data(), &text, &end) != 0) {
            // When no text is chosen the caller's pointer must be left as it was.
            EXPECT_EQ(text, reinterpret_cast<char *>(db_field_data(field)));
            return "";
        }
        if (tagged) *tagged = end != nullptr;
        // A text with a language ends at its separator, to which end points. One without a
        // language gives a null end and runs to its NUL.
        return end ? std::string(static_cast<const char *>(text), end) : std::string(text);
    }
    db_field *field = nullptr;
};

TEST_F(Localized, EntryLayout) {
    make("kQVItemTitle", 0, false, nullptr);
    // Both entries have the same shape although one length left the NUL out: text, two separator
    // bytes, language, NUL. That is 9 + 10 = 19 bytes.
    EXPECT_EQ(field_bytes(field), std::string("Haus\x16\x02"
                                              "de\0House\x16\x02"
                                              "en\0",
                                              19));
    EXPECT_EQ(field->flags, 0xA0);
}

// Languages are tried in the order of the list. A regional one falls back to its bare language
// before the next is tried, so "de-AT" finds the German text ahead of "fr".
TEST_F(Localized, ChoiceByLanguage) {
    make("kQVItemTitle", 0, false, nullptr);
    EXPECT_EQ(choose({"de"}), "Haus");
    EXPECT_EQ(choose({"fr"}), "");
    EXPECT_EQ(choose({"fr", "en"}), "House");
    EXPECT_EQ(choose({"en_GB"}), "House");  // regional fallback to the bare language
    EXPECT_EQ(choose({"de-AT", "fr"}), "Haus");
    char *text = nullptr;
    // The object has no such field, so get returns null, and a null field is refused with 22.
    EXPECT_EQ(db2_get_localized_string(&tables, obj, nullptr, get("kQVItemLanguages"), nullptr,
                                       &text, nullptr),
              22);
}

TEST_F(Localized, RegionalFallbacks) {
    struct Case {
        std::vector<const char *> tags;  // one entry per tag, its text the tag in capitals
        std::initializer_list<const char *> preferred;
        const char *expect;  // "" for none
    } const cases[] = {
        {{"en_US", "en"}, {"en"}, "EN"},
        {{"en_US", "en"}, {"en_GB"}, "EN"},  // the later qualifying entry wins
        {{"en", "en_US"}, {"en_GB"}, "EN_US"},
        {{"en_US"}, {"en"}, "EN_US"},
        {{"zh-Hant"}, {"zh-Hans"}, "ZH-HANT"},
        {{"deu_CH"}, {"deu"}, "DEU_CH"},
        {{"de"}, {"deu"}, "DE"},
        {{"pt"}, {"pt_BR"}, "PT"},
        {{"es"}, {"fr", "es"}, "ES"},
        {{"es"}, {"en", "es"}, ""},  // a list led by "en" makes one pass
        {{"it"}, {"iw"}, ""},
    };
    for (const Case &c : cases) {
        // Cuts off the field of the previous case, so the entries of this one start a new field.
        obj->used_bytes = 48;
        std::vector<std::string> texts;
        for (const char *t : c.tags) {
            std::string up(t);
            for (char &ch : up)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            texts.push_back(up);
        }
        std::vector<const char *> values;
        std::vector<db_int32_t> lengths;
        // The pointers are taken once texts is complete. Adding to that vector could move its
        // strings and leave earlier pointers dangling.
        for (const std::string &t : texts) {
            values.push_back(t.c_str());
            lengths.push_back(static_cast<db_int32_t>(t.size()));
        }
        ASSERT_EQ(db2_add_localized_string_field(&tables, &obj, "kQVItemTitle", 0, values.data(),
                                                 lengths.data(), values.size(), c.tags.data()),
                  0);
        field = get("kQVItemTitle");
        EXPECT_EQ(choose(c.preferred), c.expect) << c.tags[0] << " for " << *c.preferred.begin();
    }
}

// An untagged text counts as being in the item's own language. When "fr" is wanted and the item is
// French, the untagged Maison is taken; for an item in Italian or with no languages, the search
// goes on to "de".
TEST_F(Localized, DisplayNameStopsAtAnUntaggedTextInTheItemsLanguage) {
    struct Case {
        const char *languages;  // NUL-separated item languages
        const char *expect;
    } const cases[] = {
        {"fr\0", "Maison"},
        {"it\0", "Haus"},
        {nullptr, "Haus"},
    };
    for (const Case &c : cases) {
        obj->used_bytes = 48;
        make("kQVItemDisplayName", 0, true, c.languages);
        // Starts out true, so that false for Maison must have been set by the lookup.
        bool tagged = true;
        EXPECT_EQ(choose({"fr", "de"}, &tagged), c.expect) << (c.languages ? c.languages : "-");
        EXPECT_EQ(tagged, std::string(c.expect) != "Maison");
    }
}

// Without the flag the untagged text ends the search at the first language without a match,
// although a German text exists. With it, tagged texts are tried through the whole list first.
TEST_F(Localized, KindStopsAtAnUntaggedTextUnlessFlagged) {
    make("kQVItemKind", 0, true, nullptr);
    EXPECT_EQ(choose({"fr", "de"}), "Maison");
    obj->used_bytes = 48;
    make("kQVItemKind", DB_FIELD_UNTAGGED_FALLBACK, true, nullptr);
    EXPECT_EQ(choose({"fr", "de"}), "Haus");
    EXPECT_EQ(choose({"fr", "it"}), "Maison");  // the untagged text as the last fallback
    EXPECT_EQ(choose({""}), "Maison");
}

// The field holds value ids in place of the texts, and the entries behind them have the same
// layout of text, separator and language.
TEST_F(Localized, ValueTableEntries) {
    const uint32_t ids[] = {tables.value_id("Haus\x16\x02"
                                            "de",
                                            true),
                            tables.value_id("House\x16\x02"
                                            "en",
                                            true)};
    const uint32_t id = db2_get_field_id(&tables, "kQVItemTitle", DBF_STRING, 0xB0);
    ASSERT_EQ(db2_add_field(&tables, &obj, DB_ADD_RAW, nullptr, id, 0xB0, DBF_STRING, ids, 8), 0);
    field = get("kQVItemTitle");
    EXPECT_EQ(choose({"en"}), "House");
    EXPECT_EQ(choose({"de"}), "Haus");
    // An id the value table lacks is passed over; a lenient store notes it.
    tables.flags = DB_STORE_LENIENT;
    const uint32_t bad = 4000;
    // Overwrites the first id, that of the German text, so "de" finds nothing while the English
    // entry is still there.
    std::memcpy(db_field_data(field), &bad, 4);
    EXPECT_EQ(choose({"de"}), "");
    EXPECT_TRUE(tables.flags & DB_STORE_BAD_ID_SEEN);
}

}  // namespace
