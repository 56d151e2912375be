# Full-sync and fast-flush latency of a whole index after 10^3 and 10^4 changed items, beside
# SQLite committing the same rows (WAL, synchronous FULL); the bulk shutdown of four indexes on one
# spindle beside four single shutdowns.
ki_add_bench(index_sync DEPS ki_api ki_core_index SQLite::SQLite3)
