ki_add_bench(faults DEPS ki_host_faults)
