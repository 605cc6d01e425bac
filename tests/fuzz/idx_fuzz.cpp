// The .idx feature index of plain VCF files (both kinds), then a query of
// every contig it names.

#include "fuzz/fuzztarget.h"
#include "readdata/index/linearindex.h"

TV_FUZZ_TARGET(idx)
{
    // The loader checks the data file's size against the header: an empty
    // one, so that inputs recording size 0 get past the check.
    static const std::string vcf = fuzzInputFile("in.vcf", nullptr, 0);
    fuzzInputFile("in.vcf.idx", data, size);
    LinearIndex index{IndexOptions()};
    if (!index.load(vcf.c_str()))
        return 0;
    GenomeIndex::ChunkList chunks;
    for (const auto& entry : index.indices) {
        if (!entry.second)
            continue;
        entry.second->query(0, 1000000, chunks);
        entry.second->query(100000, 100100, chunks);
        GenomeIndex::mergeChunks(chunks, 0);
        chunks.clear();
    }
    return 0;
}
