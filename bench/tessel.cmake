ki_add_bench(tessel DEPS ki_host_tessel)
