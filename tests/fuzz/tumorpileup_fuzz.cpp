// The tumor pileup reader of TNcnv over a whole file: it returns sites or
// refuses the file with one of its texts.

#include <stdexcept>
#include <vector>

#include "algo/cnv/hetsite.h"
#include "fuzz/fuzztarget.h"

TV_FUZZ_TARGET(tumorpileup)
{
    std::string path = fuzzInputFile("in_tumor.het", data, size);
    try {
        std::vector<HetSite> sites = readTumorPileupFile(path.c_str());
        for (const HetSite& s : sites) {
            // The reader's promises: a real place and some reads.
            if (s.refCount < 0 || s.altCount < 0 || (s.refCount == 0 && s.altCount == 0))
                __builtin_trap();
        }
    } catch (const std::runtime_error&) {
        // "Ill-formed tumor pileup file." (out_of_range "stoul" is one too).
    } catch (const std::invalid_argument&) {
        // "stoul": a position without digits.
    }
    return 0;
}
