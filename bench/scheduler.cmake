ki_add_bench(scheduler DEPS ki_core_sched ki_api)
