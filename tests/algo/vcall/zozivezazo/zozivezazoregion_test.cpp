// Zozivezazo's region calculation up to genotyping: candidate events of
// hand-made haplotypes, the read-haplotype matrix against direct scoring for
// any chunking and thread count, realigned and cut reads, and the haplotype
// BAM checked by samtools and pysam, also across step and shard seams.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "algo/assembler/cigarutils.h"
#include "algo/pairhmm/pairhmmlikelihood.h"
#include "algo/vcall/realignedread.h"
#include "algo/vcall/vcalltestkit.h"
#include "algo/vcall/zozivezazo/zozivezazo.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "readdata/bam/cigar.h"

namespace {

std::string entryText(const Zozivezazo::VarMap& map)
{
    std::string s;
    for (const auto& p : map)
        for (const Zozivezazo::VarMapEntry& e : p.second)
            s += std::to_string(p.first) + ":" + std::string(e.ref.bases, e.ref.length) + ">" +
                 std::string(e.alt.bases, e.alt.length) + "/" + std::to_string(e.haplotype) + "/" +
                 (e.alt.aux ? "indel" : "snp") + " ";
    return s;
}

}  // namespace

TEST(ZozivezazoRegion, CandidateEventsTable)
{
    //                                  100       110
    const Haplotype ref = makeHaplotype("ACGTACGTACGNAC", 100, 114, "14M", true);
    // A mismatch on the anchor base of an insertion: one entry over both,
    // marked as the mismatch.
    const Haplotype both = makeHaplotype("ACGAGGACGTACGNAC", 100, 114, "4M2I10M");
    // A SNP beside the reference's N, one against a lower-case base, and a
    // 2-base deletion.
    const Haplotype snps = makeHaplotype("ACGTACGTACTNgC", 100, 114, "14M");
    const Haplotype del = makeHaplotype("ACGTAGTACGNAC", 100, 114, "5M1D8M");
    const Haplotype ndel = makeHaplotype("ACGTACGTACGAC", 100, 114, "11M1D2M");
    std::vector<const Haplotype*> haps{&ref, &both, &snps, &del, &ndel};
    Zozivezazo::VarMap map;
    std::vector<Allele> views;
    EXPECT_EQ(collectCandidateEvents(haps, false, map, views), &ref);
    EXPECT_EQ(entryText(map), "103:T>AGG/1/snp 104:AC>A/3/indel 110:G>T/2/snp ");
    ASSERT_EQ(views.size(), 5u);
    EXPECT_EQ(views[0].aux, 1);
    EXPECT_EQ(views[1].aux, 0);
    EXPECT_EQ(views[1].length, 16);

    // With given alleles only positions already in the map take events.
    Zozivezazo::VarMap given;
    given[110].push_back(Zozivezazo::VarMapEntry{-1, Allele("G", 1), Allele("T", 1)});
    collectCandidateEvents(haps, true, given, views);
    EXPECT_EQ(entryText(given), "110:G>T/-1/snp 110:G>T/2/snp ");

    std::vector<const Haplotype*> noRef{&both};
    EXPECT_THROW(collectCandidateEvents(noRef, false, map, views), std::logic_error);
}

