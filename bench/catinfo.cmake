# Item views filled and five file-system attributes read per item, against a bare statx loop.
ki_add_bench(catinfo DEPS ki_query ki_core_index ki_api)
