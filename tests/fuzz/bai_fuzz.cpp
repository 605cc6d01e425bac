// The .bai index loader, then a query of every contig it declares.

#include <stdexcept>
#include <vector>

#include "fuzz/fuzztarget.h"
#include "readdata/bam/bamindex.h"

TV_FUZZ_TARGET(bai)
{
    std::string bai = fuzzInputFile("in.bam.bai", data, size);
    std::string bam = bai.substr(0, bai.size() - 4);
    try {
        BamIndex index(bam, "0");
        index.load(bam.c_str());
        std::vector<Chunk> chunks;
        for (int tid = 0; tid < index.n_ref && tid < 64; ++tid) {
            index.query(tid, 0, 1000000, chunks);
            index.query(tid, 100000, 100100, chunks);
        }
        index.unmappedOffset(0);
        index.recordCount();
    } catch (const std::runtime_error&) {
        // "Failed to read index file ...": the driver reports it.
    } catch (const std::invalid_argument&) {
        // "Incorrect bam index file format ...".
    }
    return 0;
}
