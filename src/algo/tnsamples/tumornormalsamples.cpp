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

void requireTumorNormal(const std::string& algo, const TumorNormalMatch& match, const std::string& tumorSample,
                        const std::string& normalSample)
{
    if (match.multipleTumor)
        throw std::invalid_argument(algo + ": multiple tumor sample id");
    if (match.multipleNormal)
        throw std::invalid_argument(algo + ": multiple normal sample id");
    if (match.tumorIndex < 0)
        throw std::invalid_argument(algo + ": tumor sample SM tag \"" + tumorSample +
                                    "\" is not present in the bam file");
    if (!normalSample.empty() && match.normalIndex < 0)
        throw std::invalid_argument(algo + ": normal sample SM tag \"" + normalSample +
                                    "\" is not present in the bam file");
    if (match.unmatched)
        throw std::invalid_argument(algo + ": the input bam file has SM tags that are not being used");
}
