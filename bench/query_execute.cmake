# Queries through KIExecuteQuery (selective, broad, scan path) with p50/p95, beside one full
# store scan with the same tree, in one run.
ki_add_bench(query_execute DEPS ki_api ki_core_index)
