// The per-region call of Somalux's small-variant detector: per locus the
// candidate ALTs from TNInfo, one record per passing ALT with its
// high-confidence counts, QUAL and filters; per region the phaser, the drops
// and p-values of the syn levels, the event distances and the syn-4
// threshold filters, then the records in locus order.

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <memory>

#include "algo/onco/somalux/novostats.h"
#include "algo/onco/somalux/razizazuvizunovo.h"
#include "algo/onco/somalux/tnphaser.h"
#include "readdata/reads/inputset.h"
#include "readdata/vcf/vcfcache.h"

// Walks the region's variant loci in position order. For each locus the base engine's steps fill
// locusAlleles and the pass bits in status, and callLocus then turns these into pending records.
// Nothing is written during the walk: phasing, drops and event distances need the records of the
// whole region, so finishNovoRegion writes them at the end.
void RAzizazuvizuNovo::Engine::call_region(const Interval& region, const Haplotype& reference,
                                           const std::vector<ReadClip>& clips, const std::vector<Allele>& alleles,
                                           int debugLevel, std::vector<int>& mateIndex,
                                           const std::vector<double>& matrix, VarMap& variantMap,
                                           std::vector<int>& status)
{
    (void)reference;
    const size_t R = clips.size();
    locusAlleles.beginRegion(variantMap, region.start, region.end, alleles.size());
    tumorClips.resize(R);
    clipMapq_.resize(R);
    // One tumor flag and one mapping quality per clip, by clip index, so the per-locus code need
    // not go back to the reads. A clip without a read group gets flag 0 and so falls on the side
    // of the normal.
    for (size_t r = 0; r < R; ++r) {
        const Read& read = *clips[r].read;
        tumorClips[r] = read.readGroup && read.readGroup->sampleIndex == tumorSampleIndex ? 1 : 0;
        clipMapq_[r] = read.mapq;
    }
    // pendingRecords and novoInfos_ are parallel: entry i of one belongs to entry i of the other.
    // They must be emptied together here and grow together in addRecord.
    recyclePendingRecords();
    novoInfos_.clear();
    selected_.assign(alleles.size(), 0);
    // The selection has to be done before the phaser is built, since the phaser's constructor
    // takes selected_ along with the region's haplotypes.
    selectSupportedHaplotypes(R, alleles.size(), matrix, selected_, prune_factor);
    std::unique_ptr<BuggyTNPhaser> phaser;
    if (phasing)
        phaser.reset(new BuggyTNPhaser(alleles, pendingRecords, selected_));
    // Half-open range: a locus at region.start is called, one at region.end is not.
    for (auto it = variantMap.lower_bound(region.start); it != variantMap.end() && it->first < region.end; ++it) {
        const Locus L = it->first;
        const bool overlap = call_region_alleles(L, clips, alleles.size(), it->second, debugLevel, matrix, status);
        if (alleleHook)
            alleleHook(*this, L, clips, status, matrix, locusAlleles.likelihoods);
        // With given alleles a locus is called even when no clip overlaps it, but a locus without
        // an ALT has nothing to call in either mode.
        if ((!overlap && !given) || locusAlleles.altList.empty())
            continue;
        call_region_contamination(clips, debugLevel, status);
        if (novo.synMode == 0) {
            call_region_removeOverlap(L, clips, debugLevel, mateIndex, status);
        } else {
            // No overlapping-mate filter; only the ordinary values keep the
            // mapping-quality floor.
            for (size_t r = 0; r < R; ++r) {
                // A clip without the downsample bit gets neither overlap bit and so counts in
                // neither set of values. For the others, with a floor of 20 for example, a clip of
                // mapping quality 10 gets only the LOWMQ bit and one of quality 30 gets both.
                if (!(status[r] & CLIP_ALLELE_PASS_DOWNSAMPLE))
                    continue;
                status[r] |= CLIP_ALLELE_PASS_OVERLAP_LOWMQ;
                if (clipMapq_[r] >= region_min_map_qual)
                    status[r] |= CLIP_ALLELE_PASS_OVERLAP;
            }
        }
        callLocus(L, clips, status, phaser.get(), debugLevel);
    }
    // Phasing comes before finishNovoRegion because the phaser was built on pendingRecords and was
    // fed one add per record in that order; the drops at the region's end shift the records and
    // would break the pairing.
    if (phaser && !pendingRecords.empty()) {
        if (tumorSampleIndex >= 0)
            phaser->phase(owner->tumorSample.c_str());
        if (normalSampleIndex >= 0)
            phaser->phase(owner->normalSample.c_str());
        // The region's area-information row reports it.
        regionPhaseSpan = phaser->phasedSpan;
    }
    finishNovoRegion();
}

