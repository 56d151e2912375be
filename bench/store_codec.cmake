ki_add_bench(store_codec DEPS ki_store)
target_include_directories(bench_store_codec PRIVATE ${PROJECT_SOURCE_DIR}/tests)
