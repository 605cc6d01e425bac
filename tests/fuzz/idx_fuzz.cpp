// The .idx feature index of plain VCF files (both kinds), then a query of
// every contig it names.

#include "fuzz/fuzztarget.h"
#include "fuzz/indexwalk.h"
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
    queryEveryContig(index, 0);
    return 0;
}
