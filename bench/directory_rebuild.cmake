# Rebuild of a forward directory store of 10^5 directories (dump, path creation, flush) beside a
# sequential copy of the same store's file, the floor any rebuild of those bytes stands on.
ki_add_bench(directory_rebuild DEPS ki_api ki_paths)
