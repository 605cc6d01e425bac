// RAzizazuvizu's genotyping of one locus: the contamination and overlapping
// mate filters, the tumor allele fractions, the tumor and normal genotype
// likelihood sums and their LODs, the choice of the call, its record with the
// strand-artifact test, the per-sample annotation values (AD, QSS, OxoG), the
// repeat and position-in-read values, the per-call filters, dbSNP IDs and
// phasing.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "algo/annotator/annotator/annotator.h"
#include "algo/onco/medianmad.h"
#include "algo/onco/razizazuvizu/razizazuvizu.h"
#include "algo/onco/tnsnvreads.h"
#include "algo/vcalgo/phaser.h"
#include "algo/vcalgo/site/variantsite.h"
#include "base/numeric.h"
#include "base/timer.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"

namespace {

// Log10 of 2. Subtracting it from a log10 sum of two likelihoods turns that sum into their mean,
// the even REF/ALT mix that scoreLocusAlleles assumes for the normal.
constexpr double kLog10Two = 0.3010299956639812;

// The confident allele of a clip's row: the best when it beats the second
// by more than 0.2 (log10); -1 otherwise.
int confidentOf(const double* row, size_t nAllele)
{
    if (nAllele == 2) {
        // pickBestTwo's outcome for two values, without its loop: the ALT
        // is the best when it leads by more than the tolerance (NaN never
        // does, nor then beats the REF by 0.2).
        const double lead = row[1] - row[0];
        // A small lead still leaves the read undecided: row {-5.0, -4.9} has a lead of 0.1 and
        // gives -1, while {-5.0, -4.0} gives 1. With a NaN in the row both comparisons fail and
        // the result is -1.
        if (lead > 1e-6)
            return lead > 0.2 ? 1 : -1;
        return row[0] - row[1] > 0.2 ? 0 : -1;
    }
    int best, second;
    pickBestTwo(row, static_cast<int>(nAllele), 1e-6, best, second);
    // The margin test is negated so that a NaN difference also yields -1 instead of passing as
    // confident.
    if (best < 0 || second < 0 || !(row[best] - row[second] > 0.2))
        return -1;
    return best;
}

// A column of a VCF line's text up to its TAB.
std::string_view columnText(const char* p)
{
    // The scan stops at a TAB or at the terminating NUL, so the last column works too. The view
    // borrows the line's text and must not outlive it.
    const char* e = p;
    while (*e && *e != '\t')
        ++e;
    return std::string_view(p, static_cast<size_t>(e - p));
}

bool sameText(std::string_view text, const Allele& a)
{
    // Lengths are compared first, so memcmp stays within both texts. The match is byte for byte
    // and therefore case-sensitive.
    return text.size() == static_cast<size_t>(a.length) && std::memcmp(text.data(), a.bases, text.size()) == 0;
}

bool strandReverse(const Read& read)
{
    return (read.flag & BAM_FREVERSE) != 0;
}

}  // namespace

// Handles the normal clips, then the tumor clips, each with its own contamination fraction. status
// runs parallel to clips and is updated in place.
void RAzizazuvizu::Engine::call_region_contamination(const std::vector<ReadClip>& clips, int debugLevel,
                                                     std::vector<int>& status)
{
    constexpr int kMask = CLIP_PASS_BASE_FILTER | CLIP_PASS_ERROR_FILTER | CLIP_ALLELE_OVERLAP;
    const OncoLocusReads reads{&clips, &locusAlleles.likelihoods, locusAlleles.alleleCount(), &tumorClips};
    FILE* trace = (debugLevel & 0x100) ? stderr : nullptr;
    for (const bool tumor : {false, true}) {
        const double fraction = tumor ? tumor_contamination_frac : normal_contamination_frac;
        if (fraction > 0) {
            contaminationDownsample(reads, status, kMask, tumor, fraction, locusAlleles.sortedAlleles,
                                    contamination_downsample_mode, trace);
            continue;
        }
        // With no contamination to remove, a clip of this sample moves on only if all three mask
        // bits are set; one missing bit leaves its status as it was.
        for (size_t r = 0; r < clips.size(); ++r)
            if ((tumorClips[r] != 0) == tumor && (status[r] & kMask) == kMask)
                status[r] |= CLIP_ALLELE_PASS_DOWNSAMPLE;
    }
}

// Both vectors run parallel to clips: scoreLocusAlleles later reads mates[r] as an index into
// clips, so neither may be reordered or resized on its own.
void RAzizazuvizu::Engine::call_region_removeOverlap(Locus L, const std::vector<ReadClip>& clips, int debugLevel,
                                                     std::vector<int>& mates, std::vector<int>& status)
{
    (void)debugLevel;
    const OncoLocusReads reads{&clips, &locusAlleles.likelihoods, locusAlleles.alleleCount(), &tumorClips};
    removeOverlappingMates(L, reads, mates, status);
}

