# Payload and position iterators over real payload files, and the annotated-offset sort over 1 to
# 15 threads, each beside a plain baseline in the same binary.
ki_add_bench(payload_iterators DEPS ki_contentindex ki_postings)
