ki_add_bench(files DEPS ki_common_files)
