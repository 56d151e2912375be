# Permission checks of id batches: cold and from the caches at several hit rates, beside a bare
# faccessat loop over the same files as the floor.
ki_add_bench(permissions DEPS ki_api ki_paths ki_core_user ki_host_credentials)
