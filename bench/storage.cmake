ki_add_bench(storage DEPS ki_common_storage)
