// Shared by the iterator tests: trees made from lists of names, walks collected into lists, and
// search parameters for a name.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "paths/fsi/fsi.h"

namespace fsitest {

struct Seen {
    int visit;
    int level;
    std::string path;
    bool operator==(const Seen &) const = default;
};

// Names ending in "/" become directories, the others files holding their own name.
inline void make_tree(const kitest::ScratchDir &d, const std::vector<std::string> &names) {
    for (const std::string &n : names) {
        if (n.empty()) continue;
        if (n.back() == '/') {
            ASSERT_EQ(mkdir(d.path(n.substr(0, n.size() - 1)).c_str(), 0700), 0) << n;
        } else {
            ASSERT_TRUE(d.write(n, n)) << n;
        }
    }
}

inline std::vector<Seen> walk_all(const char *root, int options) {
    std::vector<Seen> seen;
    const int r = fsi_walk_once(root, nullptr, 0, options, [&](FSI *, FSIENT *e, int, void *) {
        seen.push_back({e->visit, e->level, std::string(e->path, e->pathlen)});
        return kFSIContinue;
    });
    EXPECT_EQ(r, 0) << root;
    return seen;
}

// Parameters of a name search over list: the pattern in the first, an empty string in the
// second.
inline bool name_params(const attrlist *list, const char *pattern, std::vector<char> *p1,
                        std::vector<char> *p2) {
    p1->assign(fsi_attr_size(list), 0);
    p2->assign(fsi_attr_size(list), 0);
    if (!fsi_attr_set_string(list, p1->data(), p1->size(), host::kGroupCommon, ATTR_CMN_NAME,
                             pattern) ||
        !fsi_attr_set_string(list, p2->data(), p2->size(), host::kGroupCommon, ATTR_CMN_NAME, ""))
        return false;
    fsi_attr_finalize(list, p1->data());
    fsi_attr_finalize(list, p2->data());
    return true;
}

}  // namespace fsitest
