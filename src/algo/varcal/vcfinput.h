#ifndef ALGO_VARCAL_VCFINPUT_H
#define ALGO_VARCAL_VCFINPUT_H

// The VCF inputs of VarCal, ApplyVarCal and VariantEvaluator, opened and
// checked at set-up: a file that is not a whole VCF, or whose records the
// reference cannot hold, was read in part without a word (a short line
// counted as a site with empty columns, a record on another build's contig
// or past its contig's end never reached), so it is refused before the run
// starts. The caller owns the reader it gets.

#include <memory>
#include <string>

class FAHandle;
class VCFCache;

// `path` opened as a reader that requires whole records (eight columns, a
// whole POS). With a reference it must end its header with the "#CHROM"
// line and have header contigs the reference takes (those it lacks refused
// too when `strict`); with `strict` no record may lie on a contig the
// reference lacks, at POS 0 or past its contig's end. Throws
// std::invalid_argument "ALGO: ..." naming the file (and the line). Null
// without a reference: nothing is opened, and the algorithm refuses the run
// for want of one.
std::unique_ptr<VCFCache> openVcfInput(FAHandle* reference, const std::string& algo, const char* path, bool strict);

// The checks of openVcfInput that need no reference, on a reader opened
// elsewhere (a recalibration file): whole records and the "#CHROM" line.
void requireWholeVcf(VCFCache& cache, const std::string& algo);

#endif
