# The table-backed store's access check of a result batch under another user's credential: paths
# read from the table, then checked on the global queue's threads.
if(TARGET ki_test_support)
  ki_add_bench(psid_check DEPS ki_api ki_paths ki_test_support)
endif()