// Computes the locus statistics twice, once over the clips with the ordinary overlap bit and once
// over those with the LOWMQ bit, then picks the passing ALTs and adds a record for each. Only the
// ordinary values decide which ALTs pass; the LOWMQ ones are carried along for the syn
// annotations, drops and filters.
void RAzizazuvizuNovo::Engine::callLocus(Locus L, const std::vector<ReadClip>& clips, std::vector<int>& status,
                                         TNPhaser* phaser, int debugLevel)
{
    OncoLocusAlleles& la = locusAlleles;
    const size_t nAlt = la.altList.size();
    // A view made of raw pointers into the locus and engine vectors, so none of these may be
    // resized while reads is in use. The likelihoods hold one row per clip with alleleCount()
    // columns.
    NovoLocusReads reads;
    reads.likelihoods = la.likelihoods.data();
    reads.nClips = clips.size();
    reads.nAllele = la.alleleCount();
    reads.status = status.data();
    reads.tumor = tumorClips.data();
    reads.mapq = clipMapq_.data();
    FILE* trace = (debugLevel & 0x100) ? stderr : nullptr;
    reads.trace = trace;
    if (trace)
        fprintf(trace, "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP: %s:%u\n", context->shard.contig, L + 1);
    calcTNInfo(reads, CLIP_ALLELE_PASS_OVERLAP, novo.synMode, novo.minTumorFraction, novo.minNormalFraction, info_,
               scratch_);
    if (trace)
        fprintf(trace, "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ: %s:%u\n", context->shard.contig, L + 1);
    calcTNInfo(reads, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, novo.synMode, novo.minTumorFraction, novo.minNormalFraction,
               infoLowmq_, scratch_);
    const bool hasNormal = normalSampleIndex >= 0;
    const bool germlineAtRisk = hasNormal && is_germline_at_risk(L);
    // Without a normal the threshold is the lowest double, so no NLOD can fall below it. With one,
    // a locus at germline risk uses the dbSNP threshold in place of the general one.
    const double threshold = !hasNormal       ? -DBL_MAX
                             : germlineAtRisk ? static_cast<double>(min_dbsnp_normal_lod)
                                              : min_normal_lod;
    int numPass = 0;
    for (size_t k = 0; k < nAlt; ++k) {
        // Given alleles pass whatever their LODs. Otherwise the tumor LOD must reach its initial
        // minimum and, when there is a normal, the normal LOD its own. These are only entry
        // limits; the final tumor LOD limit is applied in addRecord as a filter.
        const bool pass = given || (info_.tlod(k) >= static_cast<double>(min_init_tumor_lod) &&
                                    (!hasNormal || info_.nlod(k) >= min_init_normal_lod));
        // Length 0 marks a rejected ALT in place, so the indexes of the others still match info_,
        // altEvents and alleleHaps. The loop below skips the marked entries, and the phaser
        // receives the list with these marks.
        if (pass)
            ++numPass;
        else
            la.altList[k].length = 0;
    }
    if (trace) {
        fprintf(trace, "normal threshold %.4f (germline at risk %d)\n", threshold, germlineAtRisk ? 1 : 0);
        fprintf(trace, "NOVO %u normal genotype %d/%d threshold %.2f numPass %d", L + 1, info_.bestNormalGenotype[0],
                info_.bestNormalGenotype[1], threshold, numPass);
        for (size_t k = 0; k < nAlt; ++k)
            fprintf(trace, " ALT%zu f=%.3f TLOD=%.2f NLOD=%.2f NLODF=%.2f", k + 1, info_.alleleFraction[k],
                    info_.tlod(k), info_.nlod(k), info_.nlodf(k));
        fputc('\n', trace);
    }
    for (size_t k = 0; k < nAlt && numPass > 0; ++k) {
        if (la.altList[k].length == 0)
            continue;
        if (trace) {
            fprintf(trace, "numPass %d call_alt_idx %d\n", numPass, static_cast<int>(k));
            fprintf(trace, "calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n");
        }
        calcAltRefCnt(reads, CLIP_ALLELE_PASS_OVERLAP, k, hasNormal, novo.hcSignificanceFactor, counts_);
        // Reset for each ALT: at syn level 0 the LOWMQ counts are not computed, and addRecord
        // would otherwise copy those of an earlier ALT or locus.
        countsLowmq_ = AltRefCounts();
        if (novo.synMode >= 1 && novo.synMode <= 4) {
            if (trace)
                fprintf(trace, "calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n");
            calcAltRefCnt(reads, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, k, hasNormal, novo.hcSignificanceFactor, countsLowmq_);
        }
        // An ALT with no counted tumor clip for or against it gets no record, unless alleles are
        // given. numPass is not lowered for it, so it still counts towards the triallelic test of
        // the other ALTs.
        if (info_.refCount[k] + info_.altCount[k] == 0 && !given)
            continue;
        NovoAlt alt{k, numPass, threshold, germlineAtRisk};
        addRecord(L, clips, status, alt, trace);
        // Must follow addRecord, since it reads the filters of the info just appended. At this
        // point germline risk can only come from the normal LOD test; what synFilters adds later
        // does not reach the phaser.
        if (phaser)
            phaser->add(la.altList, la.alleleHaps, novoInfos_.back().filters.contains(FILTER_GERMLINE_RISK));
    }
}

