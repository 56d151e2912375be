# Compaction of a postings payload by the number of its pulses (flushes).
ki_add_bench(payload_compaction DEPS ki_postings ki_common_storage ki_common_files ki_host_faults)
