# Open time of a clean index and of one whose record says dirty (the store is rolled back from
# its committed copy), for 10^5 stored objects, beside opening the same object store alone.
ki_add_bench(index_open DEPS ki_api ki_core_index ki_store_datastore ki_store ki_base)
