// Read-count tables of the copy-number code, as a run reads them instead of
// counting reads: any text, any line length.

#include <stdexcept>

#include "algo/cnv/targetweightmatrix.h"
#include "fuzz/fuzztarget.h"

TV_FUZZ_TARGET(targetcounts)
{
    std::string path = fuzzInputFile("in.tsv", data, size);
    try {
        std::unique_ptr<TargetWeightMatrix> m = readTargetCountFile(path, size % 2 == 1);
        if (m->cols > 0 && m->rows > 0)
            m->computeMedians("all");
    } catch (const std::invalid_argument&) {
        // The reader's three texts: callers report them.
    }
    return 0;
}
