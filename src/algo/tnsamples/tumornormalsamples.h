#ifndef ALGO_TNSAMPLES_TUMORNORMALSAMPLES_H
#define ALGO_TNSAMPLES_TUMORNORMALSAMPLES_H

// The tumor and normal samples of the paired callers (RAzizazuvizu,
// Somalux, TNsnv, TNsv, TNcnv): the option table rows that name them, and
// the match of the two names against the SM names of the inputs' read
// groups, made once at set-up. Every read group has an SM name (the input
// set refuses one without), and a sample's groups share one sample index.
// The callers word their refusals themselves; RAzizazuvizu's, Somalux's
// and TNsnv's are requireTumorNormal.

#include <cstdint>
#include <string>

#include "algo/algo/optionparser.h"

class InputSet;

// The rows of `--normal_sample` and `--tumor_sample` with their usage lines.
constexpr OptionEntry kNormalSampleOption = {"normal_sample", 1, 0, "Normal sample name"};
constexpr OptionEntry kTumorSampleOption = {"tumor_sample", 1, 0, "Tumor sample name"};

struct TumorNormalMatch {
    int32_t tumorIndex = -1;   // the tumor's sample index, -1 when none matched
    int32_t normalIndex = -1;  // likewise the normal's
    // A sample other than the two (never in panel mode, where every sample
    // is taken for the tumor).
    bool unmatched = false;
    // A second sample for the tumor (panel mode) or the normal: the match
    // stopped there.
    bool multipleTumor = false;
    bool multipleNormal = false;
    // Panel mode (every sample taken for the tumor), and there the SM name
    // of the sample taken.
    bool panel = false;
    std::string panelSample;
};

// Matches the read groups' samples of `inputs`, in group order, to
// `tumorSample` and `normalSample`: a sample named as the tumor is the
// tumor (also when the normal has the same name), one named as the normal
// the normal. With `detectPon` (a panel-of-normals run) every sample is
// taken for the tumor, whatever its name.
TumorNormalMatch matchTumorNormal(const InputSet& inputs, const std::string& tumorSample,
                                  const std::string& normalSample, bool detectPon);

// What is wrong with a match, naming the option and the name: a sample of
// the read groups named by neither option, a --tumor_sample or
// --normal_sample naming no sample (or not given), a --normal_sample that
// is the tumor's; the samples there are listed. Empty for a sound match.
std::string tumorNormalMismatch(const InputSet& inputs, const TumorNormalMatch& match, const std::string& tumorSample,
                                const std::string& normalSample);

// RAzizazuvizu's, Somalux's and TNsnv's checks of a match, in this order,
// as std::invalid_argument: "ALGO: multiple tumor sample id", "ALGO:
// multiple normal sample id", "ALGO: tumor sample SM tag "NAME" is not
// present in the bam file" (NAME empty when --tumor_sample is not given),
// the same for the normal (when one is named) and "ALGO: the input bam
// file has SM tags that are not being used". A second line "ALGO: ..."
// says what is wrong in the options' words (the option missing, the name
// that names no sample, a normal named as the tumor, the sample named by
// neither) and lists the read groups' samples.
void requireTumorNormal(const std::string& algo, const InputSet& inputs, const TumorNormalMatch& match,
                        const std::string& tumorSample, const std::string& normalSample);

#endif
