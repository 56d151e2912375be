# CIIndexSet union and intersection of two sets of 10^6 ids, beside sorted std::vector merges and,
# when the system has it, CRoaring.
ki_add_bench(indexset DEPS ki_common_indexset)
find_path(KI_ROARING_INCLUDE roaring/roaring.h)
find_library(KI_ROARING_LIBRARY roaring)
if(KI_ROARING_INCLUDE AND KI_ROARING_LIBRARY)
  target_include_directories(bench_indexset PRIVATE ${KI_ROARING_INCLUDE})
  target_link_libraries(bench_indexset PRIVATE ${KI_ROARING_LIBRARY})
  target_compile_definitions(bench_indexset PRIVATE KI_HAVE_ROARING=1)
endif()