// Decides which normal LOD threshold genotypeLocus applies: true only when a dbSNP line starts
// exactly at L and no cosmic line does. Alleles are not compared. Without dbSNP the answer is
// false. The call overwrites the shared scratch vector dbLines_.
bool RAzizazuvizu::Engine::is_germline_at_risk(Locus L)
{
    if (!dbsnp)
        return false;
    std::vector<VCFLine*>& lines = dbLines_;
    lines.clear();
    dbsnp->fetch(L, L + 1, lines);
    bool atL = false;
    // Lines are tested by their start, so a record that is fetched for this base but begins
    // elsewhere does not count.
    for (const VCFLine* line : lines)
        atL = atL || line->pos == L;
    if (!atL)
        return false;
    for (VCFCache* c : cosmic) {
        lines.clear();
        c->fetch(L, L + 1, lines);
        for (const VCFLine* line : lines)
            if (line->pos == L)
                return false;
    }
    return true;
}

// Copies the ID and sets the DB flag from the first dbSNP line at L whose REF equals ref and which
// lists alt among its ALTs; without such a line the record stays unchanged. The caller passes the
// locus-wide longest REF and the ALT from altList, a pair that shares one reference span.
void RAzizazuvizu::Engine::set_dbsnp_id(Locus L, VCFRecord& record, const Allele& ref, const Allele& alt)
{
    if (!dbsnp)
        return;
    std::vector<VCFLine*>& lines = dbLines_;
    lines.clear();
    dbsnp->fetch(L, L + 1, lines);
    for (const VCFLine* line : lines) {
        if (line->pos < L)
            continue;
        // Stopping here relies on the fetched lines being in position order.
        if (line->pos > L)
            break;
        if (!sameText(columnText(line->getRef()), ref))
            continue;
        const std::string_view alts = columnText(line->getAlt());
        // Walks the comma-separated ALTs. For "A,AT" the first pass tests the text from 0 to 1,
        // then at becomes 2, no further comma is found and "AT" is tested; at then becomes 5, past
        // the size of 4, and the loop ends.
        for (size_t at = 0; at <= alts.size();) {
            size_t comma = alts.find(',', at);
            if (comma == std::string_view::npos)
                comma = alts.size();
            if (sameText(alts.substr(at, comma - at), alt)) {
                record.id.assign(columnText(line->getID()));
                record.setInfoFlag("DB");
                return;
            }
            at = comma + 1;
        }
    }
}

// Order matters: tallyCall fills the tallies and offsets that the writers below consume, and
// runSiteAnnotators comes last because it overwrites likelihood rows that tallyCall reads. allele
// is the likelihood column, so 1 is the first ALT, and rec must already hold its position and
// alleles.
void RAzizazuvizu::Engine::call_region_annotate(Locus L, const std::vector<ReadClip>& clips,
                                                const std::vector<int>& status, int allele, VCFRecord& rec,
                                                OncoCallInfo& info)
{
    tallyCall(L, clips, status, allele, rec);
    writeSampleValues(tumorTally_, owner->tumorSample.c_str(), rec);
    const OncoLocusAlleles& la = locusAlleles;
    // The last argument is the offset in refBases of the base after L: with refStart 1000 and L
    // 1050 it is 51. altList has no REF entry, hence allele - 1.
    const OncoRepeat str = shortTandemRepeat(la.longestRef, la.altList[static_cast<size_t>(allele - 1)],
                                             refBases.data(), static_cast<int64_t>(refEnd - refStart),
                                             static_cast<int64_t>(L) + 1 - static_cast<int64_t>(refStart));
    // These are kept even when the repeat is not written to INFO, since applyNormalFilters tests
    // them for a contraction.
    info.repeatUnitLength = str.unitLength;
    info.refRepeats = str.refCount;
    info.altRepeats = str.altCount;
    if (rankSumPerSample)
        writeSampleRankSums(tumorTally_, owner->tumorSample.c_str(), rec);
    if (normalSampleIndex >= 0) {
        writeSampleValues(normalTally_, owner->normalSample.c_str(), rec);
        info.normalAltQualSum = normalTally_.altQual;
        info.normalAltCount = normalTally_.adAlt;
        if (rankSumPerSample)
            writeSampleRankSums(normalTally_, owner->normalSample.c_str(), rec);
    }
    if (filter_clustered_read_position)
        writePositionInRead(rec, info);
    // INFO keys in byte order, after the position-in-read ones: each lands
    // past those before it.
    if (str.written) {
        rec.addInfoIntPair("RPA", str.refCount, str.altCount);
        rec.addInfoText("RU", str.unit);
        rec.setInfoFlag("STR");
    }
    runSiteAnnotators(L, clips, status, allele, rec);
}

