// The benchmark corpus: the directory named by KESTRUM_CORPUS (default /tmp/kcorpus) with its
// manifest beside it ("<dir>.manifest.tsv", one file per line: the path relative to the
// directory, then a tab and the rest), so that every benchmark selects the same files.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>

namespace kibench {

inline std::string corpus_dir() {
    const char *env = getenv("KESTRUM_CORPUS");
    return env && *env ? env : "/tmp/kcorpus";
}

// Calls fn(relative path, contents) for every stride-th file of the manifest; an fn that returns
// bool stops the walk by returning false. Answers why there is no corpus, or an empty string.
template <class Fn>
std::string for_each_corpus_file(size_t stride, Fn &&fn) {
    const std::string dir = corpus_dir();
    std::ifstream manifest(dir + ".manifest.tsv");
    if (!manifest) return "no corpus at " + dir + " (build it with make-corpus.sh)";
    std::string line;
    for (size_t n = 0; std::getline(manifest, line); ++n) {
        if (n % stride) continue;
        const std::string rel = line.substr(0, line.find('\t'));
        std::ifstream in(dir + "/" + rel, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        if constexpr (std::is_same_v<decltype(fn(rel, ss.str())), bool>) {
            if (!fn(rel, ss.str())) break;
        } else {
            fn(rel, ss.str());
        }
    }
    return "";
}

}  // namespace kibench
