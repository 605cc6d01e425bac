/*
 * Runs a wide and a narrow query on each non-null contig entry, then merges the chunk list and
 * empties it for the next contig.
 */
#include "fuzz/indexwalk.h"

#include "readdata/index/genomeindex.h"

void queryEveryContig(const GenomeIndex& index, unsigned shift)
{
    GenomeIndex::ChunkList chunks;
    for (const auto& entry : index.indices) {
        if (!entry.second)
            continue;
        entry.second->query(0, 1000000, chunks);
        entry.second->query(100000, 100100, chunks);
        GenomeIndex::mergeChunks(chunks, shift);
        chunks.clear();
    }
}
