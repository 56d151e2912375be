# The initial permission pre-cache over 10^5 items, cold and warm, beside a bare faccessat loop
# over the same files; the consistency check of 10^5 stored items beside a plain walk of the
# store (db_apply).
ki_add_bench(maintenance DEPS ki_api ki_core_index)
