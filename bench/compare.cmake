# Side by side on one corpus (not run by the tests): indexing and queries of the example host
# against SQLite FTS5, contentless and with content. bench/compare/make-corpus.sh builds the
# corpus. The peers get the text the host takes from each file, through the host's own reader.
ki_add_bench(compare DEPS SQLite::SQLite3 KestrumIndex ZLIB::ZLIB Threads::Threads)
if(TARGET bench_compare)
  set(host ${PROJECT_SOURCE_DIR}/tools/kestrum)
  target_sources(bench_compare PRIVATE ${host}/ContentTypes.cpp ${host}/ItemText.cpp
                                       ${host}/Output.cpp ${host}/Session.cpp)
  target_include_directories(bench_compare PRIVATE ${host})
  add_dependencies(bench_compare kestrum)
  target_compile_definitions(bench_compare PRIVATE KESTRUM_HOST="$<TARGET_FILE:kestrum>")
endif()
