// What TNsnv writes per candidate and per locus: the call-statistics row,
// the VCF record and the coverage track values.

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/onco/tnsnv/tnsnv.h"
#include "readdata/vcf/vcfline.h"

namespace {

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends printf-style text to out without a length limit. Text of up to 255 characters goes
// through the stack buffer; longer text is formatted a second time straight into the string. A
// formatting error appends nothing.
void appendf(std::string& out, const char* format, ...)
{
    char buf[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof(buf)) {
        out.append(buf, static_cast<size_t>(n));
        return;
    }
    size_t at = out.size();
    // vsnprintf also writes a terminating NUL, so one extra byte is reserved here and cut off
    // again by the last resize.
    out.resize(at + static_cast<size_t>(n) + 1);
    // The first vsnprintf used up the argument list, so it has to be started anew.
    va_start(args, format);
    vsnprintf(&out[at], static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    out.resize(at + static_cast<size_t>(n));
}

// uint64_t is not unsigned long on every platform, so counts pass through this cast to match %lu.
unsigned long ul(uint64_t v)
{
    return static_cast<unsigned long>(v);
}

// A ratio of the extra FORMAT keys: single precision, 0 without a divisor.
float ratio(uint64_t num, uint64_t den)
{
    return den == 0 ? 0.0f : static_cast<float>(num) / static_cast<float>(den);
}

}  // namespace

// Joins the names of the set bits, lowest bit first: mask 5 gives failureNames[0], sep,
// failureNames[2]. A mask of 0 gives an empty string.
std::string TNsnv::failureText(uint32_t mask, char sep)
{
    std::string out;
    for (int b = 0; b < FAIL_COUNT; ++b)
        if (mask & (1u << b)) {
            if (!out.empty())
                out.push_back(sep);
            out += failureNames[b];
        }
    return out;
}

// Sums the comma-separated values of the INFO key AC. "DP=9;AC=3,2;AN=8" gives 5; a null info or
// one without the key gives 0.
int TNsnv::observedInNormalsCount(const char* info)
{
    if (!info)
        return 0;
    // The key AC itself: at the start of INFO or after ";", never the tail
    // of another key (MLEAC=, HAC=).
    const char* p = info;
    for (;;) {
        if (strncmp(p, "AC=", 3) == 0)
            break;
        p = strchr(p, ';');
        if (!p)
            return 0;
        ++p;
    }
    p += 3;
    int sum = 0;
    for (;;) {
        // strtol stops at the first character that is not a digit and yields 0 for a value such as
        // ".", so the loop below has to find the next comma itself.
        sum += static_cast<int>(strtol(p, nullptr, 10));
        while (*p && *p != ',' && *p != ';')
            ++p;
        if (*p != ',')
            break;
        ++p;
    }
    return sum;
}

// Appends one tab-separated row, newline included. The column order lives only in the sequence of
// appends, and every piece but the failure list brings its own trailing tab, so a column added or
// moved here shifts all that follow.
void TNsnv::formatCallStats(std::string& out, const RowContext& ctx, uint32_t position, const SiteStats& site,
                            const CandidateStats& c)
{
    char context[8];
    for (int k = 0; k < 7; ++k) {
        if (k == 3) {
            context[k] = 'x';
            continue;
        }
        // Signed 64-bit arithmetic keeps positions near the contig start from wrapping. At
        // position 1 the offsets -2 and -1 print as "-", then come base 0, the "x" for the site
        // itself and bases 2 to 4; whatever the window does not hold prints as "N".
        int64_t p = static_cast<int64_t>(position) + k - 3;
        if (p < 0)
            context[k] = '-';
        else if (!ctx.window || p < ctx.windowStart || p >= ctx.windowEnd)
            context[k] = 'N';
        else
            context[k] = ctx.window[p - ctx.windowStart];
    }
    context[7] = '\0';
    // The test for both flags must come first, since a site with both would also pass either
    // single test.
    const char* dbsnpSite = (site.flags & (SITE_DBSNP | SITE_COSMIC)) == (SITE_DBSNP | SITE_COSMIC) ? "DBSNP+COSMIC"
                            : (site.flags & SITE_COSMIC)                                            ? "COSMIC"
                            : (site.flags & SITE_DBSNP)                                             ? "DBSNP"
                                                                                                    : "NOVEL";
    // position is 0-based and the row shows it 1-based. An empty normal name means a run without a
    // normal sample and prints as "none".
    appendf(out, "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t%s\t", ctx.contig, static_cast<int>(position + 1), context,
            site.refBase, c.altBase, ctx.tumorName, *ctx.normalName ? ctx.normalName : "none", 0, dbsnpSite,
            (site.flags & SITE_COVERED) ? "COVERED" : "UNCOVERED");
    appendf(out, "%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%lu\t%lu\t", site.power, site.tumorPower, site.normalPower,
            site.normalPowerNsp, site.normalPowerWsp, ul(site.totalReads), ul(site.mapQ0Reads));
    appendf(out, "%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t", c.initTumorLod, c.tumorLodFstar, c.tumorLodFstarForward,
            c.tumorLodFstarReverse, c.tumorF, ctx.contaminationFrac, c.contaminantLod);
    appendf(out, "%lu\t%lu\t%lu\t%lu\t%lu\t%d\t%d\t%d\t%d\t", ul(site.tQ20Count), ul(c.tRefCount), ul(c.tAltCount),
            ul(c.tRefSum), ul(c.tAltSum), c.tRefMaxMapq, c.tAltMaxMapq, site.tInsCount, site.tDelCount);
    // An index outside the genotype table falls back to 0 and prints as AA, which keeps the lookup
    // below within bounds.
    int gt = c.normalBestGenotype >= 0 && c.normalBestGenotype < tnsnv::kGenotypes ? c.normalBestGenotype : 0;
    appendf(out, "%c%c\t%.6f\t%.6f\t%lu\t%lu\t%lu\t%lu\t%lu\t", tnsnv::genotypeBases[gt][0],
            tnsnv::genotypeBases[gt][1], c.initNormalLod, c.normalF, ul(site.nQ20Count), ul(c.nRefCount),
            ul(c.nAltCount), ul(c.nRefSum), ul(c.nAltSum));
    appendf(out, "%.6f\t%.6f\t(%lu,%lu,%lu,%lu)\t", c.powerPositiveStrand, c.powerNegativeStrand,
            ul(c.strandBiasCounts[0]), ul(c.strandBiasCounts[1]), ul(c.strandBiasCounts[2]), ul(c.strandBiasCounts[3]));
    // A negative median marks a missing value; both the median and its deviation then print as
    // "n/a", so the column count stays the same.
    if (c.fpirMedian < 0)
        out += "n/a\tn/a\t";
    else
        appendf(out, "%.6f\t%.6f\t", c.fpirMedian, c.fpirMad);
    if (c.rpirMedian < 0)
        out += "n/a\tn/a\t";
    else
        appendf(out, "%.6f\t%.6f\t", c.rpirMedian, c.rpirMad);
    appendf(out, "%d\t", site.ponLine ? observedInNormalsCount(site.ponLine->getInfo()) : 0);
    // For a kept site the failure list is empty, which leaves an empty column before KEEP.
    out += failureText(c.failureMask, ',');
    out += c.failureMask ? "\tREJECT\n" : "\tKEEP\n";
}

// Rebuilds rec from scratch for one candidate. The tumor sample's keys are set in each record, the
// normal sample's only if it has a name, and the extra ratios, LODs and the quality only with
// moreInfoInVcf.
void TNsnv::fillRecord(VCFRecord& rec, const RowContext& ctx, uint32_t position, const SiteStats& site,
                       const CandidateStats& c)
{
    rec.clear();
    rec.chrom = ctx.contig;
    // Unlike the call-statistics row, the record takes the 0-based position, with end one past it.
    rec.pos = position;
    rec.end = position + 1;
    rec.ref = Allele(&site.refBase, 1);
    rec.alts.emplace_back(&c.altBase, 1);
    if (site.flags & SITE_DBSNP) {
        rec.setInfoFlag("DB");
        rec.id = site.dbsnpId;
    }
    if (c.failureMask == 0)
        rec.addFilter("PASS");
    else if (moreInfoInVcf)
        rec.addFilter(failureText(c.failureMask, ';').c_str());
    else
        rec.addFilter("REJECT");
    if (c.failureMask == 0) {
        rec.addInfo("VT", "%s", "SNP");
        rec.setInfoFlag("SOMATIC");
    }
    const char* tumor = ctx.tumorName;
    rec.addFormat(tumor, "GT", "%s", "0/1");
    rec.addFormat(tumor, "AD", "%d,%d", static_cast<int>(c.tRefCount), static_cast<int>(c.tAltCount));
    rec.addFormat(tumor, "FA", "%0.3f", c.tumorF);
    rec.addFormatInt(tumor, "DP", c.tumorCallDepth);
    // The mean quality of the alternate bases, rounded down: a sum of 95 over 3 bases gives 31.
    // Without alternate bases there is nothing to divide by and the key is not added.
    if (c.tAltCount != 0)
        rec.addFormatInt(tumor, "BQ", static_cast<int>(c.tAltSum / c.tAltCount));
    const bool normal = *ctx.normalName != '\0';
    if (normal) {
        const char* n = ctx.normalName;
        rec.addFormat(n, "GT", "%s", "0/0");
        rec.addFormat(n, "AD", "%d,%d", static_cast<int>(c.nRefCount), static_cast<int>(c.nAltCount));
        rec.addFormat(n, "FA", "%0.3f", c.normalF);
        rec.addFormatInt(n, "DP", static_cast<int>(site.normalDepth));
        rec.addFormat(n, "BQ", "%s", ".");
    }
    if (c.failureMask == 0) {
        rec.addFormatInt(tumor, "SS", 2);
        if (normal)
            rec.addFormatInt(ctx.normalName, "SS", 0);
    }
    if (!moreInfoInVcf)
        return;
    // ratio takes unsigned arguments, so tQualBases must not exceed tBases, or the difference
    // would turn into a huge number. The same holds for the normal counts.
    rec.addFormat(tumor, "RLOWBQ", "%0.3f", ratio(site.tBases - site.tQualBases, site.tBases));
    rec.addFormat(tumor, "RMAPQ0", "%0.3f", ratio(site.tMapq0Bases, site.tQualBases));
    rec.addFormat(tumor, "RSC", "%0.3f", ratio(site.tClippedBases, site.tClipDepth));
    if (normal) {
        const char* n = ctx.normalName;
        rec.addFormat(n, "RLOWBQ", "%0.3f", ratio(site.nBases - site.nQualBases, site.nBases));
        rec.addFormat(n, "RMAPQ0", "%0.3f", ratio(site.nMapq0Bases, site.nQualBases));
        rec.addFormat(n, "RSC", "%0.3f", ratio(site.nClippedBases, site.nClipDepth));
    }
    rec.addInfo("NLOD", "%.2f", c.initNormalLod);
    rec.addInfo("TLOD", "%.2f", c.tumorLodFstar);
    // The LODs become odds against the call, and their sum becomes an error probability, so the
    // weaker LOD dominates. Tumor 3 and normal 2 give a = 0.001, b = 0.01, p = 0.011 / 1.011 and a
    // quality of about 19.6; tumor 3 alone gives about 30.
    double a = pow(10.0, -c.qualTumorLod);
    double p;
    if (normal) {
        double b = pow(10.0, -c.qualNormalLod);
        p = (a + b) / (a + 1 + b);
    } else {
        p = a / (1 + a);
    }
    rec.qual = -10 * log10(p);
}

// Does nothing if the output was not requested. The result of fwrite is not looked at here: a
// failed write stays in the stream's error flag, which closeParts tests at the end of the shard.
void TNsnv::Engine::writeCallStats(FILE* file, uint32_t position, const SiteStats& site, const CandidateStats& cand)
{
    if (!file)
        return;
    line.clear();
    formatCallStats(line, row, position, site, cand);
    fwrite(line.data(), 1, line.size(), file);
}

// Writes the candidate to both outputs, each of them optional. The VCF record is a member used
// again for each candidate, which is why fillRecord clears it first. A failed VCF write ends the
// shard with an exception.
void TNsnv::Engine::writeCall(uint32_t position, const SiteStats& site, const CandidateStats& cand)
{
    writeCallStats(files_[OUT_CALL_STATS], position, site, cand);
    if (!writer)
        return;
    fillRecord(record, row, position, site, cand);
    if (!writer->writeRecord(record, owner->header.samples)) {
        perror(parts_[OUT_VCF].c_str());
        throw std::runtime_error(owner->name + ": failed to write to temp file");
    }
}

// Adds one line per locus to each open track. The lines carry no position, so a reader counts on
// from the last step line; loci must therefore arrive in ascending order, and a gap needs a new
// step line.
void TNsnv::Engine::writeCoverage(const LocusState& site)
{
    const uint32_t pos = site.position;
    // The shard's first locus gets no step line. Its position is kept in firstPos_, which endShard
    // hands over in the result.
    if (firstLocusPending_) {
        firstLocusPending_ = false;
        firstPos_ = pos;
    } else if (pos != expectedNext_ || owner->verbose_wiggle_file) {
        // Loci 100, 101 and 105 bring a step line only at 105, where 102 was expected. The loop
        // counts on the tracks standing from OUT_STDCOV to the end of the output list.
        for (int i = OUT_STDCOV; i < OUT_COUNT; ++i)
            if (files_[i])
                writeFixedStep(files_[i], row.contig, static_cast<int32_t>(pos));
    }
    expectedNext_ = pos + 1;
    lastNext_ = pos + 1;
    if (files_[OUT_STDCOV])
        fputs((site.flags & SITE_COVERED) ? "1\n" : "0\n", files_[OUT_STDCOV]);
    if (files_[OUT_Q20COV])
        fputs(site.tQ20Count >= 20 && site.nQ20Count >= 20 ? "1\n" : "0\n", files_[OUT_Q20COV]);
    if (files_[OUT_POWER]) {
        // With a normal sample the power is the product of both samples' powers. A dbSNP site that
        // is also in COSMIC is treated like one outside dbSNP.
        double power = tumorPower(site.tumorDepth);
        if (!owner->normalSample.empty())
            power *= normalPower(site.normalDepth, (site.flags & SITE_DBSNP) && !(site.flags & SITE_COSMIC));
        fprintf(files_[OUT_POWER], "%.6f\n", power);
    }
    if (files_[OUT_TUMOR_DEPTH])
        fprintf(files_[OUT_TUMOR_DEPTH], "%lu\n", ul(site.tumorDepth));
    if (files_[OUT_NORMAL_DEPTH])
        fprintf(files_[OUT_NORMAL_DEPTH], "%lu\n", ul(site.normalDepth));
}
