#ifndef ALGO_TNSV_PIPELINE_SVPIPELINE_H
#define ALGO_TNSV_PIPELINE_SVPIPELINE_H

// The structural-variant pipeline: one call that turns the two evidence
// files of a finished TNsv run (clipped breakpoints and abnormal read pairs)
// into one sorted, indexed structural-variant VCF. It loads the breakpoints
// into clipped points, runs the detection passes (inversions, deletions and
// duplications, breakend pairs, insertions, read-pair clustering) over them,
// sends what is left through the user's aligner, and sorts the record lines
// into the output. Its owner calls it once, after both evidence files are
// complete; failures are thrown, and every scratch file it made is removed
// on the way out.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/svpipelinesettings.h"
#include "algo/TNsv/tnsv.h"
#include "readdata/reference/interval.h"

class FAHandle;
class ReadCache;
class thread_coop;

namespace tnsv {

// The header lines of the unsorted record file, up to and including the
// column line with its sample columns (tumor, then the normal one when its
// name is not empty) and the newline. `contigs` gives the contig lines.
std::string svHeaderText(bool synMode, const std::string& tumor, const std::string& normal,
                         const std::vector<Contig>& contigs);

// The pipeline. sampleNames: [0] normal (may be empty), [1] tumor.
// alignerCommand null: no realignment. svOutput is written through the
// sorter (with its index); scratchPrefix is removed at the end. The
// scratch files (the unsorted records, the aligner's FASTQ, SAM and error
// text) are made in the run's temporary directory. reads (the tumor and
// normal reads, tumorIndex the tumor's sample index) is needed when the
// read-pair clustering runs (pairend_mode non-zero with syn_mode 0).
// realignReport, when not null, gets the realignment's line of the run's
// report (svrealign.h; empty without an aligner). Returns 0; a failure
// throws (std::runtime_error, or std::invalid_argument for a parameter
// block the pipeline cannot run) after the scratch files are removed.
int DetectStructuralVariants(const std::string& algoName, thread_coop* pool, const char* dataFile, const char* mateFile,
                             const char* svOutput, const TNsv::OncoSVAlgoParam& params,
                             const std::string sampleNames[2], const char* alignerCommand, const char* referencePath,
                             const char* scratchPrefix, const std::vector<std::string>& pileupPrefixes,
                             const std::vector<Contig>& contigs, bool debug, FAHandle* reference, ReadCache* reads,
                             int tumorIndex, const TNsv::OncoSVAlgoParam& detectorParams, const std::string& tempDir,
                             std::string* realignReport = nullptr);

}  // namespace tnsv

#endif
