// Read-count tables of the copy-number code, as a run reads them instead of
// counting reads: any text, any line length.

#include <stdexcept>

#include "algo/cnv/targetweightmatrix.h"
#include "fuzz/fuzztarget.h"

TV_FUZZ_TARGET(targetcounts)
{
    std::string path = fuzzInputFile("in.tsv", data, size);
    try {
        const bool ratios = size % 2 == 1;
        std::unique_ptr<TargetWeightMatrix> m =
            readTargetCountFile(path, ratios, ratios ? TableValues::CopyRatios : TableValues::ReadCounts);
        if (m->cols > 0 && m->rows > 0)
            m->computeMedians("all");
    } catch (const std::invalid_argument&) {
        // The reader's three texts, with the file and line: callers report
        // them.
    }
    return 0;
}
