// The uniqued localized values' terms of an index: restored at open from "tmp.kestrum.loc" when
// its UUID is the store's "database.localizedtermsuuid", else rebuilt from the store; fed by the
// store's callback for every value uniqued later. The sync writes the file back.
#pragma once

#include "core/index/KestrumIndex.h"

// Restores or creates index->localizedTerms and installs the store's localized-field callback
// (current formats only). A set already present is a failed check and is kept as it is.
void _ki_init_localized_terms(KIRef index);
// What the store's callback runs for one new uniqued localized value: its terms join the set, and
// the first value after the open gives the set a new UUID, stored as the property (at once during
// the open's rebuild; later from the update queue, since the store calls back with its lock held).
void ki_localized_terms_add(KIRef index, uint32_t valueId);
// Frees the set and its position lock; the store (and so its callback) must be gone.
void ki_free_localized_terms(KIRef index);

// Tag at the start of "tmp.kestrum.loc", before the UUID and the serialised set.
constexpr uint32_t kKILocalizedTermsTag = 10;
// Content-index versions below this keep no localized terms file.
constexpr int kKILocalizedTermsMinVersion = 84;