// Appends one record and its call info, filling both from info_, infoLowmq_, counts_ and
// countsLowmq_, which callLocus must have set for this ALT. The filters are only collected in the
// info here, because later steps can add more; finishNovoRegion copies them into the record.
void RAzizazuvizuNovo::Engine::addRecord(Locus L, const std::vector<ReadClip>& clips, std::vector<int>& status,
                                         const NovoAlt& alt, FILE* trace)
{
    const OncoLocusAlleles& la = locusAlleles;
    const size_t k = alt.k;
    const bool hasNormal = normalSampleIndex >= 0;
    const bool syn = novo.synMode >= 1 && novo.synMode <= 4;
    VCFRecord& rec = addPendingRecord();
    novoInfos_.emplace_back();
    NovoCallInfo& ci = novoInfos_.back();
    const VarMapEntry& event = *la.altEvents[k];
    const Allele& called = la.altList[k];
    rec.chrom = context->shard.contig;
    rec.pos = L;
    // The end is exclusive: a REF of 3 bases at position 100 gives end 103. markAnnotationReads
    // relies on this when it tests which reads reach the record.
    rec.end = L + static_cast<uint32_t>(event.ref.length);
    setCalledAlleles(rec, event, called, refBases.data() + (L - refStart), la.maxRefLen);
    ci.tlod = info_.tlod(k);
    ci.nlod = info_.nlod(k);
    // The margin is the distance above the threshold: an NLOD of 3.0 against 2.2 leaves 0.8.
    // Without a normal it is a huge number with no meaning, which is why novoQual is also told
    // hasNormal.
    ci.nlodMargin = ci.nlod - alt.threshold;
    ci.nlodf = info_.nlodf(k);
    ci.tlodLowmq = infoLowmq_.tlod(k);
    ci.nlodLowmq = infoLowmq_.nlod(k);
    ci.nlodfLowmq = infoLowmq_.nlodf(k);
    ci.tumorAF = info_.alleleFraction[k];
    ci.tumorAFLowmq = infoLowmq_.alleleFraction[k];
    // The tumor depth comes from the locus statistics, while the normal depth below is the sum of
    // the ALT and REF counts of calcAltRefCnt.
    ci.tumorDepth = info_.refCount[k] + info_.altCount[k];
    ci.tumorDepthLowmq = infoLowmq_.refCount[k] + infoLowmq_.altCount[k];
    ci.tumorAltHC = counts_.tumorAltHC;
    ci.tumorAltHCLowmq = countsLowmq_.tumorAltHC;
    ci.normalDepth = counts_.normalAlt + counts_.normalRef;
    ci.normalDepthLowmq = countsLowmq_.normalAlt + countsLowmq_.normalRef;
    // 2 ALT clips among 40 give 0.05; a normal with no counted clip gives 0 instead of a division
    // by zero.
    ci.normalAF = ci.normalDepth >= 1 ? static_cast<double>(counts_.normalAlt) / ci.normalDepth : 0.0;
    ci.normalAFLowmq =
        ci.normalDepthLowmq >= 1 ? static_cast<double>(countsLowmq_.normalAlt) / ci.normalDepthLowmq : 0.0;
    ci.normalAltHC = counts_.normalAltHC;
    ci.normalAltHCLowmq = countsLowmq_.normalAltHC;
    if (hasNormal && ci.nlod < alt.threshold)
        ci.filters.insert(FILTER_GERMLINE_RISK);
    // At least one ALT has passed by now, so this means two or more, and each record of the locus
    // then carries the filter. In given mode every ALT of the locus counts as passing.
    if (alt.numPass != 1)
        ci.filters.insert(FILTER_TRIALLELIC_SITE);
    const char* tumorName = owner->tumorSample.c_str();
    if (haplotypeEntropy) {
        rec.addFormatFixed(tumorName, "HENTROPY", tumorArea.entropy, 3);
        if (hasNormal)
            rec.addFormatFixed(owner->normalSample.c_str(), "HENTROPY", normalArea.entropy, 3);
    }
    // The genotypes are fixed text, 0/1 for the tumor and 0/0 for the normal below; they are not
    // derived from the counts.
    rec.addFormat(tumorName, "GT", "0/1");
    // Alleles are numbered with the ALTs from 1, so altList[k] is allele k + 1 here and in the
    // call to call_region_annotate.
    rec.addInfoInt("HCNT", static_cast<int>(la.alleleHaps[k + 1].size()));
    rec.addInfoFixed("NLOD", ci.nlod, 2);
    rec.addInfoFixed("NLODF", ci.nlodf, 2);
    rec.addInfoFixed("TLOD", ci.tlod, 2);
    if (syn) {
        rec.addInfoFixed("TLODLOWMQ", ci.tlodLowmq, 2);
        rec.addInfoFixed("NLODLOWMQ", ci.nlodLowmq, 2);
        rec.addInfoFixed("NLODFLOWMQ", ci.nlodfLowmq, 2);
    }
    addSampleValues(rec, tumorName, ci.tumorAF, ci.tumorDepth, counts_.tumorAltHC, counts_.tumorRefHC, syn,
                    ci.tumorAFLowmq, ci.tumorDepthLowmq, countsLowmq_.tumorAltHC, countsLowmq_.tumorRefHC);
    // Needs the position and end set above, and has to run before call_region_annotate, which is
    // handed the status with the new marks.
    markAnnotationReads(clips, status, rec);
    if (trace)
        traceAnnotationReads(trace, clips, status);
    if (hasNormal) {
        ci.germlineAtRisk = alt.germlineAtRisk;
        const char* normalName = owner->normalSample.c_str();
        rec.addFormat(normalName, "GT", "0/0");
        addSampleValues(rec, normalName, ci.normalAF, ci.normalDepth, counts_.normalAltHC, counts_.normalRefHC, syn,
                        ci.normalAFLowmq, ci.normalDepthLowmq, countsLowmq_.normalAltHC, countsLowmq_.normalRefHC);
        ci.normalAlt = counts_.normalAlt;
    }
    OncoCallInfo annotated;
    call_region_annotate(L, clips, status, static_cast<int>(k) + 1, rec, annotated);
    // These four values come from the annotation step and feed applyNovoNormalFilters below, so
    // that call cannot move ahead of it. synFilters uses the quality sum again at level 4.
    ci.normalAltQualSum = annotated.normalAltQualSum;
    ci.repeatUnitLength = annotated.repeatUnitLength;
    ci.refRepeats = annotated.refRepeats;
    ci.altRepeats = annotated.altRepeats;
    ci.tlodMargin = ci.tlod - static_cast<double>(min_tumor_lod);
    // An ALT that met the initial LOD but not this one stays in the output with a filter instead
    // of disappearing.
    if (ci.tlod < static_cast<double>(min_tumor_lod))
        ci.filters.insert(FILTER_T_LOD_FSTAR);
    if (ci.tumorAF < filter_t_alt_frac)
        ci.filters.insert(FILTER_LOW_T_ALT_FRAC);
    // When detect_pon is set, the panel, the ALT-in-normal and the repeat contraction tests are
    // all skipped, as the three share this call.
    if (!detect_pon)
        applyNovoNormalFilters(L, ci);
    set_dbsnp_id(L, rec, la.longestRef, called);
    rec.qual = novoQual(ci.tlodMargin, ci.nlodMargin, hasNormal);
}