// The aligner turns three neighbouring substitutions into an insertion and a
// deletion of one length k; such a pair is taken as the substitutions it
// stands for when they lie within 2k + 1 bases, else it stays two indels.
TEST(ZozivezazoRegion, GapPairsAreSubstitutions)
{
    //                                  100  105
    const Haplotype ref = makeHaplotype("ACGTTCAAGTACGT", 100, 114, "14M", true);
    const struct {
        const char* bases;
        const char* cigar;
        const char* entries;
    } cases[] = {
        // CAA > GGC as 2I 1M 2D, and as 2D 1M 2I for CAA > AGG.
        {"ACGTTGGCGTACGT", "5M2I1M2D6M", "105:C>G/1/snp 106:A>G/1/snp 107:A>C/1/snp "},
        {"ACGTTAGGGTACGT", "5M2D1M2I6M", "105:C>A/1/snp 106:A>G/1/snp 107:A>G/1/snp "},
        // A mismatch between the two gaps is part of the stretch.
        {"ACGTTGGTATACGT", "5M2I2M2D5M", "105:C>G/1/snp 106:A>G/1/snp 107:A>T/1/snp 108:G>A/1/snp "},
        // Three aligned bases between one-base gaps: the differences lie
        // within three bases, or over four.
        {"ACGTTCCAATACGT", "5M1I3M1D5M", "106:A>C/1/snp 108:G>A/1/snp "},
        {"ACGTTGCAATACGT", "5M1I3M1D5M", "104:T>TG/1/indel 107:AG>A/1/indel "},
        // Lengths differ.
        {"ACGTTGGCAGTACGT", "5M2I1M1D7M", "104:T>TGG/1/indel 105:CA>C/1/indel "},
    };
    for (const auto& c : cases) {
        const Haplotype hap = makeHaplotype(c.bases, 100, 114, c.cigar);
        std::vector<const Haplotype*> haps{&ref, &hap};
        Zozivezazo::VarMap map;
        std::vector<Allele> views;
        collectCandidateEvents(haps, false, map, views);
        EXPECT_EQ(entryText(map), c.entries) << c.cigar;
    }
}

namespace {

struct TestRead {
    std::string bases;
    std::string quals;
    Cigar cigar;
    Read read;
    TestRead(Locus pos, const char* cigarText, int n) : bases(static_cast<size_t>(n), 'A'), quals(n, '\x1e')
    {
        cigar = parseCigarString(cigarText);
        read.name = "r";
        read.basesPtr = bases.data();
        read.qualsPtr = reinterpret_cast<uint8_t*>(&quals[0]);
        read.length = n;
        read.pos = pos;
        read.cigar = cigar.data();
        read.nCigar = static_cast<int32>(cigar.size());
        read.end = pos;
        for (uint32_t w : cigar)
            if (cigarConsumes(cigarOpOf(w)) & 2)
                read.end += cigarLenOf(w);
    }
    ReadClip clip(int readStart, int readEnd, Locus refStart, Locus refEnd)
    {
        ReadClip c{};
        c.read = &read;
        c.readStart = readStart;
        c.readEnd = readEnd;
        c.refStart = refStart;
        c.refEnd = refEnd;
        return c;
    }
};

std::string shown(const Read& r)
{
    return std::to_string(r.pos) + "-" + std::to_string(r.end) + " " + r.getCigarString();
}

}  // namespace

// Realigned reads consume exactly their clip: leading deletions move the
// start, end insertions become soft clips; reads that are not realigned keep
// their input alignment cut to the clip.
TEST(ZozivezazoRegion, RealignedAndCutReads)
{
    const struct {
        Locus start;
        const char* cigar;
        const char* expected;
    } realigned[] = {
        {100, "2D10M", "102-112 10M"},
        {100, "2I6M2I", "100-106 2S6M2S"},
        {100, "3M2D5M2I", "100-110 3M2D5M2S"},
        {100, "4M2D6M1D", "100-112 4M2D6M"},
    };
    for (const auto& c : realigned) {
        TestRead t(90, "20M", 20);
        ReadClip clip = t.clip(5, 15, 95, 105);
        RealignedRead r(clip, c.start, parseCigarString(c.cigar));
        EXPECT_EQ(shown(r), c.expected) << c.cigar;
        EXPECT_EQ(r.length, 10);
        EXPECT_EQ(clip.read, &r);
        EXPECT_EQ(clip.readStart, 0);
        EXPECT_EQ(clip.readEnd, 10);
        EXPECT_EQ(clip.refStart, r.pos);
        EXPECT_EQ(clip.refEnd, r.end);
        EXPECT_EQ(r.bases(), t.bases.data() + 5);
    }
    const struct {
        const char* cigar;
        int rs, re;
        Locus cs, ce;
        const char* expected;
    } cut[] = {
        {"3S10M2D5M", 5, 15, 102, 114, "102-114 8M2D2M"},
        // The clip reaches into the leading soft clip: those bases align.
        {"3S10M", 1, 13, 98, 110, "98-110 12M"},
        {"10M3S", 2, 13, 102, 113, "102-113 11M"},
        // Cut inside an insertion: it stays a soft clip at the end.
        {"5M3I5M", 0, 6, 100, 105, "100-105 5M1S"},
        {"5M3I5M", 6, 13, 105, 110, "105-110 2S5M"},
    };
    for (const auto& c : cut) {
        TestRead t(100, c.cigar, static_cast<int>(getReadLength(parseCigarString(c.cigar))));
        ReadClip clip = t.clip(c.rs, c.re, c.cs, c.ce);
        RealignedRead r(static_cast<const ReadClip&>(clip));
        EXPECT_EQ(shown(r), c.expected) << c.cigar << " " << c.rs << "-" << c.re;
        EXPECT_EQ(r.length, c.re - c.rs);
        EXPECT_EQ(getReadLength(Cigar(r.cigar, r.cigar + r.nCigar)), r.length);
        EXPECT_EQ(clip.read, &t.read);
    }
}

