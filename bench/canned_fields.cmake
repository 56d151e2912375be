# Computed-field name lookups by the perfect hash against std::unordered_map over the same names.
ki_add_bench(canned_fields DEPS ki_query)
