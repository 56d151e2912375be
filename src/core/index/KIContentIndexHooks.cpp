// The content-index hook table in force; the default is the content-index interface's table.
#include "core/index/KIContentIndexHooks.h"

#include <atomic>

namespace {

std::atomic<const ki_content_index_ops *> gOps{nullptr};

}  // namespace

const ki_content_index_ops &ki_default_ci_ops() { return ki_content_index_interface_ops(); }

const ki_content_index_ops &ki_ci_ops() {
    const ki_content_index_ops *ops = gOps.load(std::memory_order_acquire);
    return ops ? *ops : ki_default_ci_ops();
}

void ki_set_content_index_ops(const ki_content_index_ops *ops) {
    gOps.store(ops, std::memory_order_release);
}