// Inlined into the walk, which calls it for most of the call's reads.
[[gnu::always_inline]] inline void RAzizazuvizu::Engine::tallySampleRead(Locus L, const ReadClip& clip, int a,
                                                                         int allele, OncoSampleTally& t)
{
    // Drops reads with no confident allele (-1) and reads that favour another ALT. From here on a
    // is either 0 or the called allele, which the two-way choices below and in tallyRankSums
    // depend on.
    if (a != 0 && a != allele)
        return;
    const Read& read = *clip.read;
    if (read.flag & BAM_FPAIRED) {
        // True for a forward first read and for a reverse second read, so both mates of an
        // ordinary inward-facing pair fall into the same class. Unpaired reads have no such
        // orientation and are left out.
        const bool f1r2 = ((read.flag & BAM_FREVERSE) != 0) != ((read.flag & BAM_FREAD1) != 0);
        int& slot = a == 0 ? (f1r2 ? t.refF1R2 : t.refF2R1) : (f1r2 ? t.altF1R2 : t.altF2R1);
        ++slot;
    }
    int qbeg = 0;
    const uint8_t* quals = read.quals();
    if (L < read.end && quals && read.getAlignmentStart(L, read.end, qbeg)) {
        // Reads are admitted up to the end of the longest REF, so one may start after L; it then
        // contributes its first base's quality.
        const int offset = read.pos >= L ? 0 : qbeg;
        if (offset < read.length)
            (a == 0 ? t.refQual : t.altQual) += quals[offset];
    }
    if (rankSumPerSample)
        tallyRankSums(L, clip, a, t);
}

// Collects in one walk what the sample writers and writePositionInRead need, from the clips
// flagged CLIP_ALLELE_ANNOTATE. The tallies and offset lists are members reused from call to call,
// so they are cleared first.
void RAzizazuvizu::Engine::tallyCall(Locus L, const std::vector<ReadClip>& clips, const std::vector<int>& status,
                                     int allele, const VCFRecord& rec)
{
    const size_t R = clips.size(), A = locusAlleles.alleleCount();
    const double* M = locusAlleles.likelihoods.data();
    tumorTally_.clear();
    normalTally_.clear();
    left_.clear();
    right_.clear();
    // A counted read's CIGAR and its base quality at L are the walk's cold
    // loads: asked for all at once ahead of it, they arrive together instead
    // of one miss after another. The region's other clips are passed over
    // once, here.
    annotated_.clear();
    for (size_t r = 0; r < R; ++r) {
        if (!(status[r] & CLIP_ALLELE_ANNOTATE))
            continue;
        annotated_.push_back(static_cast<uint32_t>(r));
        const Read& read = *clips[r].read;
        __builtin_prefetch(read.cigar);
        // The offset ignores insertions and deletions and is clamped to 0..read.length, which is
        // good enough for a cache hint. The L > read.pos test keeps the subtraction from wrapping
        // when the read starts after L.
        if (const uint8_t* q = read.quals())
            __builtin_prefetch(q + std::min<Locus>(L > read.pos ? L - read.pos : 0, static_cast<Locus>(read.length)));
    }
    const bool hasNormal = normalSampleIndex >= 0;
    for (const uint32_t r : annotated_) {
        const Read& read = *clips[r].read;
        const double* row = M + r * A;
        // NaN in the REF column marks a row as not to be used; runSiteAnnotators writes the same
        // mark.
        if (std::isnan(row[0]))
            continue;
        const bool mapqInRange = read.mapq >= 1 && read.mapq <= 254;
        const int sampleIndex = read.readGroup ? read.readGroup->sampleIndex : -1;
        const bool tumor = read.readGroup && sampleIndex == tumorSampleIndex;
        const bool normal = read.readGroup && hasNormal && sampleIndex == normalSampleIndex;
        // Position in read goes by tumorClips, not by the read group's sample, so a read can
        // supply offsets without entering either tally.
        const bool pir = filter_clustered_read_position && tumorClips[r] && mapqInRange;
        if (!tumor && !normal && !pir)
            continue;
        const int a = confidentOf(row, A);
        // AD compares the REF with the called ALT alone, at any mapping
        // quality; the tumor's other values only within 1..254.
        const double margin = row[0] - row[allele];
        if (tumor) {
            tumorTally_.adRef += margin > 0.2;
            tumorTally_.adAlt += -margin > 0.2;
            if (mapqInRange)
                tallySampleRead(L, clips[r], a, allele, tumorTally_);
        }
        if (normal) {
            normalTally_.adRef += margin > 0.2;
            normalTally_.adAlt += -margin > 0.2;
            tallySampleRead(L, clips[r], a, allele, normalTally_);
        }
        int qbeg = 0;
        // Any confident ALT qualifies here, not just the called one. A read of length 100 with
        // qbeg 30 gives 30 on the left and 69 on the right. Negative offsets are dropped before
        // the cast, which would turn them into huge unsigned values.
        if (pir && a > 0 && read.getAlignmentStart(rec.pos, rec.end, qbeg)) {
            if (qbeg >= 0)
                left_.push_back(static_cast<uint64_t>(qbeg));
            if (read.length - 1 - qbeg >= 0)
                right_.push_back(static_cast<uint64_t>(read.length - 1 - qbeg));
        }
    }
}