void RAzizazuvizuNovo::Engine::addSampleValues(VCFRecord& rec, const char* sample, double af, int32_t depth,
                                               int32_t altHC, int32_t refHC, bool syn, double afLowmq,
                                               int32_t depthLowmq, int32_t altHCLowmq, int32_t refHCLowmq)
{
    rec.addFormatFixed(sample, "AF", af, 3);
    rec.addFormatInt(sample, "AFDP", depth);
    rec.addFormatInt(sample, "ALTHC", altHC);
    // The high-confidence depth is ALT plus REF: 7 and 33 give 40. Clips that count for neither
    // are not in it, so it can differ from AFDP.
    rec.addFormatInt(sample, "DPHC", altHC + refHC);
    if (!syn)
        return;
    rec.addFormatFixed(sample, "AFLOWMQ", afLowmq, 3);
    rec.addFormatInt(sample, "AFDPLOWMQ", depthLowmq);
    rec.addFormatInt(sample, "ALTHCLOWMQ", altHCLowmq);
    rec.addFormatInt(sample, "DPHCLOWMQ", altHCLowmq + refHCLowmq);
}

// The reads the annotation values count: over the locus, scored (or never
// meant for scoring), and reaching into [POS, END).
void RAzizazuvizuNovo::Engine::markAnnotationReads(const std::vector<ReadClip>& clips, std::vector<int>& status,
                                                   const VCFRecord& rec)
{
    for (size_t r = 0; r < clips.size(); ++r) {
        int& st = status[r];
        // The mark belongs to one record. Another ALT of the same locus can have a different end,
        // so what the previous record left must be cleared first.
        st &= ~CLIP_ALLELE_ANNOTATE;
        // Only a clip that passed the base filter and then failed the error filter is left out.
        // One stopped at the base filter still counts.
        const bool scored = !(st & CLIP_PASS_BASE_FILTER) || (st & CLIP_PASS_ERROR_FILTER);
        const Read& read = *clips[r].read;
        // Both ranges are half-open: a read ending at 100 does not reach a record at position 100.
        if ((st & CLIP_ALLELE_OVERLAP) && scored && read.pos < rec.end && read.end > rec.pos)
            st |= CLIP_ALLELE_ANNOTATE;
    }
}

