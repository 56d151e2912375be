// The index facts the search contexts read, as the table they are given once per process.
#pragma once

#include "query/search/KISearchIndex.h"

extern const KISearchIndexServices ki_search_services_for_index;
