ki_add_bench(postings DEPS ki_postings)