// The clips the annotation values count although the base filter left them
// out of scoring, then every annotation clip's likelihood of each allele of
// the locus.
void RAzizazuvizuNovo::Engine::traceAnnotationReads(FILE* trace, const std::vector<ReadClip>& clips,
                                                    const std::vector<int>& status) const
{
    // Allele a of clip r is at r * A + a, the row layout that calcTNInfo is given too.
    const OncoLocusAlleles& la = locusAlleles;
    const size_t A = la.alleleCount();
    fprintf(trace, "recover filtered reads\n");
    for (size_t r = 0; r < clips.size(); ++r)
        if ((status[r] & CLIP_ALLELE_ANNOTATE) && !(status[r] & CLIP_PASS_BASE_FILTER))
            fprintf(trace, "  %zu %s %u status %#x\n", r, clips[r].read->name, clips[r].refStart + 1,
                    static_cast<unsigned>(status[r]));
    fprintf(trace, "annotation read likelihoods per allele\n");
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!(status[r] & CLIP_ALLELE_ANNOTATE))
            continue;
        fprintf(trace, "  %zu %s %s", r, clips[r].read->name, tumorClips[r] ? "tumor" : "normal");
        for (size_t a = 0; a < A; ++a)
            fprintf(trace, " %.4f", la.likelihoods[r * A + a]);
        fputc('\n', trace);
    }
}

