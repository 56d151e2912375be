# Objects stored per second (sequential and random ids), fetches cold and warm, bytes on disk per
# object and commit latency, beside a plain append-only file, an in-memory map of packed records
# and an SQLite table of the same records.
ki_add_bench(store DEPS ki_store_datastore ki_store ki_common_files ki_base SQLite::SQLite3)
