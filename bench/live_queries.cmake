# One item update through the write path with 0, 10, 100 and 1,000 live queries sharing a
# sub-tree and with 1,000 distinct ones, in one run; 0 live queries is the baseline. The bulk
# pass over a content index of 10^5 documents.
ki_add_bench(live_queries DEPS ki_api ki_core_index)