// Adds one read's values to the REF or ALT group for the rank sums. The clipping value is pushed
// before L is located, so that list can be longer than the other three. A read of 100 bases with a
// clip window of 90 contributes 10.
void RAzizazuvizu::Engine::tallyRankSums(Locus L, const ReadClip& clip, int a, OncoSampleTally& t)
{
    const Read& read = *clip.read;
    OncoRankGroup& group = a == 0 ? t.rankRef : t.rankAlt;
    group.clipping.push_back(read.length - (clip.readEnd - clip.readStart));
    // The aligned block holding L, within the short-insert window.
    Locus start = read.pos, end = read.end;
    tnsnv::clipSpanToInsert(read, start, end);
    CigarBlockIter it;
    CigarBlockIter::init(read, it, start, end, CIGAR_CLASS_MATCH | CIGAR_CLASS_DEL);
    int o = -1;
    bool covered = false;
    while (CigarBlockIter::next(read, it)) {
        // Blocks come in reference order, so once one starts past L no later block can hold it and
        // covered stays false.
        if (it.blockRefStart > L)
            break;
        if (L < it.refCursor) {
            covered = true;
            // A deletion has no base at L, so the base just before it stands in; if there is none,
            // o is -1 and the read is dropped below. In a match block starting at reference 1000
            // and read offset 20, an L of 1007 gives 27.
            o = it.opClass == CIGAR_CLASS_DEL ? it.blockReadStart - 1
                                              : static_cast<int>(L - it.blockRefStart) + it.blockReadStart;
            break;
        }
    }
    if (!covered || o < 0 || o >= read.length || !read.quals())
        return;
    const uint8_t* q = read.quals();
    // Distance to the nearer read end: in a read of 100 bases, offset 80 gives 19 and offset 30
    // gives 30.
    const int pos = o >= read.length / 2 ? read.length - 1 - o : o;
    group.baseQual.push_back(q[o]);
    group.mapQual.push_back(read.mapq);
    group.readPos.push_back(pos);
    if (a != 0) {
        t.endDistSum += pos;
        ++t.endDistCount;
        // Sums up to 11 qualities, the base itself and five on each side, cut off at the read's
        // ends: offset 2 in a long read covers 0 to 7, eight bases. nbqCount therefore counts
        // bases, not reads.
        for (int b = std::max(0, o - 5); b <= std::min(read.length - 1, o + 5); ++b) {
            t.nbqSum += q[b];
            ++t.nbqCount;
        }
    }
}

void RAzizazuvizu::Engine::writeSampleValues(const OncoSampleTally& t, const char* name, VCFRecord& rec) const
{
    // In the keys' byte order: each lands past the ones before it, so fewer
    // of the sample's keys move aside.
    VCFRecord::SampleValues values = rec.sampleValues(name);
    values.addIntPair("AD", t.adRef, t.adAlt);
    values.addInt("ALT_F1R2", t.altF1R2);
    values.addInt("ALT_F2R1", t.altF2R1);
    const int alts = t.altF1R2 + t.altF2R1;
    // The ratio needs a single-base substitution and at least one oriented ALT read, which also
    // rules out a division by zero. With REF C, ALT_F1R2 3 and ALT_F2R1 1 the value is 1/4, or
    // 0.250; with REF G it would be 0.750.
    if (alts > 0 && rec.ref.length == 1 && !rec.alts.empty() && rec.alts[0].length == 1) {
        const char b = rec.ref.bases[0];
        values.addFixed("FOXOG", static_cast<double>(b == 'A' || b == 'C' ? t.altF2R1 : t.altF1R2) / alts, 3);
    } else {
        values.addText("FOXOG", ".");
    }
    values.addIntPair("QSS", t.refQual, t.altQual);
    values.addInt("REF_F1R2", t.refF1R2);
    values.addInt("REF_F2R1", t.refF2R1);
}

// Compares the ALT group with the REF group for each measure and leaves out a key whose statistic
// is NaN. The two averages come from ALT reads alone and are omitted when nothing was counted.
void RAzizazuvizu::Engine::writeSampleRankSums(const OncoSampleTally& t, const char* name, VCFRecord& rec) const
{
    const std::pair<const char*, double> sums[] = {
        {"BaseQRankSumPS", mannWhitneyRanks(t.rankAlt.baseQual, t.rankRef.baseQual)},
        {"ClippingRankSumPS", mannWhitneyRanks(t.rankAlt.clipping, t.rankRef.clipping)},
        {"MQRankSumPS", mannWhitneyRanks(t.rankAlt.mapQual, t.rankRef.mapQual)},
        {"ReadPosRankSumPS", mannWhitneyRanks(t.rankAlt.readPos, t.rankRef.readPos)},
    };
    for (const auto& s : sums)
        if (!std::isnan(s.second))
            rec.addFormatFixed(name, s.first, s.second, 3);
    if (t.endDistCount)
        rec.addFormatFixed(name, "ReadPosEndDistPS", static_cast<double>(t.endDistSum) / t.endDistCount, 3);
    if (t.nbqCount)
        rec.addFormatFixed(name, "NBQPS", static_cast<double>(t.nbqSum) / t.nbqCount, 3);
}

