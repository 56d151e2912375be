# Exact, prefix and wildcard term lookups over a content index of the corpus, warm and cold, with
# p50/p99 latencies, against an FTS5 vocabulary table of the same text.
ki_add_bench(bench_term_lookup DEPS ki_contentindex SQLite::SQLite3 ICU::uc ICU::data)
