# Helpers shared by every directory: one static library per source directory, one test
# executable per test directory, one benchmark program per file.

set(KI_WARNINGS -Wall -Wextra)
if(KI_WERROR)
  list(APPEND KI_WARNINGS -Werror)
endif()
# Library code declares every function it shares in its header; the rest is file-local.
set(KI_LIBRARY_WARNINGS ${KI_WARNINGS} -Wmissing-declarations)
# The lock annotations are checked in library code (tests read the internals of objects they
# alone hold).
if(KI_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KI_THREAD_SAFETY needs clang")
  endif()
  list(APPEND KI_LIBRARY_WARNINGS -Wthread-safety)
endif()

if(KI_SANITIZE AND KI_TSAN)
  message(FATAL_ERROR "KI_SANITIZE and KI_TSAN exclude each other")
endif()
if(KI_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KI_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# ki_add_library(<name> [DEPS <targets...>] [SOURCES <files...>])
# Builds every .cpp/.c in the calling directory (or SOURCES) into the static library
# ki_<name> and records it for the shared library.
function(ki_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  set(target ki_${name})
  if(NOT srcs)
    message(STATUS "${target}: no sources yet, not built")
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include
                                              ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${KI_LIBRARY_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY KI_LIBRARIES ${target})
endfunction()

# ki_add_test(<name> DEPS <targets...> [SOURCES <files...>])
# One GoogleTest executable test_<name> from every .cpp in the calling directory, linked with
# ki_test_support (tests/support: scratch directories, log sinks, the crash harness).
function(ki_add_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(target test_${name})
  if(NOT srcs)
    message(STATUS "${target}: no sources yet, not built")
    return()
  endif()
  add_executable(${target} ${srcs})
  target_compile_options(${target} PRIVATE ${KI_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include
                                               ${PROJECT_SOURCE_DIR}/src
                                               ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} ki_test_support GTest::gmock
                                          GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600
                       ENVIRONMENT "KI_FIXTURES=${PROJECT_SOURCE_DIR}/tests/fixtures")
endfunction()

# ki_add_bench(<name> DEPS <targets...>): bench/<name>.cpp into bench_<name>.
function(ki_add_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(target bench_${name})
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_compile_options(${target} PRIVATE ${KI_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include
                                               ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