void RAzizazuvizu::Engine::runSiteAnnotators(Locus L, const std::vector<ReadClip>& clips,
                                             const std::vector<int>& status, int allele, VCFRecord& rec)
{
    OncoLocusAlleles& la = locusAlleles;
    const size_t R = clips.size(), A = la.alleleCount();
    // Marks the rows of clips outside the annotation set in place, so the annotators see NaN in
    // the REF column. The original values are lost, so whatever needs them has to run before this.
    // The marking happens even when there are no annotators.
    for (size_t r = 0; r < R; ++r)
        if (!(status[r] & CLIP_ALLELE_ANNOTATE))
            la.likelihoods[r * A] = std::numeric_limits<double>::quiet_NaN();
    if (annotators->empty())
        return;
    siteAlts_ = la.altList;
    // The other ALTs are emptied, not erased, so that index k still matches likelihood column k +
    // 1. The change is made on a copy because altList is read again afterwards for dbSNP and
    // phasing.
    for (size_t k = 0; k < siteAlts_.size(); ++k)
        if (static_cast<int>(k) + 1 != allele)
            siteAlts_[k].length = 0;
    // The view and the site are locals that lend out pointers, so they are good only for the
    // duration of the annotate calls.
    const ReadClipView view = ReadClipView::of(clips);
    VariantSite site;
    site.pos = static_cast<int>(L);
    site.ref = &rec.ref;
    site.alts = &siteAlts_;
    site.typeMask = variantTypeMask(rec.ref, siteAlts_);
    site.pileup = &regionReads_;
    site.readClips = &view;
    site.alleleLikelihoods = la.likelihoods.data();
    site.header = header;
    site.context = context;
    for (const Annotator* a : *annotators)
        a->annotate(rec, site);
}

// Stores the values as left median, right median, left MAD, right MAD; applyNormalFilters pairs
// them as 0 with 2 and 1 with 3. A side without offsets gets no INFO key.
void RAzizazuvizu::Engine::writePositionInRead(VCFRecord& rec, OncoCallInfo& info)
{
    const std::pair<double, double> l = medianAndMad(left_, deviations_), rr = medianAndMad(right_, deviations_);
    info.pir[0] = l.first;
    info.pir[1] = rr.first;
    info.pir[2] = l.second;
    info.pir[3] = rr.second;
    // In the keys' byte order, so that none moves another aside.
    if (!left_.empty())
        rec.addInfoFixed("MAD_LEFT_OFFSET", l.second, 2);
    if (!right_.empty())
        rec.addInfoFixed("MAD_RIGHT_OFFSET", rr.second, 2);
    if (!left_.empty())
        rec.addInfoFixed("MEDIAN_LEFT_OFFSET", l.first, 2);
    if (!right_.empty())
        rec.addInfoFixed("MEDIAN_RIGHT_OFFSET", rr.first, 2);
}

// Computes each ALT's tumor fraction first, since the tumor likelihood mixes REF and ALT in that
// proportion, then the sums and the LODs. The results stay in member vectors that genotypeLocus
// reads: alleleCounts_ is indexed by allele with REF at 0, while fractions_, tlod_ and nlod_ are
// indexed by ALT.
void RAzizazuvizu::Engine::scoreLocusAlleles(const std::vector<ReadClip>& clips, const std::vector<int>& mates,
                                             const std::vector<int>& status)
{
    const OncoLocusAlleles& la = locusAlleles;
    const size_t R = clips.size(), A = la.alleleCount(), nAlt = A - 1;
    const double* M = la.likelihoods.data();
    // Tumor allele fractions from the confident reads that count here.
    std::vector<int>& count = alleleCounts_;
    count.assign(A, 0);
    for (size_t r = 0; r < R; ++r) {
        if (!(status[r] & CLIP_ALLELE_PASS_OVERLAP) || !tumorClips[r] || clips[r].read->mapq == 0)
            continue;
        const int a = confidentOf(M + r * A, A);
        if (a >= 0)
            ++count[static_cast<size_t>(a)];
    }
    std::vector<double>& f = fractions_;
    f.assign(nAlt, 0.0);
    for (size_t k = 0; k < nAlt; ++k) {
        // Each ALT is weighed against the REF alone. Counts of 30, 10 and 5 give 10/40 = 0.25 and
        // 5/35 = 0.143, so the fractions need not share a common total.
        const int sum = count[0] + count[k + 1];
        f[k] = sum ? static_cast<double>(count[k + 1]) / sum : 0.0;
    }
    // Genotype likelihood sums and the LODs.
    std::vector<double>& tumorGL = tumorGL_;
    std::vector<double>& normalGL = normalGL_;
    tumorGL.assign(A, 0.0);
    normalGL.assign(A, 0.0);
    for (size_t r = 0; r < R; ++r) {
        if (!(status[r] & CLIP_ALLELE_PASS_OVERLAP))
            continue;
        const double* row = M + r * A;
        if (tumorClips[r]) {
            tumorGL[0] += row[0];
            // Likelihood of the read under a mix of ALT at f and REF at 1 - f. With f 0.25 and row
            // {-5, -1} the terms are about -1.60 and -5.12, so the sum is about -1.60 and the read
            // adds some 3.4 to the LOD. Mapping quality 0 is not excluded here, unlike in the
            // counts above.
            for (size_t k = 0; k < nAlt; ++k)
                tumorGL[k + 1] += approxSumLog10(std::log10(f[k]) + row[k + 1], std::log10(1 - f[k]) + row[0]);
            continue;
        }
        int mapq = clips[r].read->mapq;
        const int m = mates[r];
        // When the mate sits later in the list and passes the base filter, its mapping quality
        // decides instead of the read's own. The comparison with r also rejects a negative mate
        // index before it is used.
        if (m > static_cast<int>(r) && (status[static_cast<size_t>(m)] & CLIP_PASS_BASE_FILTER))
            mapq = clips[static_cast<size_t>(m)].read->mapq;
        if (mapq == 0)
            continue;
        normalGL[0] += row[0];
        // The normal is tested against an even REF/ALT mix, not the tumor's fraction. A read with
        // row {-1, -5} loses about 0.30 under the mix, so it adds about 0.30 to the NLOD.
        for (size_t k = 0; k < nAlt; ++k)
            normalGL[k + 1] += approxSumLog10(row[k + 1], row[0]) - kLog10Two;
    }
    std::vector<double>& tlod = tlod_;
    std::vector<double>& nlod = nlod_;
    tlod.resize(nAlt);
    nlod.resize(nAlt);
    for (size_t k = 0; k < nAlt; ++k) {
        // The two LODs have opposite signs: a high TLOD speaks for the ALT in the tumor, a high
        // NLOD for plain REF in the normal. With no usable reads both are 0.
        tlod[k] = tumorGL[k + 1] - tumorGL[0];
        nlod[k] = normalGL[0] - normalGL[k + 1];
    }
}

