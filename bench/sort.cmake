ki_add_bench(sort DEPS ki_common_sort ki_api)
# The standard parallel sort runs in parallel only with its TBB backend; without it the
# benchmark leaves that baseline out.
find_package(TBB QUIET)
if(TBB_FOUND)
  target_link_libraries(bench_sort PRIVATE TBB::tbb)
  target_compile_definitions(bench_sort PRIVATE KI_BENCH_STD_PAR=1)
endif()
