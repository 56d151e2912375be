# Items through KISetAttributes (20 attributes and 2 KiB of corpus text each) into a created index
# and a current-format content index, with the time split by fields, content index, text cache
# and write-back, beside SQLite inserting the same attributes 1,000 rows per transaction.
ki_add_bench(set_attributes DEPS ki_api ki_core_index SQLite::SQLite3)
