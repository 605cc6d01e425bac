/*
 * Gathers forward and reverse read counts for REF and ALT and turns them into phred-scaled Fisher
 * scores and log odds ratios on a VCF record. annotate picks one source for the counts: pileup
 * bases, read likelihoods, or values already in the record. Whichever it is, counts are taken per
 * sample and added to site tables, where the Fisher table needs at least three reads from a sample
 * and the odds-ratio table one. Both statistics may change the table they are given, so callers
 * pass tables or copies they no longer need. addHeaderLines adapts the requested keys to the
 * output mode.
 */
#include "algo/annotator/annotator/strandbiasannotator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/annotator/annotator/rawdata.h"
#include "base/numeric.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"

// The first field is 1 for keys written through addInfo and 2 for keys written through
// addFormatInt; the row of null pointers closes the table.
const AnnotationKeyDef StrandBiasAnnotator::keyTable[] = {
    {1, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_SB_TABLE", "1", "String", "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {2, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including reference)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Works on sums of log10 factorials because the factorials themselves overflow a double from 171!
// on. The product of the margin factorials is divided by those of the cells and of the total: {1,
// 1, 1, 1} gives 16 / 24, about 0.667. An empty table gives 1.
double hypergeometricProbability(const int table[4])
{
    int a = table[0], b = table[1], c = table[2], d = table[3];
    double x = log10Factorial(a + b) + log10Factorial(c + d) + log10Factorial(a + c) + log10Factorial(b + d) -
               log10Factorial(a) - log10Factorial(b) - log10Factorial(c) - log10Factorial(d) -
               log10Factorial(a + b + c + d);
    return std::exp(2.302585092994046 * x);
}

// Adds up the tables with the same margins that are no likelier than the given one. For {3, 0, 0,
// 3} the table itself has 0.05, the steps {2, 1, 1, 2} and {1, 2, 2, 1} have 0.45 and are left
// out, and {0, 3, 3, 0} adds another 0.05, so the result is 0.1.
double fisherExactTest(const int* total, int table[4])
{
    int64 N = static_cast<int64>(table[0]) + table[1] + table[2] + table[3];
    // With a total of 200, a table of 1000 reads has a cell of 300 cut to 60, while a table of 400
    // reads stays as it is. The product needs 64 bits, and the division truncates, so the scaled
    // sum may fall slightly short of the total.
    if (2 * static_cast<int64>(*total) < N)
        for (int i = 0; i < 4; ++i)
            table[i] = static_cast<int>(static_cast<int64>(table[i]) * *total / N);
    double p0 = hypergeometricProbability(table);
    // The small relative margin lets an equally likely table count even when rounding puts it just
    // above p0.
    double limit = p0 + 1e-10 * p0;
    double p = p0;
    int t[4];
    std::memcpy(t, table, sizeof t);
    // Moving one read off both diagonal cells keeps the row and column sums, and the walk ends
    // when one of them is empty. The second loop restarts from the given table and goes the other
    // way, so that table itself is counted once, through p0.
    while (t[0] > 0 && t[3] > 0) {
        --t[0], ++t[1], ++t[2], --t[3];
        double q = hypergeometricProbability(t);
        if (q <= limit)
            p += q;
    }
    std::memcpy(t, table, sizeof t);
    while (t[1] > 0 && t[2] > 0) {
        ++t[0], --t[1], --t[2], ++t[3];
        double q = hypergeometricProbability(t);
        if (q <= limit)
            p += q;
    }
    // Rounding can carry the sum slightly past 1.
    return std::min(1.0, p);
}

// An even table such as {9, 9, 9, 9} becomes four tens: R is 1, ratio is 2, both strand ratios are
// 1, and the result is ln 2, about 0.693. An empty table gives the same value.
double symmetricOddsRatio(int table[4])
{
    // Without the added 1, an empty cell could lead to a division by zero below.
    for (int i = 0; i < 4; ++i)
        ++table[i];
    // Products of counts overflow 32 bits at realistic depths.
    double a = table[0], b = table[1], c = table[2], d = table[3];
    double R = (a * d) / (b * c);
    // Adding the reciprocal makes the result the same when the two strands are swapped.
    double ratio = R + 1 / R;
    double refRatio = std::min(a, b) / std::max(a, b);
    double altRatio = std::min(c, d) / std::max(c, d);
    return std::log(ratio * refRatio / altRatio);
}

static void addTable(int* to, const int* from)
{
    for (int i = 0; i < 4; ++i)
        to[i] += from[i];
}

static int tableSum(const int* t)
{
    return t[0] + t[1] + t[2] + t[3];
}

// A p-value of 0.1 gives 10. For a p-value of 1 the product is negative zero, and std::max then
// returns its first argument, plain 0.
static double phredFS(double p)
{
    return std::max(0.0, -10.0 * std::log10(p));
}

// AS_SOR and AS_FS of every kept ALT from a per-allele forward/reverse table.
static void writeAlleleSpecific(const Annotator& an, VCFRecord& record, const VariantSite& site, const int* allele,
                                size_t nAlleles, const int* total)
{
    for (size_t a = 1; a < nAlleles; ++a) {
        if (!site.isKept(a))
            continue;
        // Two copies are needed because the odds ratio increments its table and the Fisher test
        // may scale its own.
        int t1[4] = {allele[0], allele[1], allele[2 * a], allele[2 * a + 1]};
        int t2[4] = {allele[0], allele[1], allele[2 * a], allele[2 * a + 1]};
        an.addInfo(record, "AS_SOR", "%.3f", symmetricOddsRatio(t1));
        an.addInfo(record, "AS_FS", "%.3f", phredFS(fisherExactTest(total, t2)));
    }
}

void StrandBiasAnnotator::annotatePileup(VCFRecord& record, const VariantSite& site) const
{
    int sorTable[4] = {0, 0, 0, 0};
    int fsTable[4] = {0, 0, 0, 0};
    int fsTable2[4] = {0, 0, 0, 0};
    size_t nAlleles = site.numAlts() + 1;
    size_t nSamples = site.numSamples();
    uint32_t pos = static_cast<uint32_t>(site.pos);
    int seen = 0;
    char refBase = site.ref->bases[0];
    for (size_t s = 0; s < nSamples; ++s) {
        int T[4] = {0, 0, 0, 0}, Q[4] = {0, 0, 0, 0};
        for (const Read* read : *site.pileup) {
            // Stopping here relies on the pileup being ordered by start position.
            if (read->pos > pos)
                break;
            // The end is exclusive: a read whose end equals pos does not cover the site.
            if (read->end <= pos || readSampleIndex(*read) != static_cast<int>(s))
                continue;
            // Counted before the quality checks, so a site whose reads are all rejected still gets
            // values from empty tables: FS 0 and SOR 0.693.
            ++seen;
            // A read stored without qualities is no evidence for either
            // allele on either strand.
            if (read->mapq < 1 || read->mapq > 254 || read->storedWithoutQuals())
                continue;
            uint8_t bq = 0;
            char b = readBaseAt(*read, pos, &bq);
            if (!b || bq <= 5)
                continue;
            int cell;
            if (b == refBase) {
                cell = 0;
            } else {
                // The kept ALTs share cells 2 and 3, and a base that matches neither REF nor a
                // kept ALT is dropped.
                cell = -1;
                for (size_t a = 1; a < nAlleles && cell < 0; ++a)
                    if (site.isKept(a) && (*site.alts)[a - 1].bases[0] == b)
                        cell = 2;
                if (cell < 0)
                    continue;
            }
            cell += (read->flag & BAM_FREVERSE) ? 1 : 0;
            ++T[cell];
            // Q holds the stricter subset of T: a read with mapping quality 60 and base quality 12
            // counts in T alone.
            if (std::min<int>(read->mapq, bq) > 16)
                ++Q[cell];
        }
        if (tableSum(T) > 0)
            addTable(sorTable, T);
        if (tableSum(T) > 2)
            addTable(fsTable, T);
        // Q is tested on its own sum, so a sample can enter fsTable without entering fsTable2.
        if (tableSum(Q) > 2)
            addTable(fsTable2, Q);
    }
    if (seen == 0)
        return;
    // Taking the larger p-value means that a high FS needs bias in both the full and the stricter
    // table.
    double p = std::max(fisherExactTest(&fisherTotal, fsTable2), fisherExactTest(&fisherTotal, fsTable));
    addInfo(record, "FS", "%.3f", phredFS(p));
    addInfo(record, "SOR", "%.3f", symmetricOddsRatio(sorTable));
}

void StrandBiasAnnotator::annotateClips(VCFRecord& record, const VariantSite& site) const
{
    int sorTable[4] = {0, 0, 0, 0};
    int fsTable[4] = {0, 0, 0, 0};
    size_t nAlleles = site.numAlts() + 1;
    size_t nSamples = site.numSamples();
    const std::vector<std::string>* names = site.header ? &site.header->samples : nullptr;
    // These buffers keep their contents between calls on a thread, so they are reset with assign
    // before use.
    thread_local std::vector<int> sac, asT, siteAS;
    siteAS.assign(2 * nAlleles, 0);
    int seen = 0;
    bool wantSAC = formatEnabled("SAC"), wantSB = formatEnabled("SB");
    for (size_t s = 0; s < nSamples; ++s) {
        sac.assign(2 * nAlleles, 0);
        asT.assign(2 * nAlleles, 0);
        int sb[4] = {0, 0, 0, 0};
        for (size_t j = 0; j < site.readClips->size(); ++j) {
            const Read* read = site.readClips->read(j);
            if (readSampleIndex(*read) != static_cast<int>(s))
                continue;
            ++seen;
            int reverse = (read->flag & BAM_FREVERSE) ? 1 : 0;
            const double* row = site.likelihoodRow(j);
            double m = 0;
            // SAC takes its allele from this call and the other counts from the one below, so the
            // totals of SAC and SB need not agree.
            int a = bestKeptAllele(*site.alts, row, &m);
            if (a >= 0 && m > 0.2)
                ++sac[2 * a + reverse];
            double m2 = 0;
            int b = bestAlleleIfKept(*site.alts, row, &m2);
            if (b >= 0 && m2 > 0.2) {
                // A reverse read for allele 2 goes to sb[3], which pools the ALTs, and to asT[5],
                // which keeps them apart.
                ++sb[(b == 0 ? 0 : 2) + reverse];
                ++asT[2 * b + reverse];
            }
        }
        const char* name = (*names)[s].c_str();
        if (wantSAC)
            for (size_t i = 0; i < nAlleles; ++i)
                if (site.isKept(i)) {
                    record.addFormatInt(name, "SAC", sac[2 * i]);
                    record.addFormatInt(name, "SAC", sac[2 * i + 1]);
                }
        if (wantSB)
            for (int i = 0; i < 4; ++i)
                record.addFormatInt(name, "SB", sb[i]);
        if (tableSum(sb) > 0)
            addTable(sorTable, sb);
        if (tableSum(sb) > 2)
            addTable(fsTable, sb);
        int asSum = 0;
        for (int v : asT)
            asSum += v;
        if (asSum > 2)
            for (size_t i = 0; i < asT.size(); ++i)
                siteAS[i] += asT[i];
    }
    // SAC and SB are already written at this point, zeros included; an empty site lacks just the
    // INFO values.
    if (seen == 0)
        return;
    double p = fisherExactTest(&fisherTotal, fsTable);
    double sor = symmetricOddsRatio(sorTable);
    if (!gvcfMode) {
        if (infoEnabled("AS_FS") || infoEnabled("AS_SOR"))
            writeAlleleSpecific(*this, record, site, siteAS.data(), nAlleles, &fisherTotal);
    } else if (infoEnabled("AS_SB_TABLE")) {
        thread_local ASSumRawData<int> table("AS_SB_TABLE", 2);
        table.values.clear();
        // Pairs of dropped alleles are left out, so the groups in the text follow the kept alleles
        // in order.
        for (size_t i = 0; i < nAlleles; ++i)
            if (site.isKept(i)) {
                table.values.push_back(siteAS[2 * i]);
                table.values.push_back(siteAS[2 * i + 1]);
            }
        thread_local std::string text;
        table.formatValue(text);
        addInfo(record, "AS_SB_TABLE", "%s", text.c_str());
    }
    addInfo(record, "FS", "%.3f", phredFS(p));
    addInfo(record, "SOR", "%.3f", sor);
}

void StrandBiasAnnotator::annotateJoint(VCFRecord& record, const VariantSite& site) const
{
    int sorTable[4] = {0, 0, 0, 0};
    int fsTable[4] = {0, 0, 0, 0};
    size_t nAlleles = site.numAlts() + 1;
    size_t nSamples = site.numSamples();
    const std::vector<std::string>* names = site.header ? &site.header->samples : nullptr;
    if (infoEnabled("AS_FS") || infoEnabled("AS_SOR")) {
        const VCFValueList& raw = record.getInfo("AS_SB_TABLE");
        if (!raw.empty()) {
            thread_local ASSumRawData<int> table("AS_SB_TABLE", 2);
            thread_local std::vector<int> amap;
            table.reset();
            amap.resize(nAlleles);
            // The identity map keeps the groups of the text in the record's own allele order.
            for (size_t i = 0; i < nAlleles; ++i)
                amap[i] = static_cast<int>(i);
            // A value without one pair per allele cannot be split by allele.
            if (table.accumulate(amap, raw[0].data(), raw[0].size()) && table.values.size() == 2 * nAlleles) {
                // The old values go only after the table has parsed with the right size; otherwise
                // the record keeps them.
                record.removeInfo("AS_FS");
                record.removeInfo("AS_SOR");
                writeAlleleSpecific(*this, record, site, table.values.data(), nAlleles, &fisherTotal);
            }
        }
    }
    // The raw table is removed whether or not it was used, and only after the block above has read
    // it from the record.
    record.removeInfo("AS_SB_TABLE");
    int samples = 0;
    for (size_t s = 0; s < nSamples; ++s) {
        const char* name = (*names)[s].c_str();
        const VCFValueList& sbValues = record.getFormat(name, "SB");
        if (site.hasData(s) && !sbValues.empty()) {
            // Four comma-separated counts, as one text or as a list of values;
            // absent ones are 0.
            int t[4] = {0, 0, 0, 0};
            // The index carries over between values, so the single text "10,5,3,2" and the list
            // 10, 5, 3, 2 fill the same four cells.
            int i = 0;
            for (const std::string& v : sbValues) {
                const char* p = v.c_str();
                while (i < 4 && *p) {
                    char* end;
                    t[i++] = static_cast<int>(std::strtol(p, &end, 10));
                    if (*end != ',')
                        break;
                    p = end + 1;
                }
                if (i >= 4)
                    break;
            }
            if (tableSum(t) > 0)
                addTable(sorTable, t);
            if (tableSum(t) > 2)
                addTable(fsTable, t);
            ++samples;
        }
        // Also removed for samples without data, whose counts were not used.
        record.removeFormat(name, "SB");
    }
    // Without a usable SB the FS and SOR that came with the record stay in place.
    if (samples == 0)
        return;
    record.removeInfo("FS");
    record.removeInfo("SOR");
    double p = fisherExactTest(&fisherTotal, fsTable);
    addInfo(record, "FS", "%.3f", phredFS(p));
    addInfo(record, "SOR", "%.3f", symmetricOddsRatio(sorTable));
}

// The pileup serves sites whose mask is exactly VARIANT_SNP; a site that mixes types goes on to
// the read clips or, without them, to the joint path.
void StrandBiasAnnotator::annotate(VCFRecord& record, const VariantSite& site) const
{
    if (site.typeMask == VARIANT_SNP && site.pileup)
        annotatePileup(record, site);
    else if (site.readClips)
        annotateClips(record, site);
    else
        annotateJoint(record, site);
}

// The key sets are converted before the base class gets the header. In gVCF mode a request for FS
// or SOR alone is enough to switch to SB; in the other mode a request for SB brings in both
// scores.
void StrandBiasAnnotator::addHeaderLines(VCFHeader& header)
{
    if (gvcfMode) {
        if (infoKeys.count("FS") || infoKeys.count("SOR")) {
            infoKeys.erase("FS");
            infoKeys.erase("SOR");
            formatKeys.insert("SB");
        }
        if (infoKeys.count("AS_FS") || infoKeys.count("AS_SOR")) {
            infoKeys.erase("AS_FS");
            infoKeys.erase("AS_SOR");
            infoKeys.insert("AS_SB_TABLE");
        }
    } else {
        // erase returns the number of keys removed, so the scores are added only if SB was
        // requested.
        if (formatKeys.erase("SB")) {
            infoKeys.insert("FS");
            infoKeys.insert("SOR");
        }
        if (infoKeys.erase("AS_SB_TABLE")) {
            infoKeys.insert("AS_FS");
            infoKeys.insert("AS_SOR");
        }
    }
    Annotator::addHeaderLines(header);
}

// AS_SB_TABLE is summed as two integers per allele, forward and reverse; other keys are combined
// by median. The caller takes ownership of the new object.
Annotator::RawData* StrandBiasAnnotator::createRawData(const char* key)
{
    if (!std::strcmp(key, "AS_SB_TABLE"))
        return new ASSumRawData<int>(key, 2);
    return new MedianRawData(key);
}
