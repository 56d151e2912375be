/* A program built against the installed package: opens the index in a directory the example
 * host made (its persistent-id store beside it), checks one object id of the tree and runs a
 * name query to its end. Prints "ok <results>" and exits 0 on success. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KIQuery.h>
#include <kestrum/KIResultQueue.h>
#include <kestrum/KestrumIndex.h>

/* The callback table is a local of main, so there is nothing to free when the index lets go of it. */
static void no_release(const KIIndexCallbacks *table) { (void)table; }

/* Exits with 2 for wrong arguments and with 1 for any later failure. */
int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: consumer INDEXDIR TREE\n");
        return 2;
    }
    /* O_DIRECTORY makes open fail if the path is not a directory, which the check below then
       catches. */
    int indexFd = open(argv[1], O_RDONLY | O_DIRECTORY);
    int rootFd = open(argv[2], O_RDONLY | O_DIRECTORY);
    struct stat st;
    if (indexFd < 0 || rootFd < 0 || fstat(rootFd, &st) != 0) return 1;
    KIVolumeParams volume = {0};
    volume.firstWord = 1;
    volume.volumeFd = rootFd;
    volume.deviceNumber = (uint32_t)st.st_dev;
    KIVolumeParams indexVolume = volume;
    /* The store is created and given its root path before the index is opened, since KIOpenIndex
       takes it as an argument. */
    KIPersistentIDStoreRef psid = KIPersistentIDStoreCreate(NULL, indexFd, &volume, NULL, 0);
    if (!psid || KIPersistentIDStoreSetRootPath(psid, argv[2]) != 0) return 1;
    KIIndexCallbacks callbacks = {0};
    callbacks.release = no_release;
    KIFileOps ops = {0};
    uint64_t counts[9] = {0};
    KIRef index = NULL;
    int32_t cancel = 0;
    /* Only a negative result counts as failure; zero and positive values go on. */
    if (KIOpenIndex(&index, indexFd, &volume, &indexVolume, 0, counts, ops, &callbacks, psid,
                    &cancel) < 0) {
        fprintf(stderr, "open: %s\n", _KIGetErrorString());
        return 1;
    }
    TSStringRef q = TSStringCreateWithCString(NULL, "kQVItemDisplayName == \"*.txt\"cd",
                                              kTSStringEncodingUTF8);
    KIQueryRef query = KIQueryCreate(q, NULL, NULL, NULL, NULL, 0, 0, NULL, NULL, NULL);
    TSRelease(q);
    unsigned long long results = 0;
    int ended = 0;
    if (query) {
        KIResultQueueRef queue = KIResultQueueCreate(0);
        KIJobRef job = KIExecuteQuery(index, query, queue, NULL);
        /* Bounds the wait: a dequeue that returns nothing also uses up one of the 600 turns, so a
           query that never ends makes the program fail instead of hang. */
        for (int spins = 0; job && !ended && spins < 600; ++spins) {
            KIResultBatch *b = KIResultQueueDequeue(queue, 0.1);
            if (!b) continue;
            if (b->kind == kKIResultBatchResults && b->primary) {
                QVStoreOIDArrayRef ids = (QVStoreOIDArrayRef)(uintptr_t)b->primary;
                const uint64_t *words = QVStoreOIDArrayGetVector(ids);
                /* If words[0] has 3 in its low 16 bits, the ids are words 1 to 3 and the next
                   header is word 4. A header with count 0 still advances by one, and i + k < n
                   stops a count that would run past the end. Ids of zero are not counted. */
                const TSIndex n = QVStoreOIDArrayGetVectorCount(ids);
                /* sequences: a header word (count in the low 16 bits), then the ids */
                for (TSIndex i = 0; i < n; i += 1 + (TSIndex)(words[i] & 0xFFFF))
                    for (TSIndex k = 1; k <= (TSIndex)(words[i] & 0xFFFF) && i + k < n; ++k)
                        results += words[i + k] != 0;
            }
            /* Read before the batch is freed on the next line. */
            ended = b->kind == kKIResultBatchOutOfResults;
            KIResultBatchFree(b);
        }
        if (job) KICancel(index, job);
        KIResultQueueRelease(queue);
    }
    /* Success needs the query to have ended as well as at least one result, so results from a
       query that was cut short do not pass. */
    const int ok = query != NULL && ended && results > 0 && KIGetLargestOid(index) > 2;
    KIQueryRelease(query);
    /* The index is closed before the store it was opened with. */
    KICloseIndex(index);
    KIPersistentIDStoreClose(psid);
    TSRelease(psid);
    printf("%s %llu\n", ok ? "ok" : "failed", results);
    return ok ? 0 : 1;
}
