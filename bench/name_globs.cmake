# Leading-star globs on a whole-value name field over a dictionary of synthetic file names.
ki_add_bench(name_globs DEPS ki_contentindex ICU::uc ICU::data)
