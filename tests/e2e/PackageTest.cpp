// The installed package: a C program builds against it through pkg-config and through
// find_package, opens an index the host made and makes a query object.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/E2ETestUtil.h"
#include "support/ScratchDir.h"

namespace {

// Runs a shell command; its output (both streams) into out. The exit status.
int shell(const std::string &command, std::string *out) {
    // Appends to out without clearing it, so callers clear it between commands. Returns -1 if the
    // command could not be started or did not exit normally.
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    // Called only after the output is read to its end; pclose waits for the command, which could
    // otherwise block on a full pipe.
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Works for strings that contain no single quote themselves.
std::string quoted(const std::string &s) { return "'" + s + "'"; }

#ifndef KESTRUM_RUN_ENV
// Put directly before the program's path with no space between, so a non-empty value must end in
// one.
#define KESTRUM_RUN_ENV ""
#endif
#ifdef KESTRUM_NO_RUN
constexpr bool kRun = false;  // the ThreadSanitizer runtime must come with the program
#else
constexpr bool kRun = true;
#endif

TEST(Package, ACProgramBuildsThroughPkgConfigAndFindPackage) {
    kitest::ScratchDir s("kie2epkg");
    const std::string prefix = s.path("prefix"), root = s.path("tree"), index = s.path("index");
    std::string out;
    ASSERT_EQ(
        shell("cmake --install " + quoted(KESTRUM_BUILD_DIR) + " --prefix " + quoted(prefix), &out),
        0)
        << out;
    e2e::generate_tree(root, 5, 40);
    ASSERT_EQ(e2e::host({"index", index, root}).status, 0);
    const std::string source = std::string(KESTRUM_SOURCE_DIR) + "/tests/e2e/package";

    out.clear();
    // The assignment puts the path in the environment of the sh that follows. The inner
    // $(pkg-config ...) calls stand in single quotes, so that sh expands them with the variable
    // already set.
    const std::string pc =
        "PKG_CONFIG_PATH=$(dirname $(find " + quoted(prefix) + " -name kestrum.pc)) ";
    // The rpath records the installed library directory in the program, so the loader finds the
    // library there at run time.
    ASSERT_EQ(shell(pc + "sh -c 'cc -std=c11 -Wall -Wextra -Werror " + source +
                        "/consumer.c $(pkg-config --cflags --libs kestrum) -Wl,-rpath," +
                        "$(pkg-config --variable=libdir kestrum) -o " + s.path("pc-consumer") + "'",
                    &out),
              0)
        << out;
    if (kRun) {
        out.clear();
        EXPECT_EQ(shell(KESTRUM_RUN_ENV + quoted(s.path("pc-consumer")) + " " + quoted(index) +
                            " " + quoted(root),
                        &out),
                  0)
            << out;
        // The output must begin with "ok ", the word the consumer prints on success.
        EXPECT_EQ(out.rfind("ok ", 0), 0u) << out;
    }

    out.clear();
    // CMAKE_PREFIX_PATH leads find_package to the scratch install, and the build rpath does for
    // this program what -rpath did for the first.
    ASSERT_EQ(shell("cmake -S " + quoted(source) + " -B " + quoted(s.path("build")) +
                        " -DCMAKE_PREFIX_PATH=" + quoted(prefix) +
                        " -DCMAKE_BUILD_RPATH=$(dirname $(find " + quoted(prefix) +
                        " -name 'libKestrumIndex.so' | head -n1)) >/dev/null && cmake --build " +
                        quoted(s.path("build")),
                    &out),
              0)
        << out;
    if (kRun) {
        out.clear();
        EXPECT_EQ(shell(KESTRUM_RUN_ENV + quoted(s.path("build/consumer")) + " " + quoted(index) +
                            " " + quoted(root),
                        &out),
                  0)
            << out;
        EXPECT_EQ(out.rfind("ok ", 0), 0u) << out;
    }
}

}  // namespace