// Adds the panel, ALT-in-normal and repeat contraction filters. They are independent, so one
// record can get all three.
void RAzizazuvizuNovo::Engine::applyNovoNormalFilters(Locus L, NovoCallInfo& ci)
{
    ponLines_.clear();
    for (VCFCache* c : pon) {
        ponLines_.clear();
        c->fetch(L, L + 1, ponLines_);
        bool found = false;
        // Only a line that starts exactly at L counts, and its alleles are not compared: a
        // different ALT at the same position is a hit as well. One panel with a hit is enough.
        for (const VCFLine* line : ponLines_)
            found = found || line->pos == L;
        if (found) {
            ci.filters.insert(FILTER_PANEL_OF_NORMALS);
            break;
        }
    }
    // Either the ALT count or the ALT fraction in the normal has to reach its limit, and the
    // quality sum must also exceed its own, so a few ALT clips of low quality do not set the
    // filter.
    if (normalSampleIndex >= 0 && (ci.normalAlt >= max_normal_alt_cnt || ci.normalAF >= max_normal_alt_frac) &&
        ci.normalAltQualSum > max_normal_alt_qsum)
        ci.filters.insert(FILTER_ALT_ALLELE_IN_NORMAL);
    // Loss of exactly one unit, as from 8 repeats to 7, for units of two or more bases; runs of a
    // single base are exempt.
    if (filter_str_contraction && ci.repeatUnitLength > 1 && ci.refRepeats - ci.altRepeats == 1)
        ci.filters.insert(FILTER_STR_CONTRACTION);
}

// Weak records of syn levels 2 to 4 dropped (not in given mode); the
// p-values written where they apply.
void RAzizazuvizuNovo::Engine::dropAndTest(int level, bool hasNormal, bool givenMode, std::vector<VCFRecord>& records,
                                           std::vector<NovoCallInfo>& infos)
{
    // Both vectors are compacted in place: kept is the next free slot and never passes i, so a
    // survivor only moves forward over an entry already handled, and the pairing holds.
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        VCFRecord& rec = records[i];
        NovoCallInfo& ci = infos[i];
        bool keep = true;
        if (level >= 2 && level <= 4) {
            // A tumor value is weak only if the ordinary and the LOWMQ one both fall short: TLOD
            // 3.5 with TLODLOWMQ 4.2 stays. For the normal, a single failing value is enough, such
            // as an NLODF of 0.4.
            bool weak = (ci.tlod < 4 && ci.tlodLowmq < 4) || (ci.tumorAF < 0.04 && ci.tumorAFLowmq < 0.04);
            if (hasNormal)
                weak = weak || ci.nlodf < 0.5 || ci.nlodfLowmq < 0.5 || ci.normalAltHC > 2 || ci.normalAF > 0.05;
            keep = !weak || givenMode;
            // Level 2 drops by the weak test alone. Levels 3 and 4 also compute p-values, and drop
            // a record when PV or PV2 is above 0.2; the LOWMQ pair is written but decides nothing.
            // Given mode keeps the record and still writes all four.
            if (keep && level >= 3 && hasNormal) {
                pValues(ci);
                keep = (ci.pv <= 0.2 && ci.pv2 <= 0.2) || givenMode;
                if (keep) {
                    rec.addInfoFixed("PV", ci.pv, 2);
                    rec.addInfoFixed("PV2", ci.pv2, 2);
                    rec.addInfoFixed("PVLOWMQ", ci.pvLowmq, 2);
                    rec.addInfoFixed("PVLOWMQ2", ci.pvLowmq2, 2);
                }
            }
        } else if ((level == 0 || level == 1) && hasNormal) {
            // Levels 0 and 1 only annotate: nothing is dropped, and PV and PV2 are written with
            // four decimals instead of two.
            pValues(ci);
            rec.addInfoFixed("PV", ci.pv, 4);
            rec.addInfoFixed("PV2", ci.pv2, 4);
        }
        if (!keep)
            continue;
        // A record already in its place is left alone, which avoids moving an object onto itself.
        if (kept != i) {
            records[kept] = std::move(rec);
            infos[kept] = std::move(ci);
        }
        ++kept;
    }
    records.resize(kept);
    infos.resize(kept);
}

