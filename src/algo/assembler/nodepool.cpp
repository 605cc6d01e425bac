/*
 * Nodes are carved in order from malloc'd blocks, and a released node is linked through its own
 * bytes into a list that allocate drains before it carves again.
 */
#include "algo/assembler/nodepool.h"

#include <cstdlib>
#include <new>

namespace GRAPH {

namespace {
size_t roundUp(size_t n, size_t to)
{
    return (n + to - 1) / to * to;
}
}  // namespace

NodePool::NodePool(size_t nodeSize, size_t nodesPerBlock)
    : size_(roundUp(nodeSize < sizeof(FreeNode) ? sizeof(FreeNode) : nodeSize, alignof(std::max_align_t))),
      perBlock_(nodesPerBlock ? nodesPerBlock : 1)
{}

NodePool::~NodePool()
{
    for (char* b : blocks_)
        free(b);
}

void* NodePool::allocate()
{
    if (free_) {
        FreeNode* n = free_;
        free_ = n->next;
        return n;
    }
    // After a reset the next block may already exist, so malloc runs solely when the index reaches
    // the end.
    if (block_ < blocks_.size() && used_ == perBlock_) {
        ++block_;
        used_ = 0;
    }
    if (block_ == blocks_.size()) {
        char* b = static_cast<char*>(malloc(size_ * perBlock_));
        if (!b)
            throw std::bad_alloc();
        try {
            blocks_.push_back(b);
        } catch (...) {
            free(b);
            throw;
        }
        used_ = 0;
    }
    return blocks_[block_] + size_ * used_++;
}

void NodePool::release(void* node)
{
    FreeNode* n = static_cast<FreeNode*>(node);
    n->next = free_;
    free_ = n;
}

void NodePool::reset()
{
    // The free list must go too: its nodes lie in blocks about to be carved again and would be
    // handed out twice.
    block_ = 0;
    used_ = 0;
    free_ = nullptr;
}

}  // namespace GRAPH
