// Helpers of the index-object tests: a scratch index directory beside a volume directory, the
// host records an open needs, and a callback table that counts its releases.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>

#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KestrumIndex.h>

#include "support/ScratchDir.h"

namespace indextest {

struct Host {
    kitest::ScratchDir volumeDir{"kivol"};
    KIVolumeParams volume{};
    KIVolumeParams indexVolume{};
    KIPersistentIDStoreRef psid = nullptr;
    KIIndexCallbacks callbacks{};
    std::atomic<int> releases{0};
    int32_t cancel = 0;

    static void release(const KIIndexCallbacks *table) {
        static_cast<Host *>(table->context)->releases.fetch_add(1);
    }

    Host() {
        volume.firstWord = 1;  // spindle
        volume.volumeFd = volumeDir.fd();
        volume.capabilities = 0x18;
        indexVolume = volume;
        psid = KIPersistentIDStoreCreate(nullptr, -1, &volume, nullptr, 0);
        callbacks.release = release;
        callbacks.context = this;
    }
    ~Host() {
        if (psid) {
            KIPersistentIDStoreClose(psid);
            TSRelease(psid);
        }
    }

    // KIOpenIndex of dir with the usual records.
    int open(int dirfd, KIRef *out, uint32_t options = 0, uint64_t *counts = nullptr) {
        uint64_t local[9] = {};
        return KIOpenIndex(out, dirfd, &volume, &indexVolume, options, counts ? counts : local,
                           KIFileOps{}, &callbacks, psid, &cancel);
    }
    int create(const std::string &path, KIRef *out, uint32_t options = kKIOpenCreateFallback) {
        TSStringRef p = TSStringCreateWithCString(nullptr, path.c_str(), kTSStringEncodingUTF8);
        const int r = KICreateIndex(out, p, &volume, &indexVolume, options, nullptr, nullptr,
                                    nullptr, KIFileOps{}, &callbacks, psid);
        TSRelease(p);
        return r;
    }
};

// Every file of the directory (not below it) by name, with its contents.
inline std::map<std::string, kitest::Bytes> snapshot(const kitest::ScratchDir &dir) {
    std::map<std::string, kitest::Bytes> files;
    const int fd = openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fdopendir(fd);
    while (dirent *e = d ? readdir(d) : nullptr) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        files[name] = dir.read(name);
    }
    if (d) closedir(d);
    return files;
}

}  // namespace indextest
