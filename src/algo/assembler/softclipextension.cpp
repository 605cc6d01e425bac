/*
 * Turns soft-clip sequences into extra allele counts on the features of a region.
 * `extendSoftclips` visits each position and hands its leading and trailing clips to one
 * `Extender`, which merges and aligns them and walks each accepted alignment to add alleles. The
 * features are changed in place, while the extensions record what each sequence generated. Leading
 * clips are stored reversed and aligned to a reversed reference, so both kinds start at the clip
 * point and run away from it.
 */
#include "algo/assembler/softclipextension.h"

#include <algorithm>
#include <stdexcept>

#include "algo/assembler/cigarutils.h"
#include "algo/pairhmm/sw/swalterpath.h"

namespace {

// Clip bases are high-quality and the alignment is anchored at the clip
// point: matches earn little against the cost of mismatches and gaps.
const SWParameters kSoftclipParameters{25, -50, -110, -6};

// `seq` points at a key of the clip map and is valid only as long as that map; the text is copied
// when the extension is made.
struct MergedClip {
    const std::string* seq;
    std::vector<const Read*> reads;
};

// One object serves a whole region, so the reversed reference is built once and the working
// buffers are reused from clip to clip. The reference bases and the features are borrowed.
class Extender {
public:
    Extender(uint32 start, uint32 end, const char* refBases, std::vector<Feature>& features, int32 thresh)
        : start_(start), end_(end), refBases_(refBases), refRev_(refBases, end - start), features_(features),
          thresh_(thresh)
    {
        std::reverse(refRev_.begin(), refRev_.end());
    }

    void extend(uint32 i, const SoftclipMap& map, bool leading, std::vector<SoftclipExtension>& out);

private:
    void walk(uint32 x, bool leading, SoftclipExtension& ext);

    uint32 start_, end_;
    const char* refBases_;
    std::string refRev_;
    std::vector<Feature>& features_;
    int32 thresh_;
    SMITHWATERMAN::SWPairwiseAlignmentWithAlterPath aligner_{SMITHWATERMAN::GAPPED_START};
    std::vector<MergedClip> merged_;
    Cigar cigar_;
    std::string clip_, allele_;
};

void Extender::extend(uint32 i, const SoftclipMap& map, bool leading, std::vector<SoftclipExtension>& out)
{
    merged_.clear();
    for (const auto& entry : map) {
        const std::string& e = entry.first;
        // Only a longer sequence met earlier in the map's order can take a prefix in, and the
        // first that fits gets all its reads.
        auto into = std::find_if(merged_.begin(), merged_.end(), [&](const MergedClip& m) {
            return m.seq->size() > e.size() && m.seq->compare(0, e.size(), e) == 0;
        });
        if (into != merged_.end())
            into->reads.insert(into->reads.end(), entry.second.begin(), entry.second.end());
        else
            merged_.push_back({&e, entry.second});
    }
    const uint32 n = end_ - start_;
    for (MergedClip& m : merged_) {
        // Added before the score is known, so a sequence that fails below keeps its entry and its
        // reads but generates nothing.
        out.emplace_back();
        SoftclipExtension& ext = out.back();
        ext.seq = *m.seq;
        ext.reads = std::move(m.reads);
        // `holds` bisects this list and relies on the same order.
        std::sort(ext.reads.begin(), ext.reads.end(), std::less<const Read*>());
        // A leading clip is compared leftwards from the base before the clip point. With n = 10
        // and i = 4 the reversed reference is entered at index 6, which is offset 3 of the region,
        // and 4 bases remain.
        const char* ref = leading ? refRev_.data() + (n - i) : refBases_ + i;
        const int refLen = static_cast<int>(leading ? i : n - i);
        cigar_.clear();
        SWAlignmentResult result(&cigar_);
        aligner_.align(result, ref, refLen, ext.seq.data(), static_cast<int>(ext.seq.size()), kSoftclipParameters);
        // The threshold counts per clip base: 10 with a clip of 8 bases asks for a score of 80.
        // The product is taken in 64 bits so that it does not overflow 32.
        if (cigar_.empty() || result.score < static_cast<int64>(thresh_) * static_cast<int64>(ext.seq.size()))
            continue;
        walk(start_ + i, leading, ext);
    }
}

// Reads the alignment in rising reference order and builds an allele for each position it covers.
// An allele waits in `c` and `allele_` until the next position begins, as an insertion may still
// add to it. From position 100, 2M1I1D with the clip ACG gives 100:A, 101:CG and an empty allele
// at 102.
void Extender::walk(uint32 x, bool leading, SoftclipExtension& ext)
{
    const int32 count = static_cast<int32>(ext.reads.size());
    int64 q = x;
    if (leading) {
        // A leading alignment ends at the clip point, so its first position lies its reference
        // length before that, and both the sequence and the CIGAR are turned round.
        clip_.assign(ext.seq.rbegin(), ext.seq.rend());
        q -= getReferenceLength(cigar_);
    } else {
        clip_ = ext.seq;
    }
    bool have = false;
    int64 c = 0;
    size_t cursor = 0;
    allele_.clear();
    auto emit = [&]() {
        if (!have)
            return;
        features_[static_cast<size_t>(c - start_)].addAllele(allele_, count);
        ext.generated.push_back({static_cast<int32>(c), allele_});
    };
    const size_t nOps = cigar_.size();
    for (size_t k = 0; k < nOps; ++k) {
        const uint32 w = cigar_[leading ? nOps - 1 - k : k];
        const uint32 len = cigarLenOf(w);
        switch (cigarOpOf(w)) {
        case CIGAR_INS:
            if (!have) {
                have = true;
                // An insertion ahead of the first aligned base is anchored to the reference base
                // before it. At the region's start there is no such base, and the inserted bases
                // stand alone.
                if (q > start_) {
                    c = q - 1;
                    allele_.assign(1, refBases_[q - 1 - start_]);
                } else {
                    c = q;
                    allele_.clear();
                }
            }
            allele_.append(clip_, cursor, len);
            cursor += len;
            break;
        case CIGAR_MATCH:
        case CIGAR_DEL:
            for (uint32 y = 0; y < len; ++y) {
                emit();
                if (cigarOpOf(w) == CIGAR_MATCH)
                    allele_.assign(1, clip_[cursor++]);
                else
                    allele_.clear();
                c = q + y;
                have = true;
            }
            q += len;
            break;
        default:
            throw std::runtime_error("invalid cigar op ");
        }
    }
    // The last allele is still waiting when the operations run out.
    emit();
    if (leading && q != x)
        throw std::runtime_error("pos != s + i");
}

}  // namespace

