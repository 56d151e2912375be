// Attribute records of the iterators: builders, mapping between layouts, comparison with search
// parameters, and references that point outside their record.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "FSITestUtil.h"
#include "paths/fsi/fsi.h"

namespace {

const attrlist kList{ATTR_BIT_MAP_COUNT,
                     0,
                     ATTR_CMN_NAME | ATTR_CMN_OBJTYPE | ATTR_CMN_OWNERID | ATTR_CMN_FILEID,
                     0,
                     ATTR_DIR_ENTRYCOUNT,
                     ATTR_FILE_DATALENGTH,
                     0};

// A record of kList for one item, built with the setters.
std::vector<char> record(const char *name, uint32_t type, uint32_t owner, uint64_t id,
                         uint64_t length) {
    std::vector<char> r(fsi_attr_size(&kList), 0);
    EXPECT_TRUE(
        fsi_attr_set_string(&kList, r.data(), r.size(), host::kGroupCommon, ATTR_CMN_NAME, name));
    EXPECT_TRUE(fsi_attr_set_scalar(&kList, r.data(), host::kGroupCommon, ATTR_CMN_OBJTYPE, type));
    EXPECT_TRUE(fsi_attr_set_scalar(&kList, r.data(), host::kGroupCommon, ATTR_CMN_OWNERID, owner));
    EXPECT_TRUE(fsi_attr_set_scalar(&kList, r.data(), host::kGroupCommon, ATTR_CMN_FILEID, id));
    EXPECT_TRUE(
        fsi_attr_set_scalar(&kList, r.data(), host::kGroupFile, ATTR_FILE_DATALENGTH, length));
    fsi_attr_finalize(&kList, r.data());
    return r;
}

TEST(FSIAttr, ScalarSetterStoresWidthAndClamp) {
    struct Case {
        int group;
        uint32_t bit;
        uint64_t value;
        uint64_t stored;
    };
    const Case cases[] = {
        {host::kGroupCommon, ATTR_CMN_OWNERID, 0x7fffffffffffffffULL, 0x7fffffff},
        {host::kGroupCommon, ATTR_CMN_OWNERID, 501, 501},
        {host::kGroupCommon, ATTR_CMN_OWNERID, 0x100000005ULL, 5},
        {host::kGroupCommon, ATTR_CMN_FILEID, 0x7fffffffffffffffULL, 0x7fffffffffffffffULL},
        {host::kGroupFile, ATTR_FILE_DATALENGTH, 1ULL << 40, 1ULL << 40},
    };
    for (const Case &c : cases) {
        std::vector<char> r(fsi_attr_size(&kList), 0);
        ASSERT_TRUE(fsi_attr_set_scalar(&kList, r.data(), c.group, c.bit, c.value));
        attrlist one{ATTR_BIT_MAP_COUNT, 0, 0, 0, 0, 0, 0};
        host::attr_group(one, c.group) = c.bit;
        const size_t at = fsi_attr_offset(&kList, &one);
        ASSERT_NE(at, 0u);
        const uint64_t got = c.bit == ATTR_CMN_OWNERID ? host::record_u32(r.data() + at)
                                                       : host::record_u64(r.data() + at);
        EXPECT_EQ(got, c.stored) << c.value;
    }
    std::vector<char> r(fsi_attr_size(&kList), 0);
    EXPECT_FALSE(fsi_attr_set_scalar(&kList, r.data(), host::kGroupCommon, ATTR_CMN_GRPID, 1));
}

TEST(FSIAttr, MappingCopiesCommonAndTypeFieldsOnly) {
    const attrlist target{ATTR_BIT_MAP_COUNT,
                          0,
                          ATTR_CMN_NAME | ATTR_CMN_GRPID | ATTR_CMN_FILEID,
                          0,
                          ATTR_DIR_ENTRYCOUNT,
                          ATTR_FILE_DATALENGTH,
                          0};
    FSIATTRDESC desc;
    EXPECT_EQ(fsi_attr_mapping_descriptor(&kList, &target, &desc), 5u);
    for (uint32_t type : {uint32_t{kObjTypeRegular}, uint32_t{kObjTypeDirectory}}) {
        const std::vector<char> raw = record("item.txt", type, 7, 4242, 99);
        std::vector<char> out(fsi_attr_size(&target), 0x55);
        const size_t n = fsi_copy_attr(&desc, raw.data(), out.data());
        EXPECT_EQ(n, host::record_u32(out.data()));
        const char *o = out.data();
        EXPECT_STREQ(fsi_attr_string(o, o + 4), "item.txt");
        EXPECT_EQ(host::record_u32(o + 12), 0u);     // group id: not in the raw record
        EXPECT_EQ(host::record_u64(o + 16), 4242u);  // file id
        EXPECT_EQ(host::record_u32(o + 24), 0u);     // entry count: absent from raw
        EXPECT_EQ(host::record_u64(o + 28), type == kObjTypeRegular ? 99u : 0u);
    }
}

TEST(FSIAttr, ComparisonWithSearchParameters) {
    const attrlist search{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_OWNERID, 0, 0, ATTR_FILE_DATALENGTH, 0};
    FSIATTRDESC desc;
    fsi_attr_mapping_descriptor(&kList, &search, &desc);
    auto params = [&](uint32_t owner, uint64_t length) {
        std::vector<char> p(fsi_attr_size(&search), 0);
        fsi_attr_set_scalar(&search, p.data(), host::kGroupCommon, ATTR_CMN_OWNERID, owner);
        fsi_attr_set_scalar(&search, p.data(), host::kGroupFile, ATTR_FILE_DATALENGTH, length);
        fsi_attr_finalize(&search, p.data());
        return p;
    };
    struct Case {
        uint32_t owner;
        uint64_t length;
        int options;
        bool match;
    };
    const std::vector<char> lo = params(10, 1001), hi = params(20, 0x7fffffffffffffffULL);
    const Case cases[] = {
        {10, 1001, 0, true},
        {20, 5000, 0, true},
        {9, 5000, 0, false},
        {15, 1000, 0, false},
        {21, 2000, 0, false},
        {15, 1000, kFSISearchNegate, true},
        {15, 2000, kFSISearchNegate, false},
    };
    for (const Case &c : cases) {
        const std::vector<char> raw = record("x", kObjTypeRegular, c.owner, 1, c.length);
        EXPECT_EQ(fsi_compare_attr(c.options, &desc, raw.data(), lo.data(), hi.data()), c.match)
            << c.owner << " " << c.length;
    }
    // Names: case-insensitive, whole or partial.
    const attrlist names{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_NAME, 0, 0, 0, 0};
    fsi_attr_mapping_descriptor(&kList, &names, &desc);
    std::vector<char> p1, p2;
    ASSERT_TRUE(fsitest::name_params(&names, "ReadMe", &p1, &p2));
    struct NameCase {
        const char *name;
        int options;
        bool match;
    };
    const NameCase nameCases[] = {{"readme", 0, true},
                                  {"README", 0, true},
                                  {"readme.txt", 0, false},
                                  {"old-readme.txt", kFSISearchPartialNames, true},
                                  {"read-me", kFSISearchPartialNames, false},
                                  {"ÄREADMEÖ", kFSISearchPartialNames, true}};
    for (const NameCase &c : nameCases) {
        const std::vector<char> raw = record(c.name, kObjTypeRegular, 0, 1, 0);
        EXPECT_EQ(fsi_compare_attr(c.options, &desc, raw.data(), p1.data(), p2.data()), c.match)
            << c.name;
    }
}

// References that point before, past or across the end of their record read as no string.
TEST(FSIAttr, DamagedReferencesReadAsNothing) {
    std::vector<char> r = record("name", kObjTypeRegular, 0, 1, 0);
    const char *ref = r.data() + 4;
    EXPECT_STREQ(fsi_attr_string(r.data(), ref), "name");
    std::mt19937 rng(25);
    for (int i = 0; i < 5000; ++i) {
        std::vector<char> bad = r;
        attrreference a{static_cast<int32_t>(rng()), static_cast<uint32_t>(rng() % 4096)};
        if (i % 3 == 0) a.attr_dataoffset %= 64;
        std::memcpy(bad.data() + 4, &a, sizeof a);
        if (i % 5 == 0) bad[bad.size() - 1] = 'x';
        const char *s = fsi_attr_string(bad.data(), bad.data() + 4);
        if (s) {
            EXPECT_GE(s, bad.data() + 4);
            EXPECT_LT(s + std::strlen(s), bad.data() + host::record_u32(bad.data()));
        }
    }
}

}  // namespace
