// The .tbi index loader (a BGZF file; the input is its uncompressed bytes),
// then a query of every contig it names.

#include "fuzz/fuzztarget.h"
#include "fuzz/indexwalk.h"
#include "readdata/index/tabix.h"

TV_FUZZ_TARGET(tbi)
{
    std::string tbi = fuzzBgzfFile("in.vcf.gz.tbi", data, size);
    std::string vcf = tbi.substr(0, tbi.size() - 4);
    Tabix index{IndexOptions()};
    if (!index.load(vcf.c_str()))
        return 0;
    queryEveryContig(index, 16);
    return 0;
}
