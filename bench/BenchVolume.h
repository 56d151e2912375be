// A volume for benchmarks that create indexes: a scratch directory as its descriptor, a
// persistent-id store over it and an empty callback table.
#pragma once

#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KestrumIndex.h>

#include "BenchScratch.h"

namespace kibench {

struct Volume {
    Scratch volumeDir{"vol"};
    KIVolumeParams volume{};
    KIPersistentIDStoreRef psid = nullptr;
    KIIndexCallbacks callbacks{};
    explicit Volume(uint32_t spindle = 1) {
        volume.firstWord = spindle;
        volume.volumeFd = volumeDir.dirfd;
        volume.capabilities = 0x18;
        psid = KIPersistentIDStoreCreate(nullptr, -1, &volume, nullptr, 0);
    }
    ~Volume() {
        KIPersistentIDStoreClose(psid);
        TSRelease(psid);
    }
    Volume(const Volume &) = delete;
    Volume &operator=(const Volume &) = delete;
};

}  // namespace kibench
