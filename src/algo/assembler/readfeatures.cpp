/*
 * Counts alleles per reference position from read clips and sorts the positions by how many
 * alleles have enough support. collectFeatures drives the first part: for a usable clip it fetches
 * the qualities, derives the span inside the region, files the leading clip, walks the aligned
 * blocks and files the trailing clip. The resulting vectors are indexed by position minus region
 * start. selectFeatures then reads the finished counts, so it must run after all clips are in.
 */
#include "algo/assembler/readfeatures.h"

#include <algorithm>
#include <cstring>

void Feature::addAllele(const std::string& seq, int32 count)
{
    // The map gives the allele's index in the vector, which keeps the order of first addition;
    // code that reorders or erases alleles must rebuild the map.
    auto found = alleleIndex.find(seq);
    if (found != alleleIndex.end()) {
        alleles[found->second].count += count;
    } else {
        alleleIndex.emplace(seq, static_cast<int32>(alleles.size()));
        alleles.push_back({seq, count});
    }
    ++depth;
}

bool SoftclipSeqLess::operator()(const std::string& a, const std::string& b) const
{
    if (a.size() != b.size())
        return a.size() > b.size();
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

bool usableFeatureClip(const ReadClip& clip, uint32 start, uint32 end, int32 minClipLength, int32 minReadMapQual)
{
    const Read& read = *clip.read;
    return clip.length() >= minClipLength && read.mapq >= minReadMapQual && !(read.xflags & XFLAG_BAD_MATE) &&
           clip.refStart < end && clip.refEnd > start;
}

// For region [100, 200), a clip spanning 105 to 160 and a read aligned over 110 to 150, a = 105, p
// = 110, e = 150 and b = 160, so both ends count as clipped. A read aligned from before the region
// gets p < a and has no leading clip; one aligned past the end gets e > b and has no trailing
// clip.
FeatureClipSpan::FeatureClipSpan(const ReadClip& clip, uint32 start, uint32 end)
    : a(std::max(start, clip.refStart)), b(std::min(end, clip.refEnd)), p(std::min(end, clip.read->pos)),
      e(std::max(start, clip.read->end))
{}

const uint8* FeatureClipQuals::of(const ReadClip& clip)
{
    const Read& read = *clip.read;
    if (!clip.mate)
        return read.quals();
    const size_t n = static_cast<size_t>(read.length);
    if (buffer_.size() < n)
        buffer_.resize(n);
    // The whole read is copied first and the clip's part then overwritten, so offsets outside the
    // clip stay readable. The next clip with a linked mate reuses the buffer, so the returned
    // pointer must be finished with by then.
    std::memcpy(buffer_.data(), read.quals(), n);
    clip.getQuals(buffer_.data() + clip.readStart);
    return buffer_.data();
}

bool leadingSoftclipKey(const ReadClip& clip, const uint8* quals, const FeatureClipSpan& span, int32 minBaseQual,
                        std::string& key)
{
    // Reference position x stands for read offset x + o in the clipped end.
    const int64 o = static_cast<int64>(clip.readStart) - clip.refStart;
    const char* bases = clip.read->bases();
    key.clear();
    // Continuing the numbers above with readStart 0, o is -105 and l runs from 4 down to 0. The
    // run stops at the first base not above minBaseQual, so a weak base beside the clip point
    // leaves the key empty. Signed 64-bit arithmetic is needed because o is often negative.
    for (int64 l = static_cast<int64>(span.p) + o - 1; l >= static_cast<int64>(span.a) + o && quals[l] > minBaseQual;
         --l)
        key += bases[l];
    return !key.empty();
}

bool trailingSoftclipKey(const ReadClip& clip, const uint8* quals, const FeatureClipSpan& span, int32 minBaseQual,
                         std::string& key)
{
    const int64 o = static_cast<int64>(clip.readEnd) - clip.refEnd;
    const char* bases = clip.read->bases();
    key.clear();
    // If readEnd is 55 in the same example, o is again -105 and l runs from 45 to 54. It is
    // computed from the clip's end because indels inside the read shift the offsets between the
    // two ends.
    for (int64 l = static_cast<int64>(span.e) + o; l < static_cast<int64>(span.b) + o && quals[l] > minBaseQual; ++l)
        key += bases[l];
    return !key.empty();
}

void collectFeatures(uint32 start, uint32 end, const std::vector<ReadClip>& clips, const char* refBases,
                     std::vector<Feature>& features, std::vector<PositionSoftclips>& softclips, int32 minBaseQual,
                     bool extendSoftclip, int32 minClipLength, int32 minReadMapQual)
{
    if (start >= end)
        return;
    const uint32 n = end - start;
    features.resize(n);
    for (uint32 i = 0; i < n; ++i) {
        features[i].pos = start + i;
        features[i].refBase = refBases[i];
    }
    softclips.resize(n);
    FeatureClipQuals qualities;
    std::string allele, key;
    for (const ReadClip& clip : clips) {
        if (!usableFeatureClip(clip, start, end, minClipLength, minReadMapQual))
            continue;
        const uint8* quals = qualities.of(clip);
        const FeatureClipSpan span(clip, start, end);
        // hasLeadingClip guarantees start < p < end and hasTrailingClip guarantees start <= e <
        // end, so these checks also keep the index inside `softclips`.
        if (extendSoftclip && span.hasLeadingClip(end) && leadingSoftclipKey(clip, quals, span, minBaseQual, key))
            softclips[span.p - start].leading[key].push_back(clip.read);
        walkClipAlleles(*clip.read, quals, span.a, span.b, end, minBaseQual, allele,
                        [&](uint32 pos, const std::string& s) { features[pos - start].addObservation(s); });
        if (extendSoftclip && span.hasTrailingClip() && trailingSoftclipKey(clip, quals, span, minBaseQual, key))
            softclips[span.e - start].trailing[key].push_back(clip.read);
    }
}

void selectFeatures(const std::vector<Feature>& raw, std::vector<Feature>& features,
                    std::vector<Feature>& singleFeatures, const FeatureGraphParam& param)
{
    for (const Feature& r : raw) {
        if (r.depth < param.minDepth)
            continue;
        Feature f;
        f.pos = r.pos;
        f.refBase = r.refBase;
        f.depth = r.depth;
        for (const FeatureAllele& a : r.alleles) {
            // A deletion is the empty sequence, so it falls under the indel limits together with
            // the longer alleles. At depth 30, a support of 2 and a ratio of 0.1 ask for 3
            // observations, the stricter of the two.
            const bool snp = a.seq.size() == 1;
            const int32 support = snp ? param.minSnpSupport : param.minIndelSupport;
            const double ratio = snp ? param.minSnpRatio : param.minIndelRatio;
            if (a.count >= support && a.count >= r.depth * ratio)
                f.addAllele(a.seq, a.count);
        }
        // A position whose sole surviving allele is the reference base goes to neither list, nor
        // does one where no allele survived.
        if (f.alleles.size() >= 2)
            features.push_back(std::move(f));
        else if (f.alleles.size() == 1 && !(f.alleles[0].seq.size() == 1 && f.alleles[0].seq[0] == f.refBase))
            singleFeatures.push_back(std::move(f));
    }
}

void printFeatureLine(FILE* out, const char* head, const char* contig, const Feature& f, const int32* counts)
{
    fprintf(out, "%s at %s:%u(%c,%d) ", head, contig, f.pos, f.refBase, f.depth);
    for (size_t i = 0; i < f.alleles.size(); ++i) {
        // `counts`, when given, must hold one value per allele in the order of f.alleles.
        const int32 count = counts ? counts[i] : f.alleles[i].count;
        if (f.alleles[i].seq.empty())
            fprintf(out, "-(%d) ", count);
        else
            fprintf(out, "%s(%d) ", f.alleles[i].seq.c_str(), count);
    }
    fputc('\n', out);
}
