# Text-cache writes of 2 KiB corpus texts (temporary, rename) beside writing the same bytes in
# place to files of the same layout, in one run.
ki_add_bench(text_cache DEPS ki_api ki_core_index)
