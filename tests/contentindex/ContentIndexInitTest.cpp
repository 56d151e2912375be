// The process-wide version strings: at most 31 bytes, "" for a longer source, and what new
// index heads record.
#include "contentindex/ContentIndexInit.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstring>
#include <string>

#include "contentindex/ContentIndex.h"
#include "support/ScratchDir.h"

namespace {

TEST(ContentIndexInit, VersionStringsFitOrAreEmpty) {
    _ContentIndexInit();
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    if (strlen(names.release) <= 31) {
        EXPECT_STREQ(sysVersionCStr, names.release);
    }
    EXPECT_STRNE(buildVersionCStr, "");

    struct Case {
        std::string source;
        std::string kept;
    };
    const Case cases[] = {
        {"", ""},
        {std::string(31, 'a'), std::string(31, 'a')},
        {std::string(32, 'b'), ""},
        {"6.1.0-test", "6.1.0-test"},
    };
    for (const Case &c : cases) {
        ki::testing::ci_set_version_sources(c.source.c_str(), c.source.c_str());
        EXPECT_EQ(std::string(buildVersionCStr), c.kept) << c.source.size();
        EXPECT_EQ(std::string(sysVersionCStr), c.kept) << c.source.size();
    }

    // A new index head records the strings in force: "" when the build has none.
    ki::testing::ci_set_version_sources("", "os-9");
    kitest::ScratchDir dir;
    int err = 0;
    ContentIndexPtr ci =
        createIndex(dir.fd(), "0.", 0, "init", true, false, false, false, true, &err, 95);
    ASSERT_NE(ci, nullptr) << err;
    EXPECT_STREQ(ci->creatorBuild, "");
    EXPECT_STREQ(ci->creatorOSVersion, "os-9");
    freeIndex(ci);
    ki::testing::ci_set_version_sources(nullptr, nullptr);
}

}  // namespace
