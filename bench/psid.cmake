# The table-backed persistent-id store over a million paths: creation and lookups both ways, cold
# and warm, beside a plain SQLite table keyed by the whole path.
ki_add_bench(psid DEPS ki_api ki_paths SQLite::SQLite3)