// Takes a locus from likelihoods to at most one pending record. It expects locusAlleles to be
// filled and the status bits of the earlier filters to be set. Scoring comes first, then the
// choice of ALT, then the record, with annotation before the filters that read its values.
void RAzizazuvizu::Engine::genotypeLocus(Locus L, const std::vector<ReadClip>& clips, const std::vector<int>& mates,
                                         std::vector<int>& status, Phaser* phaser, int debugLevel)
{
    const OncoLocusAlleles& la = locusAlleles;
    const size_t R = clips.size(), A = la.alleleCount(), nAlt = A - 1;
    const double* M = la.likelihoods.data();
    const bool hasNormal = normalSampleIndex >= 0;
    scoreLocusAlleles(clips, mates, status);
    const std::vector<int>& count = alleleCounts_;
    const std::vector<double>& f = fractions_;
    const std::vector<double>& tlod = tlod_;
    const std::vector<double>& nlod = nlod_;
    // The candidates and the call.
    int numPass = 0, S = -1;
    for (size_t k = 0; k < nAlt; ++k) {
        // The comparisons are negated so that a NaN LOD rejects the ALT. The normal's LOD matters
        // only when there is a normal sample.
        if (!(tlod[k] >= static_cast<double>(min_init_tumor_lod)) || (hasNormal && !(nlod[k] >= min_init_normal_lod)))
            continue;
        ++numPass;
        // The strict comparison keeps the first ALT when two have the same TLOD.
        if (S < 0 || tlod[k] > tlod[static_cast<size_t>(S)])
            S = static_cast<int>(k);
    }
    if (debugLevel & 0x100) {
        fprintf(stderr, "CALL %u", L + 1);
        for (size_t k = 0; k < nAlt; ++k)
            fprintf(stderr, " ALT%zu f=%.3f TLOD=%.2f NLOD=%.2f", k + 1, f[k], tlod[k], nlod[k]);
        fprintf(stderr, " pass %d counts", numPass);
        for (int c : count)
            fprintf(stderr, " %d", c);
        fputc('\n', stderr);
        for (size_t r = 0; r < R; ++r)
            if (status[r] & CLIP_ALLELE_OVERLAP)
                fprintf(stderr, "  %s %d mq %d mate %d best %d\n", clips[r].read->name, status[r], clips[r].read->mapq,
                        mates[r], confidentOf(M + r * A, A));
    }
    if (numPass == 0)
        return;
    const size_t s = static_cast<size_t>(S);
    // Without a normal the threshold cannot fail anything, and the dbSNP and cosmic lookup is
    // skipped.
    const double normalThreshold = !hasNormal               ? -DBL_MAX
                                   : is_germline_at_risk(L) ? static_cast<double>(min_dbsnp_normal_lod)
                                                            : min_normal_lod;
    VCFRecord& rec = addPendingRecord();
    // One info is appended for each pending record, so the two lists stay in step by index.
    pendingInfos.emplace_back();
    OncoCallInfo& info = pendingInfos.back();
    const VarMapEntry& event = *la.altEvents[s];
    const Allele& called = la.altList[s];
    rec.chrom = context->shard.contig;
    rec.pos = L;
    // The position and end must be set before annotation, as tallyCall measures read offsets from
    // them. The end follows this event's own REF, which may be shorter than the locus-wide
    // maxRefLen.
    rec.end = L + static_cast<uint32_t>(event.ref.length);
    setCalledAlleles(rec, event, called, refBases.data() + (L - refStart), la.maxRefLen);
    if (hasNormal && nlod[s] < normalThreshold)
        info.filters.insert(FILTER_GERMLINE_RISK);
    if (numPass != 1)
        info.filters.insert(FILTER_TRIALLELIC_SITE);
    rec.addInfoInt("HCNT", static_cast<int>(la.alleleHaps[s + 1].size()));
    info.nlod = nlod[s];
    info.tlod = tlod[s];
    // The strand test runs only when a single ALT passed; otherwise strandTested is not set here
    // and writeCallLods checks it before writing the strand values.
    if (filter_strand_bias && numPass == 1)
        strandArtifact(clips, status, s, f[s], info);
    // The reads the annotation values count.
    const uint32_t callEnd = L + static_cast<uint32_t>(la.maxRefLen);
    for (size_t r = 0; r < R; ++r) {
        const int st = status[r];
        // False only for a clip that passed the base filter but not the error filter; one that
        // failed the base filter is still admitted. The read must also overlap the longest REF:
        // with L 100 and maxRefLen 4, a read starting at 103 counts and one starting at 104 does
        // not.
        const bool scored = !(st & CLIP_PASS_BASE_FILTER) || (st & CLIP_PASS_ERROR_FILTER);
        const Read& read = *clips[r].read;
        if ((st & CLIP_ALLELE_OVERLAP) && scored && read.end > L && read.pos < callEnd)
            status[r] |= CLIP_ALLELE_ANNOTATE;
    }
    const char* tumorName = owner->tumorSample.c_str();
    if (haplotypeEntropy) {
        rec.addFormatFixed(tumorName, "HENTROPY", tumorArea.entropy, 3);
        if (hasNormal)
            rec.addFormatFixed(owner->normalSample.c_str(), "HENTROPY", normalArea.entropy, 3);
    }
    rec.addFormatText(tumorName, "GT", "0/1");
    rec.addFormatFixed(tumorName, "AF", f[s], 3);
    info.tumorAF = f[s];
    if (hasNormal) {
        int ref = 0, alt = 0;
        for (size_t r = 0; r < R; ++r) {
            if (!(status[r] & CLIP_ALLELE_PASS_OVERLAP) || tumorClips[r])
                continue;
            const int a = confidentOf(M + r * A, A);
            ref += a == 0;
            alt += a == S + 1;
        }
        const char* normalName = owner->normalSample.c_str();
        rec.addFormatText(normalName, "GT", "0/0");
        // With no confident REF or ALT read in the normal there is no fraction to give, so the AF
        // key is left out and info.normalAF keeps its initial value.
        if (ref + alt >= 1) {
            info.normalAF = static_cast<double>(alt) / (ref + alt);
            rec.addFormatFixed(normalName, "AF", info.normalAF, 3);
        }
    }
    {
        static NamedTimer* const annotateTimer = findNamedTimer("call_region_annotate");
        TimerScope scope(annotateTimer);
        call_region_annotate(L, clips, status, S + 1, rec, info);
    }
    writeCallLods(rec, info);
    // This is a second, separate limit: min_init_tumor_lod decides whether there is a record at
    // all, while falling below min_tumor_lod only marks it.
    if (tlod[s] < static_cast<double>(min_tumor_lod))
        info.filters.insert(FILTER_T_LOD_FSTAR);
    if (info.tumorAF < filter_t_alt_frac)
        info.filters.insert(FILTER_LOW_T_ALT_FRAC);
    if (!detect_pon)
        applyNormalFilters(L, info);
    set_dbsnp_id(L, rec, la.longestRef, called);
    if (phaser) {
        // As for the annotators, the other ALTs are emptied in a copy so that the indexes still
        // line up with alleleHaps. A locus without a passing ALT returned earlier and never
        // reaches the phaser.
        phaseAlts_ = la.altList;
        for (size_t k = 0; k < nAlt; ++k)
            if (k != s)
                phaseAlts_[k].length = 0;
        phaser->add(phaseAlts_, la.alleleHaps);
    }
}

