// A new store opened through the content-index interface: its meta info and the first pair of
// indexes (the live one writable), closed with everything in it.
#pragma once

#include "BenchScratch.h"
#include "contentindex/ContentIndexCommon.h"
#include "contentindex/ContentIndexCommonInternal.h"

namespace kibench {

struct InterfaceStore {
    Scratch dir;
    CIMetaInfo info;
    ContentIndexList *sync = ContentIndexListClone(nullptr);
    ContentIndexList *live = ContentIndexListClone(nullptr);
    bool ok = false;
    explicit InterfaceStore(const char *stem = "ci-interface") : dir(stem) {
        CIMetaInfoInit(&info);
        sync->writable = live->writable = -1;
        uint64_t stamp = 0, last = 0;
        ok = CIMetaInfoCreate(dir.dirfd, &info, kCICompatibilityCurrent, false) == 0 &&
             ContentIndexOpenBulk(&info, nullptr, sync, live, kCIBulkOpenCreate, nullptr, &stamp,
                                  &last) == kCIOpenBulkCreated;
    }
    ~InterfaceStore() {
        for (ContentIndexList *l : {sync, live}) {
            for (uint32_t i = 0; i < l->count; ++i) _ContentIndexClose(l->items[i]);
            ContentIndexListFree(l);
        }
        CIMetaInfoClose(&info);
    }
};

}  // namespace kibench
