# The file-system search context walking a large system tree for kQVItemFSName == "*.gz"
# (entries per second) beside find -xdev -name '*.gz' over the same tree, in one run.
ki_add_bench(search_fs DEPS ki_query_search ki_query ki_core_sched)
