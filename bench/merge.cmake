# Merging 2, 8 and 9 content indexes built from the corpus, plain and vacuum, against FTS5's own
# merge ('optimize') of a contentless table holding the same text in as many segments; the query
# kinds over the merged index against the same queries over its sources.
ki_add_bench(merge DEPS ki_contentindex SQLite::SQLite3 ICU::uc ICU::data)
