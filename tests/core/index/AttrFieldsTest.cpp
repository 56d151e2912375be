// Attribute fields: the flag rules of names, prefixes, schema descriptions and value types; weak
// and plain removal; localized fields in both orders and over the size limit; user tags; and
// every field type back to a property value, including stored bytes that are cut or unknown.
#include "core/index/KIAttrFields.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <host/QVPlistBytes.h>

#include "store/ObjectCodec.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/KIFieldConvert.h"
#include "core/index/UpdateTestUtil.h"
#include "support/TestLog.h"

namespace {

using namespace updatetest;
using kitest::ScratchDir;

// A schema container with three described attributes, kept alive with its bytes.
struct Schema {
    // The container is created over this vector's memory, so the vector must not be resized or
    // reassigned while the container is in use. The destructor body releases the container before
    // the members are destroyed, which keeps the bytes alive long enough.
    std::vector<uint8_t> bytes;
    QVPlistContainerRef container = nullptr;
    Schema() {
        Value attrs = dict(
            {{"kQVItemMulti", dict({{"multivalued", boolean(true)}})},
             {"kQVItemUnique", dict({{"uniqued", boolean(true)}})},
             {"kQVItemHidden", dict({{"nosearch", boolean(true)}, {"uniqued", boolean(false)}})}});
        Value root = dict({{"Attributes", attrs}});
        // The plist has to be begun, given its object and ended before its bytes are read. They
        // are copied out while p still holds them, so p can be released before the container is
        // made.
        QVPlistBytesRef p = QVPlistBytesCreateMutable(nullptr, 0);
        QVPlistBytesBeginPlist(p);
        // A constructor cannot use ASSERT, which returns from the function, so a failed add is
        // noted here and construction goes on.
        EXPECT_TRUE(_QVPlistBytesAddObject(p, root.ref));
        QVPlistBytesEndPlist(p);
        bytes.assign(QVPlistBytesGetBytePtr(p),
                     QVPlistBytesGetBytePtr(p) + QVPlistBytesGetLength(p));
        TSRelease(p);
        container = QVPlistContainerCreateWithBytes(nullptr, bytes.data(), bytes.size(), 0, 0);
    }
    ~Schema() {
        if (container) TSRelease(container);
    }
};

// Member order matters: members are destroyed in reverse, so schema and object go before the store
// they were used with, and the store goes before its directory.
struct AttrFields : ::testing::Test {
    ScratchDir dir{"kifields"};
    StorePtr store = create_store(dir);
    ObjPtr object{db_create_obj(store.get(), 1024)};
    Schema schema;

