// Preferences and server options: settings file, environment, values set by the process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "ScratchDir.h"
#include "TSTestUtil.h"

namespace {

// Checks how a preference is looked up when the settings file, the environment and the process
// itself may supply it. SettingsFile writes a property list into a scratch directory, points
// KESTRUM_SETTINGS at it and resets the preferences; its destructor undoes this. Environment
// variables and the preference state belong to the whole process, so a test that sets more of them
// must also clear them.
struct SettingsFile {
    kitest::ScratchDir dir;
    explicit SettingsFile(const std::string &xml) {
        dir.write("settings", xml);
        setenv("KESTRUM_SETTINGS", dir.path("settings").c_str(), 1);
        // Comes after the file and the variable are in place, so lookups start from them.
        TSPreferencesReset();
    }
    // The body runs before dir is destroyed, so the variable no longer names the file by then.
    ~SettingsFile() {
        unsetenv("KESTRUM_SETTINGS");
        TSPreferencesReset();
    }
};

TEST(TSPreferences, FileThenEnvironmentThenProcessValues) {
    SettingsFile file(
        "<plist><dict>"
        "<key>qvs</key><dict><key>LOW_LATENCY</key><true/><key>TOKENIZER_METADATA</key><false/></"
        "dict>"
        "<key>Server</key><dict><key>Server</key><true/><key>ThrottleIO</key><string>yes</string>"
        "<key>QueryThreadCount</key><integer>6</integer></dict>"
        "</dict></plist>");
    TSStringRef qvs = TSSTR(kTSPreferencesMetadataServerDomain),
                server = TSSTR(kTSServerOptionsGroup);
    Boolean valid = false;
    EXPECT_TRUE(TSPreferencesGetAppBooleanValue(TSSTR("LOW_LATENCY"), qvs, &valid));
    EXPECT_TRUE(valid);
    EXPECT_FALSE(TSPreferencesGetAppBooleanValue(TSSTR("TOKENIZER_METADATA"), qvs, &valid));
    EXPECT_TRUE(valid);
    // A missing key and a stored false both return false; valid tells them apart.
    EXPECT_FALSE(TSPreferencesGetAppBooleanValue(TSSTR("MISSING"), qvs, &valid));
    EXPECT_FALSE(valid);
    EXPECT_TRUE(TSPreferencesGetAppBooleanValue(TSSTR("ThrottleIO"), server, &valid));
    EXPECT_EQ(TSPreferencesGetAppIntegerValue(TSSTR("QueryThreadCount"), server, &valid), 6);
    EXPECT_TRUE(valid);

    // The variable's name is KESTRUM_, the domain, an underscore and the key. No reset follows,
    // yet the next lookup sees 12 instead of the file's 6.
    setenv("KESTRUM_Server_QueryThreadCount", "12", 1);
    setenv("KESTRUM_qvs_LOW_LATENCY", "no", 1);
    EXPECT_EQ(TSPreferencesGetAppIntegerValue(TSSTR("QueryThreadCount"), server, &valid), 12);
    EXPECT_FALSE(TSPreferencesGetAppBooleanValue(TSSTR("LOW_LATENCY"), qvs, &valid));
    EXPECT_TRUE(valid);
    // A malformed variable still hides the file: the result is 0 and not valid, not 6.
    setenv("KESTRUM_Server_QueryThreadCount", "twelve", 1);
    EXPECT_EQ(TSPreferencesGetAppIntegerValue(TSSTR("QueryThreadCount"), server, &valid), 0);
    EXPECT_FALSE(valid);  // present but not an integer

    // The process value wins over "twelve", and its text "3" is read as an integer.
    TSPreferencesSetAppValue(TSSTR("QueryThreadCount"), TSSTR("3"), server);
    EXPECT_EQ(TSPreferencesGetAppIntegerValue(TSSTR("QueryThreadCount"), server, &valid), 3);
    // Null removes the process value, so the malformed variable shows through again and gives 0.
    TSPreferencesSetAppValue(TSSTR("QueryThreadCount"), nullptr, server);
    EXPECT_EQ(TSPreferencesGetAppIntegerValue(TSSTR("QueryThreadCount"), server, &valid), 0);
    unsetenv("KESTRUM_Server_QueryThreadCount");
    unsetenv("KESTRUM_qvs_LOW_LATENCY");
    EXPECT_EQ(TSPreferencesGetAppIntegerValue(TSSTR("QueryThreadCount"), server, &valid), 6);
    Owned<TSTypeRef> v(TSPreferencesCopyAppValue(TSSTR("Server"), server));
    EXPECT_EQ(v.ref, kTSBooleanTrue);
}

TEST(TSPreferences, BrokenOrMissingFileMeansNoValues) {
    // The inputs are a truncated document, a root that is not a dictionary, and an empty file.
    for (const char *xml : {"<plist><dict><key>qvs</key>", "<plist><array/></plist>", ""}) {
        SettingsFile file(xml);
        Boolean valid = true;
        EXPECT_FALSE(TSPreferencesGetAppBooleanValue(TSSTR("LOW_LATENCY"), TSSTR("qvs"), &valid));
        EXPECT_FALSE(valid) << xml;
    }
    // Names that cannot form an environment variable are not looked up there.
    setenv("KESTRUM_q_s_K", "1", 1);
    Boolean valid = true;
    // If the equals sign were turned into an underscore, this lookup would find the 1 set above
    // and return true.
    EXPECT_FALSE(TSPreferencesGetAppBooleanValue(TSSTR("K"), TSSTR("q=s"), &valid));
    EXPECT_FALSE(valid);
    unsetenv("KESTRUM_q_s_K");
}

}  // namespace
