# Merges through the index core (8 and 32 live sources of corpus documents, plain and vacuum) and
# the compaction of one frozen live index, per byte of the sources' files, beside a sequential read
# and write of the same bytes and FTS5's 'optimize' over the same documents in as many segments.
ki_add_bench(index_merge DEPS ki_api ki_core_index SQLite::SQLite3)