    // The store and object are made by member initializers, which cannot assert. Checking them
    // here stops the test body from running with a null pointer.
    void SetUp() override {
        ASSERT_TRUE(store);
        ASSERT_TRUE(object);
        object->oid = 77;
    }
    // Runs one attribute through the applier as a bulk set would, with the caller choosing the
    // base flags, a weak or plain set, and whether the schema's descriptions are seen. The name
    // may carry a prefix such as ":EA:", so read the result back under the stored name.
    void apply(const char *name, const Value &value, uint16_t base = 0, bool weak = false,
               bool withSchema = true) {
        // The context holds the address of attrs, so this local has to live until the applier
        // returns.
        const QVPlistObject attrs = getAttributeDict(schema.container);
        KIApplierContext ctx{store.get(), nullptr, base, withSchema ? &attrs : nullptr,
                             weak,        false,   false, nullptr};
        // The applier receives the address of the pointer and may put another block there.
        // Ownership is given up first and taken back from o afterwards; had object kept the old
        // pointer, reset would free a block that might already be gone.
        db_obj *o = object.release();
        ctx.object = &o;
        Value key = str(name);
        setAttributesLockedApplier(key.ref, value.ref, &ctx);
        object.reset(o);
    }
    // Reads through the current object on each call, so a Field taken earlier does not follow
    // later changes.
    Field get(const char *name) { return field(store.get(), object.get(), name); }
};

// The rows run in order on one object and their fields pile up. kQVItemMulti appears twice on
// purpose: first plain, for the schema's 0x0020 bit, then with ":EA:", where 0x0820 asks for the
// schema's bit and the prefix's bit together.
TEST_F(AttrFields, NamesPrefixesSchemaAndValueTypesGiveTheirFieldRecords) {
    // These are named variables because the table below copies their raw memory for comparison.
    // The expected bytes are therefore in the host's own byte order.
    const float f = 1.5f;
    const double d = 2.25, at = 7200.5;
    const int64_t n = -42;
    struct Case {
        const char *given, *stored;
        Value value;
        uint16_t type, flagsSet, flagsClear;
        // Lengths are given explicitly where a zero byte counts: std::string("hi", 3) takes in the
        // terminator that a stored string carries, while the raw value "a\0b" is three bytes with
        // nothing added.
        std::string bytes;  // empty: not compared
    };
    const Case cases[] = {
        {":EA:kQVItemSubject", "kQVItemSubject", str("hi"), DBF_STRING, 0x0800, 0x0004,
         std::string("hi", 3)},
        {":PR:kQVItemAuthor", "kQVItemAuthor", str("me"), DBF_STRING, 0x0804, 0, ""},
        {"kQVLabel_color", "kQVLabel_color", i64(3), DBF_INT64, 0x0004, 0x0100, ""},
        {"_kQVItemThing", "_kQVItemThing", i64(1), DBF_INT64, 0x0108, 0, ""},
        {"_kRetrovaneOldestSnapshotAB", "_kRetrovaneOldestSnapshotAB", i64(1), DBF_INT64, 0x1A00, 0,
         ""},
        {"_kRetrovaneNewestSnapshotA", "_kRetrovaneNewestSnapshotA", i64(1), DBF_INT64, 0x0A00,
         0x1000, ""},
        {"kQVItemFlag", "kQVItemFlag", boolean(true), DBF_INT8, 0x0400, 0, std::string("\x01", 1)},
        {"kQVItemF32", "kQVItemF32", f32(f), DBF_FLOAT32, 0, 0, std::string((const char *)&f, 4)},
        {"kQVItemF64", "kQVItemF64", f64(d), DBF_FLOAT64, 0, 0, std::string((const char *)&d, 8)},
        {"kQVItemInt", "kQVItemInt", i64(n), DBF_INT64, 0, 0, std::string((const char *)&n, 8)},
        {"kQVItemWhen", "kQVItemWhen", date(at), DBF_DATE, 0, 0, std::string((const char *)&at, 8)},
        {"kQVItemBlob", "kQVItemBlob", data("a\0b", 3), DBF_RAW, 0, 0, std::string("a\0b", 3)},
        {"kQVItemMulti", "kQVItemMulti", str("one"), DBF_STRING, 0x0020, 0, ""},
        {"kQVItemHidden", "kQVItemHidden", str("h"), DBF_STRING, 0x0100, 0x0010, ""},
        {":EA:kQVItemMulti", "kQVItemMulti", str("two"), DBF_STRING, 0x0820, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        apply(c.given, c.value);
        const Field got = get(c.stored);
        // ASSERT leaves the whole test, so a missing field also ends the rows after it.
        ASSERT_TRUE(got.found);
        EXPECT_EQ(got.type, c.type);
        // The masks name just the bits a row cares about; other bits may hold anything. For
        // ":EA:kQVItemSubject", 0x0800 must be set and 0x0004 clear, while ":PR:kQVItemAuthor"
        // needs both, 0x0804.
        EXPECT_EQ(got.flags & c.flagsSet, c.flagsSet) << std::hex << got.flags;
        EXPECT_EQ(got.flags & c.flagsClear, 0) << std::hex << got.flags;
        if (!c.bytes.empty()) {
            EXPECT_EQ(got.bytes, c.bytes);
        }
    }
    // The prefix selects flags and is cut from the name, so nothing may be stored under the
    // prefixed form.
    EXPECT_FALSE(get(":EA:kQVItemSubject").found);
}

TEST_F(AttrFields, NullAndEmptyArrayRemoveWhileAWeakDeleteKeepsAnImporterValue) {
    apply("kQVItemA", str("importer"), kKIFieldImporter);
    apply("kQVItemB", str("plain"));
    // The same null is sent twice, first weak and then plain. Since the field survives the first
    // and goes with the second, it is the weak mark that protects the importer's value.
    apply("kQVItemA", null(), 0, /*weak=*/true);
    EXPECT_TRUE(get("kQVItemA").found);
    apply("kQVItemA", null());
    EXPECT_FALSE(get("kQVItemA").found);
    apply("kQVItemB", array({}));
    EXPECT_FALSE(get("kQVItemB").found);
    // A plain set leaves an importer's value alone; the listed names replace it.
    apply("kQVItemC", str("imp"), kKIFieldImporter);
    apply("kQVItemC", str("user"));
    // Four bytes are compared because the stored text ends in a zero byte: "imp" plus its
    // terminator.
    EXPECT_EQ(get("kQVItemC").bytes, std::string("imp", 4));
    apply("kQVItemSubject", str("imp"), kKIFieldImporter);
    apply("kQVItemSubject", str("user"));
    EXPECT_EQ(get("kQVItemSubject").bytes, std::string("user", 5));
}

// Of the four elements two remain. The null has no field form and is passed over, and the integer
// does not match the strings already stored, so the result is a, zero, b, zero: four bytes.
TEST_F(AttrFields, ArraysStoreEachConvertibleElementAndTheStoreRefusesMixedTypes) {
    apply("kQVItemKeywords", array({str("a"), null(), str("b"), i64(3)}));
    const Field got = get("kQVItemKeywords");
    ASSERT_TRUE(got.found);
    EXPECT_TRUE(got.flags & DB_FIELD_ARRAY_VAL);
    EXPECT_EQ(got.bytes, std::string("a\0b\0", 4));
    // A long array goes past the inline element buffer.
    std::vector<Value> many;
    TSMutableArrayRef a = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    // Each i64 is a temporary that is gone at the end of the statement, so the array has to hold
    // its own reference, which is the work of the type callbacks given at its creation.
    for (int i = 0; i < 300; ++i) TSArrayAppendValue(a, i64(i).ref);
    apply("kQVItemMany", Value(a));
    // Integers are stored back to back with no separators: 300 elements of 8 bytes make 2400.
    EXPECT_EQ(get("kQVItemMany").bytes.size(), 300u * 8);
}

// The same three texts are stored under two format versions. Version 63 puts fr first, the
// language named in languages; version 95 puts de first although languages still names fr. The
// second part shows that a display name is uniqued with two languages but not with one.
TEST_F(AttrFields, LocalizedFieldsOrderLanguagesByFormatAndUniqueTwoLanguageDisplayNames) {
    Value languages = array({str("fr")});
    Value names[] = {str("kQVItemTitle")};
    Value texts = dict({{"en", str("Hello")}, {"fr", str("Bonjour")}, {"de", str("Hallo")}});
    struct Case {
        int version;
        const char *first;
    };
    // The literals are split after \x02 because a hex escape takes in every hex digit that
    // follows. Written together, "\x02fr" would read the f as part of the escape, and "\x02de"
    // would lose both letters.
    for (const Case c : {Case{63,
                              "Bonjour\x16\x02"
                              "fr"},
                         Case{95,
                              "Hallo\x16\x02"
                              "de"}}) {
        SCOPED_TRACE(c.version);
        TSStringRef n[] = {names[0].as<TSStringRef>()};
        TSDictionaryRef dd[] = {texts.as<TSDictionaryRef>()};
        // As in apply, ownership is handed over around the call because the setter may replace the
        // object through &o.
        db_obj *o = object.release();
        EXPECT_TRUE(setLocalizedAttributesLocked(store.get(), &o, n, dd, 1, 0, schema.container,
                                                 false, false, c.version,
                                                 languages.as<TSArrayRef>()));
        object.reset(o);
        const Field got = get("kQVItemTitle");
        ASSERT_TRUE(got.found);
        // Entries are separated by zero bytes, so going through c_str() cuts the value after its
        // first entry. The order of the later languages is not checked.
        EXPECT_EQ(std::string(got.bytes.c_str()), c.first);
    }
    // No schema is passed here, so the uniqued flag cannot come from a description; it depends on
    // the name and the number of languages. The second round overwrites the field left by the
    // first.
    for (int count : {1, 2}) {
        Value one = dict({{"en", str("Name")}});
        Value two = dict({{"en", str("Name")}, {"fr", str("Nom")}});
        Value key = str("kQVItemDisplayName");
        TSStringRef n[] = {key.as<TSStringRef>()};
        TSDictionaryRef dd[] = {(count == 1 ? one : two).as<TSDictionaryRef>()};
        db_obj *o = object.release();
        EXPECT_TRUE(setLocalizedAttributesLocked(store.get(), &o, n, dd, 1, 0, nullptr, false,
                                                 false, 95, nullptr));
        object.reset(o);
        // The masked flag is turned into a bool before the comparison, since the bit's own value
        // would not equal the 1 that count == 2 gives.
        EXPECT_EQ(bool(get("kQVItemDisplayName").flags & kKIFieldUniqued), count == 2) << count;
    }
}

TEST_F(AttrFields, ALocalizedFieldOverTheTextAreaIsSkippedAndLaterFieldsAreStillStored) {
    // Each text is 71,680 bytes and two languages carry it, so the field asks for more than
    // 143,000 bytes of text.
    const std::string big(70 * 1024, 'x');
    Value huge = dict({{"en", str(big.c_str())}, {"fr", str(big.c_str())}});
    Value fine = dict({{"en", str("ok")}});
    Value k1 = str("kQVItemHuge"), k2 = str("kQVItemAfter");
    TSStringRef n[] = {k1.as<TSStringRef>(), k2.as<TSStringRef>()};
    TSDictionaryRef dd[] = {huge.as<TSDictionaryRef>(), fine.as<TSDictionaryRef>()};
    kitest::QuietLog quiet;
    db_obj *o = object.release();
    // The call still reports success when one of its fields is too large; the caller learns of the
    // loss only by looking for the field.
    EXPECT_TRUE(setLocalizedAttributesLocked(store.get(), &o, n, dd, 2, 0, nullptr, false, false,
                                             95, nullptr));
    object.reset(o);
    EXPECT_FALSE(get("kQVItemHuge").found);
    EXPECT_TRUE(get("kQVItemAfter").found);
    // A count of zero gives false, unlike the call above, where a field was skipped but there was
    // work to do.
    EXPECT_FALSE(setLocalizedAttributesLocked(store.get(), &o, n, dd, 0, 0, nullptr, false, false,
                                              95, nullptr));
}

// The text after the line feed is dropped along with the line feed. A tag without one comes back
// whole, and one that starts with it, such as "\nx", gives an empty string rather than null.
TEST(UserTags, ThePublicFormKeepsTheTextBeforeTheFirstLineFeed) {
    struct Case {
        const char *tag, *expect;
    };
    for (const Case c :
         {Case{"Red\n6", "Red"}, Case{"Blue", "Blue"}, Case{"\nx", ""}, Case{"", ""}}) {
        Value t = str(c.tag);
        Value got(CopyUserTag(t.as<TSStringRef>()));
        EXPECT_TRUE(TSEqual(got.ref, str(c.expect).ref)) << c.tag;
    }
    // Elements that are not strings are left out, so the result can be shorter than the input:
    // three elements give two here.
    Value list(CopyUserTags(array({str("A\n1"), i64(3), str("B")}).ref));
    EXPECT_TRUE(TSEqual(list.ref, array({str("A"), str("B")}).ref));
    // Input that is not an array gives the null object, which is a real value and not a null
    // pointer, so it can be compared and released like the others.
    Value other(CopyUserTags(i64(3).ref));
    EXPECT_TRUE(TSEqual(other.ref, kTSNull));
}

TEST_F(AttrFields, EveryFieldTypeComesBackAsTheValueItWasMadeFrom) {
    const Value values[] = {str("text"),
                            data("\x01\x02", 2),
                            f32(0.5f),
                            f64(-3.25),
                            i64(1),
                            i64(INT64_MIN),
                            date(123456.75),
                            boolean(true),
                            boolean(false),
                            array({str("x"), str("y")}),
                            array({i64(1), i64(2)})};
    int i = 0;
    for (const Value &v : values) {
        // Every value gets its own name, kQVItemRound0 to kQVItemRound10, so no set can be
        // affected by a field already there.
        const std::string name = "kQVItemRound" + std::to_string(i++);
        // The schema is left out so that no description can change how the value is stored.
        apply(name.c_str(), v, 0, false, false);
        db_field *rec = nullptr;
        void *bytes = nullptr;
        ASSERT_EQ(db_get_field(store.get(), object.get(), name.c_str(), &rec, &bytes), 0) << name;
        Value back(
            decodeSDBField(store.get(), object.get(), rec, static_cast<uint8_t *>(bytes), nullptr));
        ASSERT_TRUE(back.ref) << name;
        // Numbers are compared as doubles because the decoded number may have another width than
        // the given one. The sample values lose nothing by this: 0.5, -3.25 and 1 are exact, and
        // INT64_MIN is a power of two.
        if (TSGetTypeID(v.ref) == TSNumberGetTypeID()) {
            double a = 0, b = 0;
            TSNumberGetValue(v.as<TSNumberRef>(), kTSNumberFloat64Type, &a);
            TSNumberGetValue(back.as<TSNumberRef>(), kTSNumberFloat64Type, &b);
            EXPECT_EQ(a, b) << name;
        } else {
            EXPECT_TRUE(TSEqual(v.ref, back.ref)) << name;
        }
    }
    // Small integer types, a Boolean of byte 7, localized entries with and without a language.
    struct Raw {
        uint16_t type, flags;
        std::string bytes;
        Value expect;
    };
    // The rows fix signedness and width: byte ff as unsigned gives 255, the bytes fe ff as a
    // signed 16-bit word give -2, and 0x80000001 stays positive. Multi-byte values are written low
    // byte first. In the localized row the length 7 counts Hi, two marker bytes, en and the
    // closing zero; without the marker the text goes under an empty language key.
    const Raw raws[] = {
        {DBF_UINT8, 0, "\xff", i64(255)},
        {DBF_INT16, 0, std::string("\xfe\xff", 2), i64(-2)},
        {DBF_UINT32, 0, std::string("\x01\x00\x00\x80", 4), i64(0x80000001)},
        {DBF_UINT8, DB_FIELD_BOOLEAN, "\x07", boolean(true)},
        {DBF_STRING, DB_FIELD_LOCALIZED_STR | DB_FIELD_ARRAY_VAL,
         std::string("Hi\x16\x02"
                     "en\0",
                     7),
         dict({{"en", str("Hi")}})},
        {DBF_STRING, DB_FIELD_LOCALIZED_STR | DB_FIELD_ARRAY_VAL, std::string("Bare\0", 5),
         dict({{"", str("Bare")}})},
    };
    for (const Raw &r : raws) {
        // A record is built by hand as a 12-byte header, two 16-bit words and two 32-bit ones,
        // with the value directly after it. The last header word must equal the number of value
        // bytes, since the decoder has no other measure of the length.
        std::vector<uint8_t> rec(12 + r.bytes.size());
        db_field head{r.type, r.flags, 1, uint32_t(r.bytes.size())};
        std::memcpy(rec.data(), &head, 12);
        std::memcpy(rec.data() + 12, r.bytes.data(), r.bytes.size());
        Value back(decodeSDBField(store.get(), object.get(),
                                  reinterpret_cast<db_field *>(rec.data()), rec.data() + 12,
                                  nullptr));

        // The pointer is tested first so that a failed decode shows up as a failure and does not
        // pass null to TSEqual.
        EXPECT_TRUE(back.ref && TSEqual(back.ref, r.expect.ref)) << r.type << " " << r.flags;
    }
}

TEST_F(AttrFields, CutOrUnknownStoredBytesDecodeToNothingAndNeverFault) {
    struct Bad {
        uint16_t type, flags;
        std::string bytes;
    };
    // The last row keeps five bytes, Hi, the two marker bytes and e, so the language code is cut
    // in the middle and the closing zero is missing.
    const Bad bad[] = {
        {0, 0, "x"},
        {13, 0, "xxxx"},
        {16, 0, "xxxx"},
        {DBF_INT64, 0, "abc"},  // shorter than its type
        {DBF_STRING, DB_FIELD_LOCALIZED_STR | DB_FIELD_ARRAY_VAL,
         std::string("Hi\x16\x02"
                     "en",
                     5)},
    };
    for (const Bad &b : bad) {
        // The vector is exactly as long as header and value, so a decoder that reads past the
        // stated length leaves the block, where a memory checker can see it.
        std::vector<uint8_t> rec(12 + b.bytes.size());
        db_field head{b.type, b.flags, 1, uint32_t(b.bytes.size())};
        std::memcpy(rec.data(), &head, 12);
        std::memcpy(rec.data() + 12, b.bytes.data(), b.bytes.size());
        EXPECT_EQ(
            decodeSDBField(store.get(), object.get(), reinterpret_cast<db_field *>(rec.data()),
                           rec.data() + 12, nullptr),
            nullptr)
            << b.type;
    }
    // Random records: any type, flags and bytes decode or not, without a fault.
    std::mt19937 rng(40);
    // One buffer serves all rounds. The length is at most 63, so header and value fit in its 76
    // bytes; bytes beyond the current length are left from earlier rounds.
    std::vector<uint8_t> rec(12 + 64);
    for (int i = 0; i < 5000; ++i) {
        const uint32_t len = rng() % 64;
        // Braced initializers are evaluated left to right, which keeps the order of the random
        // draws fixed. With a plain function call the order would be open and the records could
        // differ between compilers.
        db_field head{uint16_t(rng() % 18), uint16_t(rng() & 0x05B4), uint32_t(rng() % 4), len};
        std::memcpy(rec.data(), &head, 12);
        for (uint32_t k = 0; k < len; ++k) rec[12 + k] = uint8_t(rng());
        // The last argument picks at random between decoding to ids and decoding to the full
        // value. Nothing is asserted about the result: the test passes by getting through the
        // loop.
        TSTypeRef v =
            _decodeSDBField(store.get(), object.get(), reinterpret_cast<db_field *>(rec.data()),
                            rec.data() + 12, nullptr, rng() & 1);
        // The result belongs to the caller, so it is released here or the loop would leak.
        if (v) TSRelease(v);
    }
}

// The three arrays are parallel: index 0 is House, 5 bytes, en; index 1 is Haus, 4 bytes, de. The
// lengths leave out the terminating zero.
TEST_F(AttrFields, AUniquedLocalizedValueDecodesByIdToItsValueTableId) {
    const char *values[] = {"House", "Haus"};
    const db_int32_t lengths[] = {5, 4};
    const char *languages[] = {"en", "de"};
    db_obj *o = object.release();
    ASSERT_EQ(db_add_localized_string_field(store.get(), &o, "kQVItemDisplayName",
                                            DB_FIELD_UNIQUED, values, lengths, 2, languages),
              0);
    object.reset(o);
    ASSERT_EQ(db_store_obj(store.get(), object.get(), 0), 0);  // enters the value in its table
    db_field *f = nullptr;
    void *data = nullptr;
    ASSERT_EQ(db_get_field(store.get(), object.get(), "kQVItemDisplayName", &f, &data), 0);
    // 0xB0 within the mask 0xF0 means that bits 0x80, 0x20 and 0x10 are set and 0x40 is clear.
    ASSERT_EQ(f->flags & 0xF0, 0xB0);
    // Two languages at four bytes an id make 8, so the field holds references and not the texts
    // themselves.
    ASSERT_EQ(f->data_len, 8u) << "one string id per language";
    const uint32_t valueId = getLocalizedUniquedDBFValue(db_store_tables(store.get()), f, false);
    ASSERT_NE(valueId, kDBIdAbsent);

    Value byId(_decodeSDBField(store.get(), object.get(), f, static_cast<uint8_t *>(data), nullptr,
                               true));
    // In id form the value is still a dictionary, with one entry under the empty key that holds
    // the number.
    Value number = i64(valueId);
    Value expect = dict({{"", number}});
    EXPECT_TRUE(byId.ref && TSEqual(byId.ref, expect.ref))
        << "the value's own id, not its first string's";
    // The same record and bytes, decoded with the last argument false, give the texts by language.
    Value whole(_decodeSDBField(store.get(), object.get(), f, static_cast<uint8_t *>(data), nullptr,
                                false));
    Value both = dict({{"en", str("House")}, {"de", str("Haus")}});
    EXPECT_TRUE(whole.ref && TSEqual(whole.ref, both.ref));
}

// An empty array is refused and must leave block null, because the next call receives the same
// block and capacity variables.
TEST(CStringVector, FlattensStringsAndRefusesAnEmptyArrayWithoutABlock) {
    char **block = nullptr;
    size_t capacity = 0, count = 7;
    Value empty = array({});
    EXPECT_FALSE(KIFlattenArrayToCStringVector(empty.as<TSArrayRef>(), &block, &capacity, &count));
    const std::string longName(3000, 'n');
    Value names = array({str("a"), str(longName.c_str()), str("é")});
    ASSERT_TRUE(KIFlattenArrayToCStringVector(names.as<TSArrayRef>(), &block, &capacity, &count));
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(block[0], "a");
    EXPECT_EQ(std::string(block[1]), longName);
    EXPECT_STREQ(block[2], "é");
    // The texts need 2 + 3001 + 3 = 3006 bytes with their terminators, and the pointers come on
    // top. A capacity of 4096 or more therefore shows that the size is given with room to spare.
    EXPECT_GE(capacity, 4096u);
    // Pointers and texts share one allocation, so a single free releases them and the strings must
    // not be used afterwards.
    std::free(block);
}

TEST(FieldText, StringsConvertToTheirUtf8InTheBufferOrAHeapBlockWhateverTheirForm) {
    std::u16string longUnits;
    std::string longUtf8;
    // Every third unit from the first is é, which takes two bytes in UTF-8. That is 834 of 2500
    // units, so the expected text is 3334 bytes long, and single-byte and two-byte characters
    // alternate throughout.
    for (int i = 0; i < 2500; ++i) {
        longUnits += (i % 3) ? u'x' : u'\u00E9';
        longUtf8 += (i % 3) ? "x" : "\xC3\xA9";
    }
    struct Row {
        const char *name;
        std::u16string units;
        std::string utf8;  // stops at an unpaired surrogate
    };
    const Row rows[] = {
        {"empty", u"", ""},
        {"ascii", u"kQVItemContentType", "kQVItemContentType"},
        {"embedded zero", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {"latin-1", u"Stra\u00DFe", "Stra\u00DFe"},
        {"bmp", u"\u20AC\u4E2D", "\xE2\x82\xAC\xE4\xB8\xAD"},
        {"pair", u"\xD83D\xDE00!", "\xF0\x9F\x98\x80!"},
        {"unpaired high", u"ok\xD83D", "ok"},
        {"unpaired low", u"ok\xDE00z", "ok"},
        {"long ascii", std::u16string(3000, u'n'), std::string(3000, 'n')},
        {"long mixed", longUnits, longUtf8},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const auto *u = reinterpret_cast<const UniChar *>(r.units.data());
        const TSIndex n = TSIndex(r.units.size());
        // The same text is tried in two forms: one string made from the characters, and one that
        // works on r.units directly. The null allocator keeps the second from freeing memory that
        // the row owns.
        TSStringRef compact = TSStringCreateWithCharacters(nullptr, u, n);
        TSMutableStringRef wide = TSStringCreateMutableWithExternalCharactersNoCopy(
            nullptr, const_cast<UniChar *>(u), n, n, kTSAllocatorNull);
        for (TSStringRef s : {compact, static_cast<TSStringRef>(wide)}) {
            const size_t need = r.utf8.size() + 1;
            // The capacities surround the exact need, terminator included. "kQVItemContentType"
            // has 18 characters, so need is 19 and the sizes are 0, 18, 19, 20, 55 and 1024; 55 is
            // the worst case of three bytes for each unit plus the zero.
            for (size_t capacity :
                 {size_t(0), need - 1, need, need + 1, size_t(n) * 3 + 1, size_t(1024)}) {
                // The buffer is one byte longer than the capacity passed on, and that last byte is
                // a guard that has to keep its 0x7F.
                std::vector<char> buffer(capacity + 1, '\x7F');
                uint32_t length = 0;
                const char *got = fastUTF8String(s, &length, buffer.data(), capacity);
                // This has to be an ASSERT because the next line reads length bytes from got.
                ASSERT_EQ(length, need) << capacity;
                EXPECT_EQ(std::string(got, length), r.utf8 + '\0') << capacity;
                EXPECT_EQ(got == buffer.data(), need <= capacity) << capacity;
                EXPECT_EQ(buffer[capacity], '\x7F') << "wrote past the buffer";
                // When the text did not fit, got is a heap block that the caller must free; when
                // it did, got is the buffer itself and must not be freed.
                if (got != buffer.data()) std::free(const_cast<char *>(got));
            }
            // The field converter has to agree with fastUTF8String for both string forms,
            // terminator included.
            DBTypeConverter field(s);
            EXPECT_EQ(field.type(), DBF_STRING);
            ASSERT_EQ(field.length(), uint32_t(r.utf8.size() + 1));
            EXPECT_EQ(std::string(static_cast<const char *>(field.data()), field.length()),
                      r.utf8 + '\0');
        }
        TSRelease(compact);
        TSRelease(wide);
    }
    char buffer[4] = {'x', 'x', 'x', 'x'};
    uint32_t length = 0;
    Value number = i64(5);
    // A value that is not a string gives an empty text, whose length of 1 counts the terminator.
    EXPECT_STREQ(fastUTF8String(number.ref, &length, buffer, sizeof buffer), "");
    EXPECT_EQ(length, 1u);
}

}  // namespace

namespace {

TEST(Utf16Helpers, ConvertBothWaysStopAtMalformedInputAndDecomposeOnlyWhenAsked) {
    struct Row {
        const char *name;
        std::string utf8;
        std::u16string units;  // what ConvertUTF8toUTF16 gives with room to spare
    };
    const Row rows[] = {
        {"ascii", "a/b", u"a/b"},
        {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
        {"four bytes as a pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"bad continuation stops with ?",
         "ab\xC3"
         "c"
         "d",
         u"ab?"},
        {"overlong form stops with ?", "x\xC0\xAF", u"x?"},
        {"cut sequence stops with ?", "x\xE2\x82", u"x?"},
        {"surrogate code point stops with ?", "\xED\xA0\x80z", u"?"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint16_t out[16] = {};
        const auto *s = reinterpret_cast<const uint8_t *>(r.utf8.data());
        // The result is the number of units written, with no terminator counted, so the comparison
        // takes exactly n units. Malformed input leaves one question mark and ends there; text
        // after it, such as the z behind the encoded surrogate, is not converted.
        const size_t n = ConvertUTF8toUTF16(s, s + r.utf8.size(), out, out + 16);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(out), n), r.units);
    }
    // A full destination stops the conversion; a pair never splits.
    const std::string pair = "a\xF0\x9F\x98\x80";
    uint16_t two[2] = {};
    const auto *ps = reinterpret_cast<const uint8_t *>(pair.data());
    // The a takes one of the two units. The emoji needs two and just one is left, so the result is
    // 1 and no half pair is written.
    EXPECT_EQ(ConvertUTF8toUTF16(ps, ps + pair.size(), two, two + 2), 1u);
    EXPECT_EQ(ConvertUTF8toUTF16(nullptr, nullptr, two, two + 2), 0u);

    const uint16_t e_acute[] = {0x00E9};
    char plain[8], canonical[8];
    EXPECT_EQ(ConvertUTF16toUTF8(e_acute, e_acute + 1, plain, plain + sizeof plain), 0);
    EXPECT_STREQ(plain, "\xC3\xA9");
    // The canonical form splits é into e and the combining accent U+0301, bytes CC 81, while the
    // plain form above keeps the single character as C3 A9.
    EXPECT_EQ(
        ConvertUTF16toCanonicalUTF8(e_acute, e_acute + 1, canonical, canonical + sizeof canonical),
        0);
    EXPECT_STREQ(canonical, "e\xCC\x81");
    const uint16_t slash[] = {'a', '/', 'b'};
    EXPECT_EQ(ConvertUTF16toCanonicalUTF8(slash, slash + 3, canonical, canonical + 8), 0);
    EXPECT_STREQ(canonical, "a/b");
    // The x makes sure that the empty string seen afterwards was written by the call and not left
    // from before.
    canonical[0] = 'x';
    EXPECT_EQ(ConvertUTF16toCanonicalUTF8(slash, slash, canonical, canonical + 8), 0);
    EXPECT_STREQ(canonical, "");
    // Too small: an error, and still a terminated string within the destination.
    char tiny[2] = {'x', 'x'};
    // The decomposed text needs four bytes with its terminator and the destination has two. The
    // check below accepts a zero in either place, since how much text is kept is not fixed.
    EXPECT_NE(ConvertUTF16toCanonicalUTF8(e_acute, e_acute + 1, tiny, tiny + 2), 0);
    EXPECT_EQ(tiny[1] == '\0' || tiny[0] == '\0', true);
    EXPECT_EQ(ConvertUTF16toUTF8(slash, slash + 3, nullptr, nullptr), EINVAL);
}

}  // namespace
