/*
 * Describes a read clip to the pair-HMM by pointing into the read's own bases and qualities,
 * offset to the clip's start. A clip with a mate also carries a callback through which its
 * qualities are fetched.
 */
#include "algo/vcalgo/clipscoring.h"

#include "algo/vcalgo/site/variantsite.h"

namespace {

const char* clipQuals(const void* source, char* buffer)
{
    return reinterpret_cast<const char*>(
        static_cast<const ReadClip*>(source)->getQuals(reinterpret_cast<uint8*>(buffer)));
}

}  // namespace

PairHMMRead pairHMMReadOf(const ReadClip& c)
{
    const Read* read = c.read;
    PairHMMRead hr;
    hr.name = read->name;
    hr.bases = read->bases() + c.readStart;
    hr.quals = reinterpret_cast<const char*>(read->quals()) + c.readStart;
    const char* bi = read->getBITag();
    const char* bd = read->getBDTag();
    if (bi && bd) {
        hr.insQuals = bi + c.readStart;
        hr.delQuals = bd + c.readStart;
        hr.insLength = hr.delLength = c.length();
    }
    hr.length = c.length();
    hr.refStart = c.refStart;
    hr.refEnd = c.refEnd;
    hr.mapQual = read->mapq;
    hr.sampleIndex = readSampleIndex(*read);
    // The callback casts source back to ReadClip, so the clip must stay at this address until the
    // last quality fetch.
    if (c.mate) {
        hr.getQuals = clipQuals;
        hr.source = &c;
    }
    return hr;
}
