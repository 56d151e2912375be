# KIBulkSetAttributes of 10^4 items with and without the journal, KIBulkGetAttributes of 10^3
# items x 10 attributes and the replay of a journal, beside SQLite inserting and selecting the
# same rows by key, in one run.
ki_add_bench(bulk_updates DEPS ki_api ki_core_index SQLite::SQLite3)
