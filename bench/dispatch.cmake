ki_add_bench(dispatch DEPS ki_host_dispatch)
