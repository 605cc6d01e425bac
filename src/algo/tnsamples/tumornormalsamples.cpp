#include "algo/tnsamples/tumornormalsamples.h"

#include <stdexcept>

#include "readdata/reads/inputset.h"

TumorNormalMatch matchTumorNormal(const InputSet& inputs, const std::string& tumorSample,
                                  const std::string& normalSample, bool detectPon)
{
    TumorNormalMatch match;
    for (const InputReadGroup& rg : inputs.readGroups) {
        const int32_t sample = rg.sampleIndex;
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
        list += std::string(list.empty() ? "" : ", ") + "\"" + (s ? s : "") + "\"";
    return list.empty() ? "none" : list;
}

}  // namespace

std::string tumorNormalMismatch(const InputSet& inputs, const TumorNormalMatch& match, const std::string& tumorSample,
                                const std::string& normalSample)
{
    const std::string samples = " (the read groups' samples: " + quotedSampleList(inputs) + ")";
    if (tumorSample.empty())
        return "--tumor_sample is missing" + samples;
    if (match.unmatched)
        for (const InputReadGroup& rg : inputs.readGroups)
            if (rg.SM && rg.SM != tumorSample && rg.SM != normalSample)
                return std::string("the sample \"") + rg.SM + "\" is named by neither --tumor_sample \"" + tumorSample +
                       "\" nor --normal_sample \"" + normalSample + "\"" + samples;
    if (match.tumorIndex < 0)
        return "--tumor_sample \"" + tumorSample + "\" names no sample" + samples;
    if (!normalSample.empty() && match.normalIndex < 0)
        return normalSample == tumorSample
                   ? "--normal_sample \"" + normalSample + "\" is the --tumor_sample too" + samples
                   : "--normal_sample \"" + normalSample + "\" names no sample" + samples;
    return "";
}

void requireTumorNormal(const std::string& algo, const TumorNormalMatch& match, const std::string& tumorSample,
                        const std::string& normalSample)
{
    if (match.multipleTumor)
        throw std::invalid_argument(algo + ": multiple tumor sample id");
    if (match.multipleNormal)
        throw std::invalid_argument(algo + ": multiple normal sample id");
    if (match.tumorIndex < 0 && tumorSample.empty())
        throw std::invalid_argument(algo + ": --tumor_sample is missing");
    if (match.tumorIndex < 0)
        throw std::invalid_argument(algo + ": tumor sample SM tag \"" + tumorSample +
                                    "\" is not present in the bam file");
    if (!normalSample.empty() && match.normalIndex < 0)
        throw std::invalid_argument(algo + ": normal sample SM tag \"" + normalSample +
                                    "\" is not present in the bam file");
    if (match.unmatched)
        throw std::invalid_argument(algo + ": the input bam file has SM tags that are not being used");
}