namespace {

std::string gRowsPath;
std::mutex gRowsLock;

std::string bitsOf(double v)
{
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    char buf[20];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(u));
    return buf;
}

// Per region its rows as bits, and every scored cell against a direct
// one-read scoring; "MISMATCH" lines for any difference.
void writeRows(const Zozivezazo::Engine& e, const Interval& span)
{
    const size_t H = e.hmmHaplotypes.size();
    std::string text = "R\t" + std::string(span.contig) + ":" + std::to_string(span.start) + "-" +
                       std::to_string(span.end) + "\t" + std::to_string(e.hmmReads.size()) + "x" + std::to_string(H) +
                       "\n";
    std::vector<PairHMMRead> one(1);
    std::vector<double> row(H);
    // Reads of one realignment chunk (200 reads) that repeat an earlier
    // read's bases and best haplotype: those a chunk realigns once.
    std::map<std::string, int> seenBases;
    int repeats = 0;
    for (size_t r = 0; r < e.hmmReads.size(); ++r) {
        if (r % 200 == 0)
            seenBases.clear();
        if (e.bestHaplotypes[r] >= 0)
            repeats += seenBases[std::to_string(e.bestHaplotypes[r]) + " " +
                                 std::string(e.hmmReads[r].bases, static_cast<size_t>(e.hmmReads[r].length))]++ > 0;
    }
    text += "D " + std::to_string(repeats) + "\n";
    for (size_t r = 0; r < e.hmmReads.size(); ++r) {
        const double* cells = e.likelihoods.data() + r * H;
        text += std::isnan(cells[0]) ? (std::signbit(cells[0]) ? "F" : "P") : "S";
        for (size_t h = 0; h < H; ++h)
            text += " " + bitsOf(cells[h]);
        // The realignment to the best haplotype.
        const ReadClip& moved = e.realignedClips[r];
        text += " best " + std::to_string(e.bestHaplotypes[r]) + " at " + std::to_string(moved.refStart) + " " +
                moved.read->getCigarString() + "\n";
        if (std::isnan(cells[0]))
            continue;
        one[0] = e.hmmReads[r];
        computeLikelihoodChunk(e.pairHmm, one, e.hmmHaplotypes, row.data(), 0, 1, 0);
        for (size_t h = 0; h < H; ++h)
            if (bitsOf(row[h]) != bitsOf(cells[h]))
                text += "MISMATCH " + std::to_string(r) + " " + std::to_string(h) + "\n";
    }
    std::lock_guard<std::mutex> lock(gRowsLock);
    FILE* f = fopen(gRowsPath.c_str(), "a");
    if (!f)
        throw std::runtime_error("cannot write " + gRowsPath);
    fputs(text.c_str(), f);
    fclose(f);
}

