# Result batches of 3,000 ids with 5 values each through a query pipe (duplicates checked against
# the sent-id set, batch made, queued, dequeued and freed) beside prebuilt batches through the
# result queue alone, in one run.
ki_add_bench(query_pipe DEPS ki_query_search ki_core_sched)
