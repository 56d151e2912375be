ki_add_bench(query_objects DEPS ki_query)