// "+span RxH" and "CHUNK ... split into n chunks" lines of debug bit 8:
// every region above the chunk size is split into ceil(R / ceil(c / H)).
int checkChunkLines(const std::string& err, long chunk)
{
    static const std::regex region(R"(^\+(\S+) R(\d+)xH(\d+)$)");
    static const std::regex split(R"(^CHUNK (\S+) R(\d+)xH(\d+) split into (\d+) chunks$)");
    std::istringstream in(err);
    std::string line;
    std::map<std::string, long> expected;
    std::set<std::string> seen;
    int splits = 0;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, region)) {
            const long R = std::stol(m[2]), H = std::stol(m[3]);
            if (chunk < R * H) {
                const long K = (chunk + H - 1) / H;
                expected[m[1]] = (R + K - 1) / K;
            }
        } else if (std::regex_match(line, m, split)) {
            ++splits;
            EXPECT_EQ(expected[m[1]], std::stol(m[4])) << line;
            seen.insert(m[1]);
        }
    }
    std::string unsplit;
    for (const auto& e : expected)
        if (!seen.count(e.first))
            unsplit += " " + e.first;
    EXPECT_EQ(unsplit, "") << "regions above the chunk size not split";
    return splits;
}

}  // namespace

// Every scored cell equals a direct one-read scoring, bit for bit, for any
// chunk size and thread count, and when the assembly jobs score the regions
// ahead; the rows (markers included) and the realignments are the same, also
// with every read realigned on its own instead of repeated bases taking the
// first read's result.
TEST(ZozivezazoRegion, MatrixIsTheSameForAnyChunking)
{
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    std::string first, firstCells;
    for (const char* threads : {"1", "8", "8ahead", "1alone"})
        for (const char* chunk : {"1", "100", "12800", "1000000000"}) {
            const bool alone = std::strcmp(threads, "1alone") == 0;
            if (alone && std::strcmp(chunk, "12800") != 0)
                continue;
            const std::string rows = dir.path(std::string("rows") + threads + "_" + chunk);
            const bool ahead = std::strcmp(threads, "8ahead") == 0;
            // The chunk trace (and the pair-HMM's per-read trace that comes
            // with it) on one run.
            const bool traced = std::strcmp(threads, "8") == 0 && std::strcmp(chunk, "100") == 0;
            ChildResult c = runDriver({"-t",
                                       ahead   ? "8"
                                       : alone ? "1"
                                               : threads,
                                       "-r", ref, "-i", bam, "--algo", "Zozivezazo", "--phmm_chunk_size", chunk,
                                       dir.path("o.vcf.gz")},
                                      [&]() {
                                          gRowsPath = rows;
                                          setenv("phmm", "fhrsse", 1);
                                          if (traced)
                                              setenv("dbgloc", "chr1:1-4000#8", 1);
                                          Zozivezazo::Engine::regionHook = writeRows;
                                          Zozivezazo::Engine::scoreAheadAlways = ahead;
                                          Zozivezazo::Engine::reuseRealignments = !alone;
                                      });
            // The traced run's error output starts with megabytes of
            // traces: its end tells why a run failed.
            ASSERT_EQ(c.status, 0) << threads << " " << chunk << ": "
                                   << c.err.substr(c.err.size() > 2000 ? c.err.size() - 2000 : 0);
            if (traced) {
                EXPECT_GE(checkChunkLines(c.err, std::stol(chunk)), 1);
            }
            // The pair-HMM's cells are the matrix's, however it is cut into
            // tasks and run: the benchmarks' cells per second rest on it.
            std::smatch cells;
            ASSERT_TRUE(std::regex_search(c.err, cells, std::regex("\npairhmm_cells: ([1-9][0-9]*) calls")))
                << threads << " " << chunk;
            if (firstCells.empty())
                firstCells = cells[1];
            else
                EXPECT_EQ(cells[1], firstCells) << threads << " " << chunk;
            const std::string text = readWhole(rows);
            EXPECT_EQ(text.find("MISMATCH"), std::string::npos) << threads << " " << chunk;
            EXPECT_NE(text.find("\nF "), std::string::npos) << "no filtered row";
            EXPECT_NE(text.find("\nS "), std::string::npos) << "no scored row";
            EXPECT_TRUE(std::regex_search(text, std::regex("\nD [1-9]"))) << "no repeated read realigned";
            // Engines append in any order: compare the regions sorted.
            std::vector<std::string> blocks;
            for (size_t at = 0; at < text.size();) {
                size_t next = text.find("\nR\t", at);
                next = next == std::string::npos ? text.size() : next + 1;
                blocks.push_back(text.substr(at, next - at));
                at = next;
            }
            std::sort(blocks.begin(), blocks.end());
            std::string sorted;
            for (const std::string& b : blocks)
                sorted += b;
            if (first.empty())
                first = sorted;
            else
                EXPECT_EQ(sorted, first) << threads << " " << chunk;
        }
}