// Compares tumor and normal ALT counts against their depths. The first value of each pair uses the
// ALT counts implied by the allele fractions, the second the high-confidence counts; the LOWMQ
// pair repeats this on the LOWMQ values.
void RAzizazuvizuNovo::Engine::pValues(NovoCallInfo& ci)
{
    // The info stores fraction and depth, so the count is rebuilt from their product: 40 × 0.05
    // gives 2. Rounding absorbs the small floating-point error of the product.
    ci.pv = fisherExactOneTail(ci.tumorDepth, ci.normalDepth, roundCount(ci.tumorDepth * ci.tumorAF),
                               roundCount(ci.normalDepth * ci.normalAF));
    ci.pv2 = fisherExactOneTail(ci.tumorDepth, ci.normalDepth, ci.tumorAltHC, ci.normalAltHC);
    ci.pvLowmq =
        fisherExactOneTail(ci.tumorDepthLowmq, ci.normalDepthLowmq, roundCount(ci.tumorDepthLowmq * ci.tumorAFLowmq),
                           roundCount(ci.normalDepthLowmq * ci.normalAFLowmq));
    ci.pvLowmq2 = fisherExactOneTail(ci.tumorDepthLowmq, ci.normalDepthLowmq, ci.tumorAltHCLowmq, ci.normalAltHCLowmq);
}

// ECNT, and per record the distance to its nearest neighbour (MIN_ED) and
// the region's span from the first record (MAX_ED).
void RAzizazuvizuNovo::Engine::eventDistances(std::vector<VCFRecord>& records, std::vector<NovoCallInfo>& infos)
{
    const size_t n = records.size();
    int maxEd = 0;
    // Records were added in rising position order, so no difference from the first is negative.
    // Positions 100, 110 and 150 give MAX_ED 50 on each record, and MIN_ED 10, 10 and 40.
    for (size_t i = 1; i < n; ++i)
        maxEd = std::max(maxEd, static_cast<int>(records[i].pos - records[0].pos));
    for (size_t i = 0; i < n; ++i) {
        NovoCallInfo& ci = infos[i];
        VCFRecord& rec = records[i];
        // Counts records, not loci: two ALTs called at one position are two events, with a MIN_ED
        // of 0 between them.
        ci.ecnt = static_cast<int32_t>(n);
        rec.addInfoInt("ECNT", ci.ecnt);
        if (n == 1) {
            rec.addInfo("MIN_ED", ".");
            rec.addInfo("MAX_ED", ".");
            continue;
        }
        int minEd = INT32_MAX;
        if (i >= 1)
            minEd = std::min(minEd, static_cast<int>(rec.pos - records[i - 1].pos));
        // True when a next record exists. With n of 2 or more each record has at least one
        // neighbour, so INT32_MAX is never written.
        if (i + 2 <= n)
            minEd = std::min(minEd, static_cast<int>(records[i + 1].pos - rec.pos));
        ci.minEd = minEd;
        ci.maxEd = maxEd;
        rec.addInfoInt("MIN_ED", minEd);
        rec.addInfoInt("MAX_ED", maxEd);
    }
}

