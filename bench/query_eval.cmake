# Objects evaluated per second for a typical three-leaf query, in memory and as a full scan query
# over 10^6 stored objects, beside SQLite evaluating the same WHERE clause over the same rows.
# Scratch directories come from the test support library, built with the tests.
if(TARGET ki_test_support)
  ki_add_bench(query_eval DEPS ki_query ki_store_datastore ki_store ki_base ki_test_support
               SQLite::SQLite3)
endif()
