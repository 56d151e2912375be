// The legacy content-index family (format 63) as the interface calls it. Legacy indexes cannot be
// opened yet: every routine refuses (22, NULL or its neutral result) and logs that once. Callback
// records that the current format takes by value arrive here by address.
#pragma once

#include <pthread.h>

#include <cstdint>

#include <host/Tessel.h>
#include <kestrum/RLEOIDArray.h>
#include "base/KICancel.h"
#include "base/KIErrors.h"
#include "base/KIMutex.h"
#include "common/files/fd_obj.h"
#include "common/sort/PQueue.h"
#include "postings/Payload.h"
#include "postings/TermUpdateSet.h"

struct KTContentIndex;
typedef KTContentIndex *KTContentIndexPtr;

struct CIMetaInfo;
struct CIDocCounts;
struct ContentIndexList;
struct CISyncCallbacks;
struct CISyncContext;
struct CICompactCallbacks;
struct CIMergeCallbacks;
struct ContentIndexRemapping;
struct ContentIndexQueryNode;
struct QueryNode;
struct _ContentIndexDocSet;
struct _ContentIndexDocSetContext;
struct TermItem_idx;
class DirectoryOverlayView;

#define KTCI(result, name, params, args, refusal) result name params;
#define KTCI_VOID(name, params, args) void name params;
#include "contentindex/legacy/KTContentIndexRoutines.def"
#undef KTCI
#undef KTCI_VOID