// The threshold filters of syn level 4, by each record's class and contig;
// the first that applies ends the record's tests.
void RAzizazuvizuNovo::Engine::synFilters(const RAzizazuvizuNovo::Param& param, bool hasNormal,
                                          const std::vector<VCFRecord>& records, std::vector<NovoCallInfo>& infos)
{
    for (size_t i = 0; i < records.size(); ++i) {
        const VCFRecord& rec = records[i];
        NovoCallInfo& ci = infos[i];
        const size_t altLength = rec.alts.empty() ? 0 : rec.alts[0].length;
        // Only the first ALT decides the class. A record without one has ALT length 0 and so uses
        // an indel table unless its REF is empty too.
        const SynThresholds& t = param.synThresholds[synClass(rec.ref.length, altLength, rec.chrom.c_str())];
        if (ci.tlodLowmq < t[SYN_MIN_TLOD_LOWMQ] || ci.tumorAFLowmq < t[SYN_MIN_TAF_LOWMQ]) {
            ci.filters.insert(FILTER_T_LOD_FSTAR);
            continue;
        }
        if (hasNormal) {
            const double nlodfFloor = ci.germlineAtRisk ? t[SYN_MIN_NLOD_LOWMQ_DB] : t[SYN_MIN_NLODF_LOWMQ];
            // PV and PV2 are set by dropAndTest at levels 3 and 4 when there is a normal, so they
            // are available here as long as it has run first.
            if (ci.nlodfLowmq < nlodfFloor || ci.pv > t[SYN_MAX_PV] || ci.pv2 > t[SYN_MAX_PV2]) {
                ci.filters.insert(FILTER_GERMLINE_RISK);
                continue;
            }
            // With no normal depth the fraction limit is taken as for a depth of 1. Multiplying
            // the limit by the depth avoids a division: a limit of 0.02 at depth 50 asks for more
            // than 1 ALT clip.
            const double depth = std::max(1, ci.normalDepthLowmq);
            if (ci.normalAltQualSum > t[SYN_ALT_IN_NORMAL_QSS] &&
                (ci.normalAltHCLowmq > depth * t[SYN_ALT_IN_NORMAL_NAFHC_LOWMQ] ||
                 ci.normalAltHCLowmq > t[SYN_ALT_IN_NORMAL_NHC_LOWMQ])) {
                ci.filters.insert(FILTER_ALT_ALLELE_IN_NORMAL);
                continue;
            }
        }
        // A distance of 0 means another ALT at the same position, which is not taken as a cluster.
        // The three tests form one chain, so a record gets at most one of these filters.
        if (ci.ecnt > t[SYN_CLUSTER_ECNT] && ci.minEd < t[SYN_CLUSTER_MIN_ED] && ci.minEd != 0)
            ci.filters.insert(FILTER_CLUSTERED_EVENTS);
        else if (ci.ecnt >= t[SYN_HOMOLOGUOUS_ECNT])
            ci.filters.insert(FILTER_HOMOLOGOUS_MAPPING_EVENT);
        else if (hasNormal && ci.ecnt > t[SYN_MULTIEVENTS_ALT_IN_NORMAL_ECNT] &&
                 ci.normalAltHCLowmq > t[SYN_MULTIEVENTS_ALT_IN_NORMAL_NHC_LOWMQ])
            ci.filters.insert(FILTER_MULTI_EVENT_ALT_ALLELE_IN_NORMAL);
    }
}

// The order matters: the drops come first so that ECNT and the distances describe only surviving
// records, and the syn-4 filters need both the p-values and the distances.
void RAzizazuvizuNovo::Engine::finishNovoRegion()
{
    const bool hasNormal = normalSampleIndex >= 0;
    dropAndTest(novo.synMode, hasNormal, given != nullptr, pendingRecords, novoInfos_);
    eventDistances(pendingRecords, novoInfos_);
    if (novo.synMode == 4)
        synFilters(novo, hasNormal, pendingRecords, novoInfos_);
    // A region across a shard seam is called by both shards: each writes
    // the records whose position lies in its own range.
    const Shard& shard = context->shard;
    for (size_t i = 0; i < pendingRecords.size(); ++i) {
        VCFRecord& rec = pendingRecords[i];
        // The filter set is complete only now, after addRecord and synFilters have both added to
        // it, so it goes into the record just before writing.
        novoInfos_[i].filters.writeTo(rec);
        if (rec.pos >= shard.start && rec.pos < shard.end)
            writeRecord(rec);
    }
    recyclePendingRecords();
    novoInfos_.clear();
}
