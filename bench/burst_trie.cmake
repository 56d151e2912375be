# Burst-trie merges and lookups against std::map and an FTS5 vocabulary table.
ki_add_bench(burst_trie DEPS ki_contentindex SQLite::SQLite3)
