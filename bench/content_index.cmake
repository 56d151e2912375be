# Documents through inversion and flush into one content index, sync latency and index bytes per
# corpus byte, against a contentless FTS5 table indexing the same text in the same run.
ki_add_bench(content_index DEPS ki_contentindex SQLite::SQLite3 ICU::uc ICU::data)
