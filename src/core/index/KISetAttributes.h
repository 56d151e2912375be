// The write path of one item: KISetAttributes checks the caller's right and queues an update;
// setAttributes applies it on the index's Set Attributes (or hold) queue, one at a time.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KIUserCtx.h>
#include <kestrum/KestrumIndex.h>

#include <cstdint>

// Options of an update.
enum : uint32_t {
    kKIUpdImporter = 0x0001,
    kKIUpdDummy = 0x0002,
    kKIUpdImporterVisible = 0x0004,
    kKIUpdJournal = 0x0010,
    kKIUpdImporterVisible5 = 0x0020,
    kKIUpdKind4 = 0x0040,
    kKIUpdKind6 = 0x0080,
    kKIUpdRecovery = 0x0100,
    kKIUpdImporterKind1 = 0x0200,
    kKIUpdKeepKind3 = 0x0400,
    kKIUpdExtended = 0x0800,
    kKIUpdImporterKind9 = 0x1000,
    kKIUpdImporterKind5 = 0x2000,
    kKIUpdKeepMode = 0x4000,
    kKIUpdDeleteFirst = 0x8000,
};

typedef void (*ki_set_attr_completion)(void *context, bool canceled);
struct KIJournal;
struct TermUpdateSetPretokenized;

struct ki_set_attr_ctx {
    KIRef index;
    TSDictionaryRef attributes;  // retained or NULL
    TSDictionaryRef extra;       // retained or NULL (bulk updates)
    uint64_t oid;
    uint64_t newParent;
    KIUserCtxRef user;  // retained or NULL
    uint32_t options;
    int32_t updateKind;
    ki_set_attr_completion completion;
    void *completionContext;
    const void *tag;
    int32_t transactionId;
    double enqueueTime;
    KIJournal *journal;  // the journal holding this update's record (one pending count), or NULL
    TermUpdateSetPretokenized *pretokens;  // tokens taken by the caller, or NULL
};

// The update kind of options (a given kind of 10 or 11 stands).
int32_t ki_update_kind_for_options(uint32_t options, int32_t given, bool userVisible);

// A zeroed heap context (calloc), or NULL.
ki_set_attr_ctx *ki_set_attr_ctx_create(KIRef index, uint64_t oid, TSDictionaryRef attributes,
                                        KIUserCtxRef user, uint32_t options, int32_t kind);
// Records an importer update of oid in flight (before queueing it).
void ki_set_attr_note_in_flight(KIRef index, uint64_t oid);
// Adds a non-importer dictionary to oid's pending list when an importer update is in flight;
// true when it was folded (and the caller need not queue it).
bool ki_set_attr_fold_pending(KIRef index, uint64_t oid, TSDictionaryRef attributes);

// Tokenizes the update's text and its short property strings on the calling thread, outside the
// update set's locks, for the inversion to replay (none for a dummy or a legacy content index).
void ki_set_attr_pretokenize(ki_set_attr_ctx *ctx);
// Frees what a context holds and the context (no completion is called).
void ki_set_attr_ctx_free(ki_set_attr_ctx *ctx);

// The work function (context: ki_set_attr_ctx, freed here).
void setAttributes(void *context, Boolean canceled);

bool ki_set_attributes(KIRef index, uint64_t oid, TSDictionaryRef attributes, KIUserCtxRef user);
void ki_indexing_fully_caught_up(KIRef index);
int OIDAttrPairCmp(const void *a, const void *b);
