/*
 * Gathers alignment summary counts from reads and turns them into one tab-separated table row. The
 * constructor settles the adapter list and passes it to a metric builder; the adapters are matched
 * as 16-base pieces. handleRead sends each primary read through the adapter, chimera and
 * base-by-base steps, which only add to raw sums and to two growing histograms. Since everything
 * stored per read is a sum, merge can add partial results together, and finalize must run after
 * the last merge because it derives the ratios and the bad-cycle count. lines then prints counts
 * and ratios in column order under the names from titles.
 */
#include "algo/metrics/alignmentstat.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>

#include "algo/algo/optionparser.h"
#include "algo/metrics/histogrammedian.h"
#include "algo/metrics/metricsetup.h"
#include "readdata/bam/bamrecord.h"

namespace {

// The repeated entries cost nothing, as buildAdapterKmers gathers its pieces in a set. Of the
// entry with a run of N, only the 16-base windows holding at most one N are used.
const char* const defaultAdapters[] = {
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
    "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
    "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
    "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
};

const OptionEntry alignmentStatOptions[] = {
    {"adapter_seq", 1, 0, "Comma separated list of adapters\n(default: 6 illumina adapters)"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<AlignmentStat> alignmentStatBuilder("AlignmentStat");

// Length of the adapter pieces, and so the shortest adapter or read that can take part in a match.
const int kmerLength = 16;

// Which of the 21 columns print as doubles.
bool isRatio(int column)
{
    // A column listed here is printed from `ratios`, any other from `counts`, so finalize must
    // store a column's value in the array this switch picks. The median is listed because it is
    // kept as a double, though it is no ratio.
    switch (column) {
    case AlignmentSummaryMetric::PCT_PF_READS:
    case AlignmentSummaryMetric::PCT_PF_READS_ALIGNED:
    case AlignmentSummaryMetric::PF_HQ_MEDIAN_MISMATCHES:
    case AlignmentSummaryMetric::PF_MISMATCH_RATE:
    case AlignmentSummaryMetric::PF_HQ_ERROR_RATE:
    case AlignmentSummaryMetric::PF_INDEL_RATE:
    case AlignmentSummaryMetric::MEAN_READ_LENGTH:
    case AlignmentSummaryMetric::PCT_READS_ALIGNED_IN_PAIRS:
    case AlignmentSummaryMetric::STRAND_BALANCE:
    case AlignmentSummaryMetric::PCT_CHIMERAS:
    case AlignmentSummaryMetric::PCT_ADAPTER:
        return true;
    default:
        return false;
    }
}

bool isNoCall(char b)
{
    return b == 'N' || b == 'n' || b == '.';
}

// Adds element by element, growing `into` first when `from` is longer: {1, 2} plus {0, 0, 3} gives
// {1, 2, 3}. A shorter `from` leaves the tail of `into` as it was.
void addCounts(std::vector<int64>& into, const std::vector<int64>& from)
{
    if (into.size() < from.size())
        into.resize(from.size(), 0);
    for (size_t k = 0; k < from.size(); ++k)
        into[k] += from[k];
}

}  // namespace

// Splits at commas and keeps empty pieces: "ACG,,T" gives three entries, the middle one empty.
// Such a piece is harmless later, being too short to yield a k-mer. Empty text gives no entries
// rather than one empty one.
std::vector<std::string> parseAdapterList(const std::string& text)
{
    std::vector<std::string> out;
    if (text.empty())
        return out;
    size_t p = 0;
    for (;;) {
        size_t comma = text.find(',', p);
        out.push_back(text.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
        if (comma == std::string::npos)
            break;
        p = comma + 1;
    }
    return out;
}

// Reverses first, then swaps the letters in place: "AACN" becomes "NCAA", then "NGTT". Letters
// other than upper-case A, C, G and T stay as they are.
std::string reverseComplement(const std::string& kmer)
{
    std::string out(kmer.rbegin(), kmer.rend());
    for (char& c : out) {
        switch (c) {
        case 'A':
            c = 'T';
            break;
        case 'C':
            c = 'G';
            break;
        case 'G':
            c = 'C';
            break;
        case 'T':
            c = 'A';
            break;
        default:
            break;
        }
    }
    return out;
}

// Slides a 16-base window over each adapter and keeps every window with its reverse complement,
// sorted and without repeats. An adapter of 20 bases has 5 windows, so it gives at most 10 k-mers.
std::vector<std::string> buildAdapterKmers(const std::vector<std::string>& adapters)
{
    std::set<std::string> kmers;
    for (const std::string& a : adapters) {
        // Written as a sum because a.size() is unsigned: a.size() - kmerLength would wrap for an
        // adapter shorter than 16.
        for (size_t i = 0; i + kmerLength <= a.size(); ++i) {
            std::string k = a.substr(i, kmerLength);
            size_t ns = 0;
            for (char c : k)
                ns += c == 'N';
            // matchesAdapter compares letters literally, so an N spends the one mismatch it allows
            // against a called base. With two, the k-mer could not match a read of called bases.
            if (ns > 1)
                continue;
            kmers.insert(k);
            kmers.insert(reverseComplement(k));
        }
    }
    return std::vector<std::string>(kmers.begin(), kmers.end());
}

// Compares only the first 16 bases of the read with each k-mer and accepts one mismatch. An
// adapter that begins further into the read is found only if the read's start lies within the
// adapter too. Without k-mers the answer is false.
bool matchesAdapter(const std::vector<std::string>& kmers, const char* bases, int32 length)
{
    // The loop below reads 16 bases without looking at `length` again.
    if (length < kmerLength)
        return false;
    for (const std::string& k : kmers) {
        int differ = 0;
        for (int i = 0; i < kmerLength && differ <= 1; ++i)
            differ += k[i] != bases[i];
        if (differ <= 1)
            return true;
    }
    return false;
}

ReadMetrics* AlignmentSummaryMetricBuilder::create() const
{
    return new AlignmentSummaryMetric(this);
}

ReadMetrics* MultiCategroyAlignmentSummaryMetricBuilder::create() const
{
    return new MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>(builder);
}

// Cycles are 1-based, so slot 0 stays zero. The vector grows to the highest cycle seen; a negative
// cycle would turn into a huge size in the cast.
void AlignmentSummaryMetric::addBadCycle(int32 cycle)
{
    if (badCycles.size() <= static_cast<size_t>(cycle))
        badCycles.resize(static_cast<size_t>(cycle) + 1, 0);
    ++badCycles[static_cast<size_t>(cycle)];
}

// Secondary and supplementary records leave before any counter moves, so a read with several
// alignments counts once, by its primary record. Reads that fail the vendor check still count in
// the total, the length sum and the bad cycles.
void AlignmentSummaryMetric::handleRead(const BAMRead& read, const RefWindow& ref)
{
    uint16_t flag = read.flag;
    if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY))
        return;
    int32 length = read.length;
    counts[TOTAL_READS] += 1;
    readLengthSum += length;
    bool pf = !(flag & BAM_FQCFAIL);
    bool mapped = !(flag & BAM_FUNMAP);
    bool reverse = flag & BAM_FREVERSE;
    const char* bases = read.bases();
    if (pf) {
        counts[PF_READS] += 1;
        const uint8_t* xn = read.record.findAux("XN");
        // The first byte of the tag is its type letter; only integer types go on to auxToInt.
        if (xn && strchr("cCsSiI", static_cast<char>(xn[0])) && auxToInt(xn) == 1)
            counts[PF_NOISE_READS] += 1;
        if (!mapped) {
            if (matchesAdapter(params->adapterKmers, bases, length))
                adapterReads += 1;
        } else {
            counts[PF_READS_ALIGNED] += 1;
            if (!reverse)
                forwardAlignedReads += 1;
            chimeraAccounting(read, read.mapq >= 20);
        }
    }
    // These reads have no base comparison, so their no-calls are recorded here over the full
    // length. For the rest, alignedBases records bad cycles, and only at aligned bases.
    if (!pf || !mapped) {
        for (int32 i = 0; i < length; ++i) {
            // A reverse read is stored turned round, so its last stored base was sequenced first:
            // with length 100, index 0 is cycle 100 and index 99 is cycle 1.
            if (isNoCall(bases[i]))
                addBadCycle(reverse ? length - i : i + 1);
        }
        return;
    }
    alignedBases(read, ref, read.mapq >= 20);
}

// Walks the aligned blocks against the reference, then the indels in a second pass. `hq` limits
// the PF_HQ columns and the per-read mismatch number; mismatchingBases, bad cycles and indels take
// in reads of every mapping quality.
void AlignmentSummaryMetric::alignedBases(const BAMRead& read, const RefWindow& ref, bool hq)
{
    if (hq)
        counts[PF_HQ_ALIGNED_READS] += 1;
    int64 mismatches = 0;
    const char* bases = read.bases();
    const uint8_t* quals = read.quals();
    int32 length = read.length;
    bool reverse = read.flag & BAM_FREVERSE;
    // A record stored without qualities has no Q20 base: a bar no quality
    // reaches keeps the loop free of a test.
    const int q20 = read.storedWithoutQuals() ? 256 : 20;
    // The compare reads the step's reference directly; past the window's
    // end (a contig end) no base is compared.
    CigarBlockIter it;
    CigarBlockIter::init(read, it, read.pos, std::min(read.end, ref.end), CIGAR_CLASS_MATCH);
    while (CigarBlockIter::next(read, it)) {
        // The window must begin at or before the block, since the offset is taken from ref.start.
        const char* refBase = ref.bases + (it.blockRefStart - ref.start);
        for (int32 i = it.blockReadStart; i < it.readCursor; ++i, ++refBase) {
            counts[PF_ALIGNED_BASES] += 1;
            if (hq) {
                counts[PF_HQ_ALIGNED_BASES] += 1;
                if (quals[i] >= q20)
                    counts[PF_HQ_ALIGNED_Q20_BASES] += 1;
            }
            char b = bases[i];
            int32 cycle = reverse ? length - i : i + 1;
            // Reference letters are upper case, and so are decoded bases.
            if ((b & ~0x20) != (*refBase & ~0x20)) {
                mismatchingBases += 1;
                mismatches += hq;
                addBadCycle(cycle);
            } else if (isNoCall(b)) {
                // An N over a reference N is no mismatch, yet the cycle still counts as bad.
                addBadCycle(cycle);
            }
        }
    }
    // Each read that gets here adds one entry. For a read without `hq`, `mismatches` stayed 0, so
    // it lands in slot 0.
    if (mismatchHistogram.size() <= static_cast<size_t>(mismatches))
        mismatchHistogram.resize(static_cast<size_t>(mismatches) + 1, 0);
    ++mismatchHistogram[static_cast<size_t>(mismatches)];

    // Adds one per block whatever its length, and runs to the read's own end, as no reference base
    // is needed.
    CigarBlockIter::init(read, it, read.pos, read.end, CIGAR_CLASS_INS | CIGAR_CLASS_DEL);
    while (CigarBlockIter::next(read, it))
        indelEvents += 1;
}

// A read with a mapped mate is judged on how the pair lies; an unpaired read, or one whose mate is
// unmapped, is judged on its SA tag alone and only with `hq`.
void AlignmentSummaryMetric::chimeraAccounting(const BAMRead& read, bool hq)
{
    uint16_t flag = read.flag;
    const BamRecord& record = read.record;
    if ((flag & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED) {
        counts[READS_ALIGNED_IN_PAIRS] += 1;
        const uint8_t* mq = record.findAux("MQ");
        // With an MQ tag both ends need at least 20: 60 with a mate of 10 is left out. Without the
        // tag the read is a candidate whatever its own quality. READS_ALIGNED_IN_PAIRS has already
        // been raised in either case.
        if (mq && !(read.mapq >= 20 && auxToInt(mq) >= 20))
            return;
        chimeraCandidates += 1;
        bool reverse = flag & BAM_FREVERSE;
        int64 tlen = read.isize;
        // One sign is enough: too long an insert, different contigs, both ends on the same strand,
        // a pair facing outwards, or an SA tag. A forward read with a template length of -50 fails
        // the outward test, as does a reverse read whose mate starts at or past its end.
        bool chimeric = (tlen < 0 ? -tlen : tlen) > params->maxInsertSize ||
                        read.contigName() != read.mateContigName() ||
                        reverse == static_cast<bool>(flag & BAM_FMREVERSE) ||
                        // Signed: a mate ahead of a forward read near the contig start
                        // must not wrap round to a distant position.
                        (!reverse && static_cast<int64>(read.pos) + tlen <= static_cast<int64>(read.pos)) ||
                        (reverse && static_cast<uint32>(read.mpos) >= read.end) || record.findAux("SA");
        chimeras += chimeric;
    } else if (hq) {
        chimeraCandidates += 1;
        chimeras += record.findAux("SA") != nullptr;
    }
}

// Takes raw sums only and leaves `ratios` alone, so finalize has to follow. The summed BAD_CYCLES
// slot does no harm, since finalize overwrites it. An `other` of another type makes the cast throw
// std::bad_cast.
void AlignmentSummaryMetric::merge(const ReadMetrics& other)
{
    const AlignmentSummaryMetric& o = dynamic_cast<const AlignmentSummaryMetric&>(other);
    adapterReads += o.adapterReads;
    forwardAlignedReads += o.forwardAlignedReads;
    chimeraCandidates += o.chimeraCandidates;
    chimeras += o.chimeras;
    readLengthSum += o.readLengthSum;
    indelEvents += o.indelEvents;
    mismatchingBases += o.mismatchingBases;
    addCounts(badCycles, o.badCycles);
    addCounts(mismatchHistogram, o.mismatchHistogram);
    for (int c = 0; c < COLUMN_COUNT; ++c)
        counts[c] += o.counts[c];
}

void AlignmentSummaryMetric::reset()
{
    adapterReads = forwardAlignedReads = chimeraCandidates = chimeras = readLengthSum = indelEvents = mismatchingBases =
        0;
    // clear() keeps the storage: the scratch object is reset for every read.
    badCycles.clear();
    mismatchHistogram.clear();
    memset(counts, 0, sizeof counts);
    // finalize skips a ratio whose guarded denominator is 0, so the zero set here is what gets
    // printed for it.
    memset(ratios, 0, sizeof ratios);
}

void AlignmentSummaryMetric::finalize()
{
    int64 total = counts[TOTAL_READS];
    if (total == 0)
        return;
    int64 pf = counts[PF_READS], aligned = counts[PF_READS_ALIGNED], alignedBases = counts[PF_ALIGNED_BASES];
    ratios[PCT_PF_READS] = static_cast<double>(pf) / total;
    // Unguarded: a run whose reads all failed the vendor check prints NaN.
    ratios[PCT_ADAPTER] = static_cast<double>(adapterReads) / static_cast<double>(pf);
    ratios[MEAN_READ_LENGTH] = static_cast<double>(readLengthSum) / total;
    int64 bad = 0;
    // A cycle is bad when at least 80% of all reads had a mismatch or no-call there: with 10
    // reads, 8 is enough and 7 is not. Reads too short to reach the cycle stay in the denominator.
    for (int64 c : badCycles)
        bad += static_cast<double>(c) / total >= 0.8;
    counts[BAD_CYCLES] = bad;
    if (pf > 0)
        ratios[PCT_PF_READS_ALIGNED] = static_cast<double>(aligned) / pf;
    if (aligned > 0) {
        ratios[PCT_READS_ALIGNED_IN_PAIRS] = static_cast<double>(counts[READS_ALIGNED_IN_PAIRS]) / aligned;
        ratios[STRAND_BALANCE] = static_cast<double>(forwardAlignedReads) / aligned;
    }
    if (chimeraCandidates > 0)
        ratios[PCT_CHIMERAS] = static_cast<double>(chimeras) / chimeraCandidates;
    if (alignedBases > 0) {
        ratios[PF_MISMATCH_RATE] = static_cast<double>(mismatchingBases) / alignedBases;
        ratios[PF_INDEL_RATE] = static_cast<double>(indelEvents) / alignedBases;
    }
    ratios[PF_HQ_MEDIAN_MISMATCHES] = histogramMedian(mismatchHistogram);
    if (counts[PF_HQ_ALIGNED_BASES] > 0) {
        double errors = 0;
        // Recovers the total of HQ mismatches from the histogram: {5, 2, 1} gives 0*5 + 1*2 + 2*1
        // = 4, which over 400 HQ bases is 0.01.
        for (size_t m = 0; m < mismatchHistogram.size(); ++m)
            errors += static_cast<double>(m) * static_cast<double>(mismatchHistogram[m]);
        ratios[PF_HQ_ERROR_RATE] = errors / counts[PF_HQ_ALIGNED_BASES];
    }
}

void AlignmentSummaryMetric::titles(std::vector<std::string>& out) const
{
    // The names must stand in the order of the column enum, which is how lines walks the values.
    // The closing tab matches the one after each cell.
    out.assign(1, "TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\tPCT_PF_READS_ALIGNED\t"
                  "PF_ALIGNED_BASES\tPF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\t"
                  "PF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\tPF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\t"
                  "READS_ALIGNED_IN_PAIRS\tPCT_READS_ALIGNED_IN_PAIRS\tBAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\t"
                  "PCT_ADAPTER\t");
}

void AlignmentSummaryMetric::lines(std::vector<std::vector<std::string>>& out) const
{
    std::string line;
    char cell[64];
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        if (isRatio(c))
            snprintf(cell, sizeof cell, "%lf\t", ratios[c]);
        else
            snprintf(cell, sizeof cell, "%" PRId64 "\t", counts[c]);
        line += cell;
    }
    out.assign(1, std::vector<std::string>(1, line));
}

int64 AlignmentSummaryMetric::size() const
{
    // Uses capacity, not size, because reset keeps the vectors' storage.
    return static_cast<int64>(sizeof(*this) + (badCycles.capacity() + mismatchHistogram.capacity()) * sizeof(int64));
}

// With help printed it returns before an output is opened or a metric added. The builder is made
// last, since the option callback may still replace the adapters.
AlignmentStat::AlignmentStat(AlgoSettings* settings, int argc, char** argv) : ReadMetricsAlgo(settings, argv[0])
{
    std::vector<std::string> adapters(std::begin(defaultAdapters), std::end(defaultAdapters));
    OptionParser parser;
    parser.addTable(alignmentStatOptions);
    if (printHelp("[algo_options] aln_metrics.txt", &parser))
        return;
    int first =
        parseMetricOptions(parser, argc, argv, name, ": invalid option ", true, [&](const char*, const char* value) {
            // The given list replaces the defaults instead of adding to them.
            adapters = parseAdapterList(value);
            // Read bases are upper-case A, C, G, T or N: an adapter
            // of anything else matched no read, without a word.
            for (const std::string& a : adapters)
                if (a.find_first_not_of("ACGTN") != std::string::npos)
                    throw std::invalid_argument(name + ": invalid adapter_seq " + value +
                                                " (bases A, C, G, T, N expected)");
        });
    openOutput(argc, argv, first);
    addMetric(new MultiCategroyAlignmentSummaryMetricBuilder(adapters));
}