void RAzizazuvizu::Engine::writeCallLods(VCFRecord& rec, const OncoCallInfo& info) const
{
    if (normalSampleIndex >= 0)
        rec.addInfoFixed("NLOD", info.nlod, 2);
    rec.addInfoFixed("TLOD", info.tlod, 2);
    if (!info.strandTested)
        return;
    rec.addInfoFixed("TLOD_FWD", info.strandLod[0], 2);
    rec.addInfoFixed("TLOD_REV", info.strandLod[1], 2);
    rec.addInfoFixed("TUMOR_SB_POWER_FWD", info.strandPower[0], 3);
    rec.addInfoFixed("TUMOR_SB_POWER_REV", info.strandPower[1], 3);
}

// Repeats the tumor scoring for each strand, with index 0 forward and 1 reverse, each strand using
// its own ALT fraction. It needs the likelihood rows intact, so it must run before annotation.
void RAzizazuvizu::Engine::strandArtifact(const std::vector<ReadClip>& clips, const std::vector<int>& status, size_t s,
                                          double fraction, OncoCallInfo& info)
{
    const size_t R = clips.size(), A = locusAlleles.alleleCount();
    const double* M = locusAlleles.likelihoods.data();
    int depth[2] = {0, 0}, refCount[2] = {0, 0}, altCount[2] = {0, 0};
    for (size_t r = 0; r < R; ++r) {
        if (!(status[r] & CLIP_ALLELE_PASS_OVERLAP) || !tumorClips[r] || clips[r].read->mapq == 0)
            continue;
        const int strand = strandReverse(*clips[r].read) ? 1 : 0;
        // Depth includes reads without a confident allele or with another ALT, so it can exceed
        // the REF and ALT counts together.
        ++depth[strand];
        const int a = confidentOf(M + r * A, A);
        refCount[strand] += a == 0;
        altCount[strand] += a == static_cast<int>(s) + 1;
    }
    double af[2], lod[2] = {0, 0};
    for (int d = 0; d < 2; ++d) {
        const int sum = refCount[d] + altCount[d];
        af[d] = sum ? static_cast<double>(altCount[d]) / sum : 0.0;
    }
    for (size_t r = 0; r < R; ++r) {
        if (!(status[r] & CLIP_ALLELE_PASS_OVERLAP) || !tumorClips[r])
            continue;
        const int d = strandReverse(*clips[r].read) ? 1 : 0;
        const double* row = M + r * A;
        // Subtracting row[0] read by read makes the sum a LOD against the REF directly, with no
        // separate REF total.
        lod[d] += approxSumLog10(std::log10(af[d]) + row[s + 1], std::log10(1 - af[d]) + row[0]) - row[0];
    }
    // The power uses the fraction of both strands together. A strand that shows no ALT has an af
    // of 0, which would say nothing about what could be expected there.
    const double powerFwd = owner->strandPower.power(depth[0], fraction);
    const double powerRev = owner->strandPower.power(depth[1], fraction);
    info.strandTested = true;
    info.strandLod[0] = lod[0];
    info.strandLod[1] = lod[1];
    info.strandPower[0] = powerFwd;
    info.strandPower[1] = powerRev;
    const double minPower = static_cast<double>(min_strand_bias_power);
    const double minLod = static_cast<double>(min_strand_bias_lod);
    // A low LOD counts against the call only on a strand whose power exceeds the minimum, so a
    // strand with too little power cannot trigger the filter.
    if ((powerFwd > minPower && lod[0] < minLod) || (powerRev > minPower && lod[1] < minLod))
        info.filters.insert(FILTER_STRAND_ARTIFACT);
}