namespace {

std::string gEvidencePath;

// Per tracking step its span and the bits of every sample row and depth
// count, one line.
void writeEvidence(const Zozivezazo::Engine& e, Locus from, Locus to)
{
    std::string text = "E " + std::to_string(from) + "-" + std::to_string(to);
    for (double v : e.sampleRows)
        text += " " + bitsOf(v);
    int informative = 0;
    for (Locus i = 0; i < to - from && i < e.depthCounts.size(); ++i) {
        text += " " + std::to_string(e.depthCounts[i]);
        informative += e.depthCounts[i] < 0;
    }
    text += " I " + std::to_string(informative) + "\n";
    FILE* f = fopen(gEvidencePath.c_str(), "a");
    if (!f)
        throw std::runtime_error("cannot write " + gEvidencePath);
    fputs(text.c_str(), f);
    fclose(f);
}

}  // namespace

// The evidence of sixteen plain bases at once (matching the reference,
// above the quality floor) is the evidence of each base on its own, bit for
// bit, beside mismatches, low qualities and clips; for both callers and two
// quality floors.
TEST(ZozivezazoRegion, EvidenceIsTheSameBaseByBase)
{
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    for (const char* algo : {"Zozivezazo", "Germlux"})
        for (const char* floor : {"10", "30"}) {
            std::string texts[2];
            for (int block = 0; block < 2; ++block) {
                const std::string path = dir.path(std::string("ev") + algo + floor + std::to_string(block));
                ChildResult c = runDriver(
                    {"-t", "1", "-r", ref, "-i", bam, "--algo", algo, "--min_base_qual", floor, dir.path("o.vcf.gz")},
                    [&]() {
                        gEvidencePath = path;
                        Zozivezazo::Engine::evidenceHook = writeEvidence;
                        Zozivezazo::Engine::blockEvidence = block == 1;
                    });
                ASSERT_EQ(c.status, 0) << c.err.substr(0, 2000);
                texts[block] = readWhole(path);
            }
            EXPECT_NE(texts[0].find(" I 0\n"), std::string::npos) << "no step without a mismatch";
            EXPECT_TRUE(std::regex_search(texts[0], std::regex(" I [1-9]"))) << "no mismatch";
            EXPECT_TRUE(texts[0] == texts[1]) << algo << " --min_base_qual " << floor;
        }
}

// Zozivezazo's profile caps soft-clip bands at its kernel extent, Germlux's
// at 50 bases (its engine clears band-pass); the profile's own tests show
// what each cap spreads.
TEST(ZozivezazoRegion, GermluxCapsSoftClipBandsAt50)
{
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    for (const char* algo : {"Zozivezazo", "Germlux"}) {
        const std::string path = dir.path(std::string("band") + algo);
        ChildResult c = runDriver({"-t", "1", "-r", ref, "-i", bam, "--algo", algo, dir.path("o.vcf.gz")}, [&]() {
            gEvidencePath = path;
            Zozivezazo::Engine::evidenceHook = [](const Zozivezazo::Engine& e, Locus, Locus) {
                FILE* f = fopen(gEvidencePath.c_str(), "w");
                if (!f)
                    throw std::runtime_error("cannot write " + gEvidencePath);
                fprintf(f, "%d %d\n", e.profile.bandPass ? 1 : 0, e.profile.kernelExtent());
                fclose(f);
            };
        });
        ASSERT_EQ(c.status, 0) << c.err.substr(0, 2000);
        const bool germlux = std::string(algo) == "Germlux";
        EXPECT_EQ(readWhole(path), germlux ? "0 100\n" : "1 100\n") << algo;
    }
}

