# Per-call cost of a term resolve and a posting push over the corpus's words.
ki_add_bench(term_trie DEPS ki_postings)
