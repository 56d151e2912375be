# Term, AND, OR and NOT queries through lazy document sets, the iterator and the resolve steps,
# against a contentless FTS5 table answering the same queries in the same run.
ki_add_bench(doc_sets DEPS ki_contentindex SQLite::SQLite3 ICU::uc ICU::data)