namespace {

// Per tracking step the bits of every sample row, one line.
void writeEvidenceRows(const Zozivezazo::Engine& e, Locus from, Locus to)
{
    std::string text = "E " + std::to_string(from) + "-" + std::to_string(to);
    for (double v : e.sampleRows)
        text += " " + bitsOf(v);
    FILE* f = fopen(gEvidencePath.c_str(), "a");
    if (!f)
        throw std::runtime_error("cannot write " + gEvidencePath);
    fputs((text + "\n").c_str(), f);
    fclose(f);
}

}  // namespace

// Reads stored without qualities (QUAL *, 0xFF in every quality byte) add
// no activity evidence: 20 of them carrying a SNP beside 20 Q30 reference
// reads leave the evidence rows of the 20 alone (they weighed as
// quality-255 mismatches).
TEST(ZozivezazoRegion, ReadsWithoutQualitiesAddNoEvidence)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir dir;
    const std::string ref = writeRandomReference(dir.path("ref.fa"), "ctg1", 3000, 3);
    std::string texts[2];
    for (int with = 0; with < 2; ++with) {
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:ctg1\tLN:3000\n@RG\tID:r\tSM:S1\tPL:ILLUMINA\tLB:l\n";
        for (int i = 0; i < 20; ++i) {
            const int p = 1420 + 3 * i;
            std::string bases = ref.substr(static_cast<size_t>(p), 100);
            sam += "r" + std::to_string(i) + "\t0\tctg1\t" + std::to_string(p + 1) + "\t60\t100M\t*\t0\t0\t" + bases +
                   "\t" + std::string(100, '?') + "\tRG:Z:r\n";
            bases[static_cast<size_t>(1500 - p)] = bases[static_cast<size_t>(1500 - p)] == 'A' ? 'C' : 'A';
            if (with)
                sam += "q" + std::to_string(i) + "\t0\tctg1\t" + std::to_string(p + 1) + "\t60\t100M\t*\t0\t0\t" +
                       bases + "\t*\tRG:Z:r\n";
        }
        const std::string name = with ? "with" : "without", bam = dir.path(name + ".bam");
        writeWhole(dir.path(name + ".sam"), sam);
        shellOutput("samtools sort -o " + bam + " " + dir.path(name + ".sam") + " && samtools index " + bam);
        const std::string path = dir.path("ev" + name);
        ChildResult c = runDriver(
            {"-t", "1", "-r", dir.path("ref.fa"), "-i", bam, "--algo", "Zozivezazo", dir.path(name + ".vcf.gz")},
            [&]() {
                gEvidencePath = path;
                Zozivezazo::Engine::evidenceHook = writeEvidenceRows;
            });
        ASSERT_EQ(c.status, 0) << c.err.substr(0, 2000);
        texts[with] = readWhole(path);
    }
    ASSERT_FALSE(texts[0].empty());
    EXPECT_TRUE(texts[0] == texts[1]);
}

