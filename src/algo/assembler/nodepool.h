#ifndef ALGO_ASSEMBLER_NODEPOOL_H
#define ALGO_ASSEMBLER_NODEPOOL_H

// Fixed-size node storage for the assembly graphs: nodes come from blocks of
// 256 and return to a free list, so vertices and edges keep their addresses
// while others come and go, and a pool kept by an assembler across regions
// stops allocating once its blocks cover the largest graph. The pool hands
// out raw memory; constructing and destroying what lives in it is the
// graph's job. One pool serves one thread.

#include <cstddef>
#include <vector>

namespace GRAPH {

class NodePool {
public:
    explicit NodePool(size_t nodeSize, size_t nodesPerBlock = 256);
    ~NodePool();
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    void* allocate();
    void release(void* node);
    // Every node free again, blocks kept; only while no node is in use.
    void reset();

    size_t nodeSize() const { return size_; }
    size_t blockCount() const { return blocks_.size(); }
    size_t bytesReserved() const { return blocks_.size() * perBlock_ * size_; }

private:
    struct FreeNode {
        FreeNode* next;
    };
    size_t size_;
    size_t perBlock_;
    std::vector<char*> blocks_;
    size_t block_ = 0;  // block being carved
    size_t used_ = 0;   // nodes carved from it
    FreeNode* free_ = nullptr;
};

}  // namespace GRAPH

#endif
