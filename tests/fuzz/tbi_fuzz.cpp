// The .tbi index loader (a BGZF file; the input is its uncompressed bytes),
// then a query of every contig it names.

#include "fuzz/fuzztarget.h"
#include "readdata/index/tabix.h"

TV_FUZZ_TARGET(tbi)
{
    std::string tbi = fuzzBgzfFile("in.vcf.gz.tbi", data, size);
    std::string vcf = tbi.substr(0, tbi.size() - 4);
    Tabix index{IndexOptions()};
    if (!index.load(vcf.c_str()))
        return 0;
    GenomeIndex::ChunkList chunks;
    for (const auto& entry : index.indices) {
        if (!entry.second)
            continue;
        entry.second->query(0, 1000000, chunks);
        entry.second->query(100000, 100100, chunks);
        GenomeIndex::mergeChunks(chunks, 16);
        chunks.clear();
    }
    return 0;
}
