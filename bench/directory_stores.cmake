# Parent-chain (path) lookups per second in the reverse directory store for 10^6 items, beside
# the same chains walked through an SQLite table of (id, parent, name) rows, in one run.
ki_add_bench(directory_stores DEPS ki_paths SQLite::SQLite3)