// Adds the filters that rest on the panel of normals, the normal's ALT reads, repeats and read
// position. It reads values that call_region_annotate put in info, so it has to follow it.
void RAzizazuvizu::Engine::applyNormalFilters(Locus L, OncoCallInfo& info)
{
    std::vector<VCFLine*>& lines = dbLines_;
    for (VCFCache* c : pon) {
        lines.clear();
        c->fetch(L, L + 1, lines);
        bool found = false;
        for (const VCFLine* line : lines)
            found = found || line->pos == L;
        if (found) {
            info.filters.insert(FILTER_PANEL_OF_NORMALS);
            break;
        }
    }
    // Too many ALT reads or too high a fraction is not enough alone: the summed ALT base quality
    // must exceed its limit as well.
    if ((info.normalAltCount > max_normal_alt_cnt || info.normalAF > max_normal_alt_frac) &&
        info.normalAltQualSum > max_normal_alt_qsum)
        info.filters.insert(FILTER_ALT_ALLELE_IN_NORMAL);
    // Only the loss of exactly one unit of two or more bases is meant: 8 repeats against 7 is
    // filtered, 8 against 6 is not.
    if (filter_str_contraction && info.repeatUnitLength > 1 && info.refRepeats - info.altRepeats == 1)
        info.filters.insert(FILTER_STR_CONTRACTION);
    const double* p = info.pir;
    // The lower bounds reject negative values and NaN fails each comparison, so neither can
    // trigger the filter. The median and the MAD of the same side must both be small; one such
    // side is enough.
    auto near = [this](double median, double mad) {
        return median >= 0 && median <= min_pir_median && mad >= 0 && mad <= min_pir_mad;
    };
    if (filter_clustered_read_position && (near(p[0], p[2]) || near(p[1], p[3])))
        info.filters.insert(FILTER_CLUSTERED_READ_POSITION);
}
