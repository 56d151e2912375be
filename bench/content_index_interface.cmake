# The corpus indexed through the content-index interface (an update per file, flushes when the
# index asks, one bulk sync) against contentless FTS5 on the same files, and a dispatched head
# accessor against a plain field read.
ki_add_bench(content_index_interface DEPS ki_contentindex SQLite::SQLite3 ICU::uc ICU::data)