namespace {

std::string checkHapBam(const std::string& bamPath, const std::string& ref, const std::string& input = "",
                        const std::string& truth = "")
{
    return shellOutput("/usr/bin/python3 " + sourcePath("tests/algo/vcall/zozivezazo/hapbam_check.py") + " " + bamPath +
                       " " + ref + (input.empty() ? "" : " " + input + " " + truth));
}

// Records whose position lies at least `margin` from every multiple of
// `seam` (0: all), as SAM text.
std::string recordsAway(const std::string& bamPath, long seam, long margin)
{
    std::istringstream in(shellOutput("samtools view " + bamPath));
    std::string line, out;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string name, flag, contig;
        long pos = 0;
        f >> name >> flag >> contig >> pos;
        if (seam > 0) {
            const long d = pos % seam;
            if (d < margin || seam - d < margin)
                continue;
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace

// The slice's haplotype BAM: sorted, indexed like samtools would, fields and
// tags as written, realignment lowering the edits over the truth indels;
// the same records for any threads and chunking, and across step and shard
// seams away from them.
TEST(ZozivezazoRegion, HapBamOnTheSlice)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir dir;
    const std::string ref = sourcePath("tests/e2e/data/ref.fa"), bam = sourcePath("tests/e2e/data/sample.bam");
    const std::string truth = sourcePath("tests/e2e/data/truth.vcf.gz");
    auto run = [&](const std::string& name, std::vector<std::string> extra, std::vector<std::string> algoExtra = {}) {
        std::vector<std::string> args{"-r", ref, "-i", bam};
        args.insert(args.end(), extra.begin(), extra.end());
        for (const char* a : {"--algo", "Zozivezazo", "--bam_output"})
            args.push_back(a);
        args.push_back(dir.path(name + ".bam"));
        args.insert(args.end(), algoExtra.begin(), algoExtra.end());
        args.push_back(dir.path(name + ".vcf.gz"));
        DriverRun r = driver(dir, args);
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
        return dir.path(name + ".bam");
    };
    const std::string one = run("one", {"-t", "8"});
    shellOutput("samtools quickcheck " + one);
    const std::string report = checkHapBam(one, ref, bam, truth);
    EXPECT_EQ(report.substr(0, 3), "ok ") << report;
    printf("%s", report.c_str());
    const std::string all = recordsAway(one, 0, 0);
    EXPECT_EQ(recordsAway(run("t1", {"-t", "1"}), 0, 0), all);
    EXPECT_EQ(recordsAway(run("c1", {"-t", "8"}, {"--phmm_chunk_size", "1"}), 0, 0), all);

    {
        // Named "-", the BAM is standard output (a pipe here), read by
        // samtools as the file's records; its index is "-.bai" in the
        // current folder, and answers samtools' region queries as the
        // index of the BAM written to a file does (it had none).
        ChildResult piped = runDriver(
            {"-t", "3", "-r", ref, "-i", bam, "--algo", "Zozivezazo", "--bam_output", "-", dir.path("piped.vcf.gz")},
            [&] { ASSERT_EQ(chdir(dir.dir().c_str()), 0); });
        EXPECT_EQ(piped.status, 0) << piped.err.substr(0, 2000);
        writeWhole(dir.path("piped.bam"), piped.out);
        shellOutput("samtools quickcheck " + dir.path("piped.bam"));
        EXPECT_EQ(recordsAway(dir.path("piped.bam"), 0, 0), all);
        ASSERT_EQ(rename(dir.path("-.bai").c_str(), dir.path("piped.bam.bai").c_str()), 0);
        std::string regions = " chr1:1-3000 chr1:6000-7000 chr2 chr3:100-5000";
        EXPECT_EQ(shellOutput("for r in" + regions + "; do samtools view -c " + dir.path("piped.bam") + " $r; done"),
                  shellOutput("for r in" + regions + "; do samtools view -c " + one + " $r; done"));
    }

    const std::string stepped = run("step", {"-t", "3", "--traverse_param", "3000"});
    EXPECT_EQ(checkHapBam(stepped, ref).substr(0, 3), "ok ");
    EXPECT_EQ(recordsAway(stepped, 3000, 600), recordsAway(one, 3000, 600));

    // Two shard halves with the seam inside the region at 6,667 of chr1.
    const char* shards[] = {"chr1:1-6700", "chr1:6701-12000,chr2,chr3"};
    std::string parts;
    for (int i = 0; i < 2; ++i)
        parts += " " + run("half" + std::to_string(i), {"-t", "3", "--shard", shards[i]});
    const std::string joined = dir.path("joined.bam");
    shellOutput("samtools cat -o " + joined + parts + " && samtools index " + joined);
    EXPECT_EQ(checkHapBam(joined, ref).substr(0, 3), "ok ");
    std::string a = recordsAway(joined, 0, 0), b = recordsAway(one, 0, 0);
    // Away from the seam the records are those of the one-shard run.
    auto away = [](const std::string& text) {
        std::istringstream in(text);
        std::string line, out;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string name, flag, contig;
            long pos = 0;
            f >> name >> flag >> contig >> pos;
            if (contig == "chr1" && pos > 6100 && pos < 7300)
                continue;
            out += line + "\n";
        }
        return out;
    };
    EXPECT_EQ(away(a), away(b));
}

// An output the run cannot create ends the run before it starts.
TEST(ZozivezazoRegion, UnwritableHapBamEndsBeforeTraversal)
{
    ScratchDir dir;
    DriverRun r =
        driver(dir, {"-r", sourcePath("tests/e2e/data/ref.fa"), "-i", sourcePath("tests/e2e/data/sample.bam"), "--algo",
                     "Zozivezazo", "--bam_output", dir.path("missing/hap.bam"), dir.path("o.vcf.gz")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir.path("missing/hap.bam")), std::string::npos) << r.err;
    EXPECT_NE(access(dir.path("o.vcf.gz").c_str(), F_OK), 0);
    // The haplotype BAM named as the calls (here through "./"): put in place
    // last, it replaced the VCF with exit 0. Both callers refuse it at
    // set-up.
    for (const char* caller : {"Zozivezazo", "Germlux"}) {
        SCOPED_TRACE(caller);
        DriverRun same =
            driver(dir, {"-r", sourcePath("tests/e2e/data/ref.fa"), "-i", sourcePath("tests/e2e/data/sample.bam"),
                         "--algo", caller, "--bam_output", dir.path("./o.vcf.gz"), dir.path("o.vcf.gz")});
        EXPECT_EQ(same.status, 1);
        EXPECT_NE(same.err.find(std::string(caller) + ": bam output " + dir.path("./o.vcf.gz") +
                                " is the output file " + dir.path("o.vcf.gz")),
                  std::string::npos)
            << same.err.substr(0, 2000);
        EXPECT_NE(access(dir.path("o.vcf.gz").c_str(), F_OK), 0);
        // The histograms printed to standard output after the BAM sent
        // there (by "-" or by its name, a pipe here) made it unreadable
        // (exit 0).
        const std::string out = std::string(caller) == "Germlux" ? "/dev/stdout" : "-";
        DriverRun both =
            driver(dir, {"-r", sourcePath("tests/e2e/data/ref.fa"), "-i", sourcePath("tests/e2e/data/sample.bam"),
                         "--algo", caller, "--output_assemble_metric", "--bam_output", out, dir.path("o.vcf.gz")});
        EXPECT_EQ(both.status, 1);
        EXPECT_NE(both.err.find(std::string(caller) + ": bam output " + out +
                                " is standard output, where --output_assemble_metric prints its "
                                "histograms\nName a file for --bam_output, or leave out --output_assemble_metric\n"),
                  std::string::npos)
            << both.err.substr(0, 2000);
        EXPECT_NE(access(dir.path("o.vcf.gz").c_str(), F_OK), 0);
    }
}

TEST(ZozivezazoRegion, SmallKitHapBam)
{
    REQUIRE_KIT("ref.fa", "sample.bam", "truth.vcf.gz");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("samtools");
    ScratchDir dir;
    DriverRun r = driver(dir, {"-t", "8", "-r", kit + "/ref.fa", "-i", kit + "/sample.bam", "--algo", "Zozivezazo",
                               "--bam_output", dir.path("hap.bam"), dir.path("o.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    shellOutput("samtools quickcheck " + dir.path("hap.bam"));
    const std::string report =
        checkHapBam(dir.path("hap.bam"), kit + "/ref.fa", kit + "/sample.bam", kit + "/truth.vcf.gz");
    EXPECT_EQ(report.substr(0, 3), "ok ") << report;
    printf("%s", report.c_str());
}
