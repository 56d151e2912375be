# Side by side on one corpus (not run by the tests): indexing by the example host against SQLite
# FTS5, contentless and with content. bench/compare/make-corpus.sh builds the corpus.
ki_add_bench(compare DEPS SQLite::SQLite3)
if(TARGET bench_compare)
  add_dependencies(bench_compare kestrum)
  target_compile_definitions(bench_compare PRIVATE KESTRUM_HOST="$<TARGET_FILE:kestrum>")
endif()
