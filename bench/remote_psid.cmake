# Object ids resolved to paths per second through the message socket in batches of 1,024 (the
# hybrid kind's request, answered by an in-process server from a table-backed store), and the
# remote kind's bulk access check of 1,024 ids per message, beside the same ids resolved by the
# local table-backed store in the same run. The server comes from the test support library.
if(TARGET ki_test_support)
  ki_add_bench(remote_psid DEPS ki_api ki_paths ki_host_messages ki_test_support)
endif()
