# The whole query path (lazy match, steps, resolve to all ids) over the corpus indexed through the
# content-index interface, on disk and in the live set, against contentless FTS5 queries.
ki_add_bench(lazy_match DEPS ki_contentindex SQLite::SQLite3 ICU::uc ICU::data)