bool SoftclipExtension::holds(const Read* read) const
{
    return std::binary_search(reads.begin(), reads.end(), read, std::less<const Read*>());
}

// `softclips` and `features` are indexed by offset from `start` and need an entry for each
// position of the region. An empty region just clears the extensions.
void extendSoftclips(uint32 start, uint32 end, const char* refBases, const std::vector<PositionSoftclips>& softclips,
                     std::vector<Feature>& features, std::vector<PositionExtensions>& extensions,
                     int32 extendSoftclipThresh)
{
    extensions.clear();
    if (start >= end)
        return;
    const uint32 n = end - start;
    extensions.resize(n);
    Extender extender(start, end, refBases, features, extendSoftclipThresh);
    for (uint32 i = 0; i < n; ++i) {
        if (!softclips[i].leading.empty())
            extender.extend(i, softclips[i].leading, true, extensions[i].leading);
        if (!softclips[i].trailing.empty())
            extender.extend(i, softclips[i].trailing, false, extensions[i].trailing);
    }
}

void printFeatureDump(FILE* out, const char* contig, uint32 start, bool extendSoftclip,
                      const std::vector<PositionExtensions>& extensions, const std::vector<Feature>& features,
                      const std::vector<Feature>& singleFeatures)
{
    if (extendSoftclip) {
        for (size_t i = 0; i < extensions.size(); ++i) {
            const uint32 x = start + static_cast<uint32>(i);
            for (int side = 0; side < 2; ++side) {
                const std::vector<SoftclipExtension>& list = side ? extensions[i].trailing : extensions[i].leading;
                for (const SoftclipExtension& ext : list) {
                    fprintf(out,
                            side ? "trailing softclip at %s:%u %s generates "
                                 : "leading softclip at %s:%u %s generates ",
                            contig, x, ext.seq.c_str());
                    // A deleted position has an empty allele and prints with nothing after the
                    // colon.
                    for (const GeneratedAllele& g : ext.generated)
                        fprintf(out, "%d:%s ", g.pos, g.allele.c_str());
                    fputc('\n', out);
                }
            }
        }
    }
    for (const Feature& f : features)
        printFeatureLine(out, "Features", contig, f);
    for (const Feature& f : singleFeatures)
        printFeatureLine(out, "Single Features", contig, f);
}
