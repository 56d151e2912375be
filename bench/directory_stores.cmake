# Parent-chain (path) lookups per second in the reverse directory store for 10^6 items, beside
# the chains of the same items in the table-backed persistent-id store, in one run.
ki_add_bench(directory_stores DEPS ki_api ki_paths)
