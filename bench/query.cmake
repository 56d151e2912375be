ki_add_bench(query DEPS ki_query ICU::i18n ICU::uc)
