/*
 * Finds which sample of the inputs is the tumor and which the normal, and words what is wrong when
 * the two names do not fit. matchTumorNormal walks the read groups and refuses nothing itself: it
 * leaves indexes and flags in a TumorNormalMatch. The other two functions read that result, and
 * need the same inputs and names that made it; one returns the first problem as text, the other
 * throws it. Both go back to the read groups for an unmatched sample's name, which the match does
 * not keep.
 */
#include "algo/tnsamples/tumornormalsamples.h"

#include <stdexcept>

#include "base/redact.h"
#include "readdata/reads/inputset.h"

TumorNormalMatch matchTumorNormal(const InputSet& inputs, const std::string& tumorSample,
                                  const std::string& normalSample, bool detectPon)
{
    TumorNormalMatch match;
    match.panel = detectPon;
    for (const InputReadGroup& rg : inputs.readGroups) {
        const int32_t sample = rg.sampleIndex;
        // A sample already taken is passed over by its index, so its further read groups do not
        // count as a second sample. With tumor "T", normal "N" and groups T(0), T(0), N(1), the
        // second group is skipped and the match ends with tumorIndex 0 and normalIndex 1.
        if (!rg.SM || sample < 0 || sample == match.tumorIndex || sample == match.normalIndex)
            continue;
        const std::string sm = rg.SM;
        if (!detectPon && sm != tumorSample) {
            if (sm != normalSample) {
                match.unmatched = true;
            } else if (match.normalIndex >= 0) {
                match.multipleNormal = true;
                return match;
            } else {
                match.normalIndex = sample;
            }
            continue;
        }
        // Only a different index gets here with the tumor already taken. In panel mode, samples
        // A(0) and B(1) give tumorIndex 0 from A, then B sets multipleTumor and ends the walk.
        if (match.tumorIndex >= 0) {
            match.multipleTumor = true;
            return match;
        }
        match.tumorIndex = sample;
        if (detectPon)
            match.panelSample = sm;
    }
    return match;
}

namespace {

std::string quotedSampleList(const InputSet& inputs)
{
    std::string list;
    for (const char* s : inputs.samples)
        list += std::string(list.empty() ? "" : ", ") + quotedName(s ? s : "");
    return list.empty() ? "none" : list;
}

}  // namespace

std::string tumorNormalMismatch(const InputSet& inputs, const TumorNormalMatch& match, const std::string& tumorSample,
                                const std::string& normalSample)
{
    const std::string samples = " (the read groups' samples: " + quotedSampleList(inputs) + ")";
    if (tumorSample.empty())
        return "--tumor_sample is missing" + samples;
    // The match holds only a flag, so the first sample with neither name is looked up again for
    // the message.
    if (match.unmatched)
        for (const InputReadGroup& rg : inputs.readGroups)
            if (rg.SM && rg.SM != tumorSample && rg.SM != normalSample)
                return "the sample " + quotedName(rg.SM) + " is named by neither --tumor_sample " +
                       quotedName(tumorSample) + " nor --normal_sample " + quotedName(normalSample) + samples;
    if (match.tumorIndex < 0)
        return "--tumor_sample " + quotedName(tumorSample) + " names no sample" + samples;
    // With equal names normalIndex stays -1, because matchTumorNormal compares with the tumor's
    // name first; that case gets its own wording.
    if (!normalSample.empty() && match.normalIndex < 0)
        return normalSample == tumorSample
                   ? "--normal_sample " + quotedName(normalSample) + " is the --tumor_sample too" + samples
                   : "--normal_sample " + quotedName(normalSample) + " names no sample" + samples;
    return "";
}

namespace {

// The refusal: the caller's line whole, then, on a line after it, what is
// wrong in the options' words and the samples the read groups carry.
[[noreturn]] void refuse(const std::string& algo, const std::string& line, const std::string& detail,
                         const InputSet& inputs)
{
    throw std::invalid_argument(algo + ": " + line + "\n" + algo + ": " + detail +
                                " (the read groups' samples: " + quotedSampleList(inputs) + ")");
}

}  // namespace

void requireTumorNormal(const std::string& algo, const InputSet& inputs, const TumorNormalMatch& match,
                        const std::string& tumorSample, const std::string& normalSample)
{
    // The two multiple flags are tested first because the match stopped at them: an index may
    // still be -1 only because later groups were not looked at.
    if (match.multipleTumor)
        refuse(algo, "multiple tumor sample id",
               match.panel ? "--detect_pon calls the one sample of the input, and the read groups carry more"
                           : "two samples were taken for the tumor",
               inputs);
    if (match.multipleNormal)
        refuse(algo, "multiple normal sample id", "two samples were taken for the normal", inputs);
    if (match.tumorIndex < 0)
        refuse(algo, "tumor sample SM tag " + quotedName(tumorSample) + " is not present in the bam file",
               tumorSample.empty() ? "--tumor_sample is missing"
                                   : "--tumor_sample " + quotedName(tumorSample) + " names no sample",
               inputs);
    if (!normalSample.empty() && match.normalIndex < 0)
        refuse(algo, "normal sample SM tag " + quotedName(normalSample) + " is not present in the bam file",
               normalSample == tumorSample ? "--normal_sample " + quotedName(normalSample) +
                                                 " is the --tumor_sample too: the normal is a sample of its own"
                                           : "--normal_sample " + quotedName(normalSample) + " names no sample",
               inputs);
    // Tested last, so a mistyped option is reported as such: with samples T and N, --tumor_sample
    // X and --normal_sample N, T sets unmatched, but the missing tumor X has already been refused
    // above.
    if (match.unmatched)
        for (const InputReadGroup& rg : inputs.readGroups)
            if (rg.SM && rg.SM != tumorSample && rg.SM != normalSample)
                refuse(algo, "the input bam file has SM tags that are not being used",
                       "the sample " + quotedName(rg.SM) + " is named by neither --tumor_sample " +
                           quotedName(tumorSample) +
                           (normalSample.empty() ? " nor --normal_sample, which is not given"
                                                 : " nor --normal_sample " + quotedName(normalSample)),
                       inputs);
}
