ki_add_bench(inversion DEPS ki_postings ICU::uc ICU::data)
