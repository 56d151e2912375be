/* A program built against the installed package: opens the index in a directory the example
 * host made (its persistent-id store beside it), checks one object id of the tree and makes a
 * query object over the name attribute. Prints "ok <document count>" and exits 0 on success. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KIQuery.h>
#include <kestrum/KestrumIndex.h>

static void no_release(const KIIndexCallbacks *table) { (void)table; }

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: consumer INDEXDIR TREE\n");
        return 2;
    }
    int indexFd = open(argv[1], O_RDONLY | O_DIRECTORY);
    int rootFd = open(argv[2], O_RDONLY | O_DIRECTORY);
    struct stat st;
    if (indexFd < 0 || rootFd < 0 || fstat(rootFd, &st) != 0) return 1;
    KIVolumeParams volume = {0};
    volume.firstWord = 1;
    volume.volumeFd = rootFd;
    volume.deviceNumber = (uint32_t)st.st_dev;
    KIVolumeParams indexVolume = volume;
    KIPersistentIDStoreRef psid = KIPersistentIDStoreCreate(NULL, indexFd, &volume, NULL, 0);
    if (!psid || KIPersistentIDStoreSetRootPath(psid, argv[2]) != 0) return 1;
    KIIndexCallbacks callbacks = {0};
    callbacks.release = no_release;
    KIFileOps ops = {0};
    uint64_t counts[9] = {0};
    KIRef index = NULL;
    int32_t cancel = 0;
    if (KIOpenIndex(&index, indexFd, &volume, &indexVolume, 0, counts, ops, &callbacks, psid,
                    &cancel) < 0) {
        fprintf(stderr, "open: %s\n", _KIGetErrorString());
        return 1;
    }
    TSStringRef q =
        TSStringCreateWithCString(NULL, "kQVItemFSName == \"*.txt\"cd", kTSStringEncodingUTF8);
    KIQueryRef query = KIQueryCreate(q, NULL, NULL, NULL, NULL, 0, 0, NULL, NULL, NULL);
    TSRelease(q);
    uint64_t documents = 0;
    for (int i = 0; i < 9; ++i) documents += counts[i];
    const int ok = query != NULL && KIGetLargestOid(index) > 2;
    KIQueryRelease(query);
    KICloseIndex(index);
    KIPersistentIDStoreClose(psid);
    TSRelease(psid);
    printf("%s %llu\n", ok ? "ok" : "failed", (unsigned long long)documents);
    return ok ? 0 : 1;
}
