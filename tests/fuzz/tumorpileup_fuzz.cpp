// The tumor pileup reader of TNcnv over a whole file, against two contigs:
// it returns sites in reference order, each once, or refuses the file with
// one of its texts.

#include <stdexcept>
#include <vector>

#include "algo/cnv/hetsite.h"
#include "fuzz/fuzztarget.h"

TV_FUZZ_TARGET(tumorpileup)
{
    std::string path = fuzzInputFile("in_tumor.het", data, size);
    try {
        const std::vector<Contig> contigs = {{"chr2", 0, 5000}, {"chr1", 0, 300}};
        std::vector<HetSite> sites = readTumorPileupFile(path, contigs);
        for (size_t i = 0; i < sites.size(); ++i) {
            const HetSite& s = sites[i];
            // The reader's promises: a real place on a contig, some reads,
            // reference order without repeats.
            const uint32_t length = s.contig == "chr2" ? 5000 : s.contig == "chr1" ? 300 : 0;
            if (s.position >= length || s.refCount < 0 || s.altCount < 0 || (s.refCount == 0 && s.altCount == 0))
                __builtin_trap();
            if (i > 0 && sites[i - 1].contig == s.contig && sites[i - 1].position >= s.position)
                __builtin_trap();
            if (i > 0 && sites[i - 1].contig == "chr1" && s.contig == "chr2")
                __builtin_trap();
        }
    } catch (const std::runtime_error&) {
        // "Ill-formed tumor pileup file." with the line.
    }
    return 0;
}
