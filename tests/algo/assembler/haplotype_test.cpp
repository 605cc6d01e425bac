/*
 * Tests how a Haplotype turns its CIGAR into events against a reference haplotype, and how it is
 * printed and ordered. Fixed tables pin single cases and errors; a random test then applies the
 * events back to the reference and lets samtools and bcftools check them as VCF records, so both
 * tools must be installed. A haplotype needs its location and its cigar set before getEvents is
 * called, since events are placed from both.
 */
#include "algo/assembler/haplotype.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <stdexcept>

#include "algo/assembler/assemblertestutil.h"
#include "algo/assembler/cigarutils.h"
#include "base/basecodes.h"
#include "readdata/bam/bamrecord.h"

namespace {

// Positions are 0-based and stop is exclusive: a single base at 103 is 103-104.
GenomeLoc locOf(const char* contig, int start, int stop)
{
    GenomeLoc l;
    l.contigIndex = 0;
    l.contig = contig;
    l.start = start;
    l.stop = stop;
    return l;
}

// Renders events as type:start-stop@offset+length, where offset and length select bases of the
// haplotype. Each event points back at hap itself, so hap must outlive its events.
std::string eventsText(const Haplotype& hap, const Haplotype& ref)
{
    std::vector<Event> events;
    hap.getEvents(ref, events);
    std::string s;
    for (const Event& e : events) {
        EXPECT_EQ(&hap, e.haplotype);
        EXPECT_EQ(ref.loc.contig, e.loc.contig);
        s += (s.empty() ? "" : " ") + std::to_string(e.type) + ":" + std::to_string(e.loc.start) + "-" +
             std::to_string(e.loc.stop) + "@" + std::to_string(e.offset) + "+" + std::to_string(e.length);
    }
    return s;
}

// Types are 0 mismatch, 1 insertion, 2 deletion and 3 soft clip. Types 1 to 3 include an anchor
// base: 4M2I6M gives 103-104@3+3, the base at 103 plus two inserted, and 4M2D4M gives 103-106@3+1,
// the anchor plus two deleted. A leading clip is anchored on the first aligned base instead.
// Insertions and deletions with no base before them, insertions at the very end, and events
// touching an N yield nothing. Bases decide, not the operator: the X in the last row covers equal
// bases and gives no event.
TEST(Haplotype, EventTable)
{
    struct Case {
        const char* name;
        const char* ref;
        const char* hap;
        int hapStart;  // relative to the reference haplotype
        const char* cigar;
        const char* events;  // type:start-stop@offset+length
    };
    // The reference haplotype starts at 100.
    const Case cases[] = {
        {"mismatch", "ACGTACGTAC", "ACGAACGTAC", 0, "10M", "0:103-104@3+1"},
        {"case only", "ACGTACGTAC", "acgtacgtac", 0, "10M", ""},
        {"N in reference", "ACGNACGTAC", "ACGAACGTAC", 0, "10M", ""},
        {"N in haplotype", "ACGTACGTAC", "ACGNACGTAC", 0, "10M", ""},
        {"insertion of two", "ACGTACGTAC", "ACGTGGACGTAC", 0, "4M2I6M", "1:103-104@3+3"},
        {"deletion of two", "ACGTACGTAC", "ACGTGTAC", 0, "4M2D4M", "2:103-106@3+1"},
        {"insertion first", "ACGTACGTAC", "GGACGTACGTAC", 0, "2I10M", ""},
        {"insertion last", "ACGTACGTAC", "ACGTACGTACGG", 0, "10M2I", ""},
        {"deletion at refPos 0", "ACGTACGTAC", "GTACGTAC", 0, "2D8M", ""},
        {"deletion after a later start", "ACGTACGTAC", "ATAC", 4, "1M2D3M", "2:104-107@0+1"},
        {"insertion with N", "ACGTACGTAC", "ACGTGNACGTAC", 0, "4M2I6M", ""},
        {"deletion of an N", "ACGTANGTAC", "ACGTGTAC", 0, "4M2D4M", ""},
        {"anchor is N", "ACGNACGTAC", "ACGNGGACGTAC", 0, "4M2I6M", ""},
        {"leading soft clip", "ACGTACGTAC", "TTGTACGT", 2, "2S6M", "3:102-103@0+3"},
        {"trailing soft clip", "ACGTACGTAC", "ACGTACTT", 0, "6M2S", "3:105-106@5+3"},
        {"soft clip of N", "ACGTACGTAC", "ACGTACNT", 0, "6M2S", ""},
        {"all kinds", "ACGTACGTACGTACGT", "ACCTCGTGGACGTACGA", 0, "4M1D3M2I8M",
         "0:102-103@2+1 2:103-105@3+1 1:107-108@6+3 0:115-116@16+1"},
        {"N, H and P", "ACGTACGTAC", "ACGTATAC", 0, "4M1H2N1P1M1X2=", "0:106-107@4+1"},
    };
    for (const Case& c : cases) {
        Haplotype ref(c.ref, strlen(c.ref), locOf("chr1", 100, 100 + strlen(c.ref)), true);
        Haplotype hap(c.hap, strlen(c.hap), locOf("chr1", 100 + c.hapStart, 0));
        hap.cigar = parseCigarString(c.cigar);
        // Rows that expect no events could pass idly on a cigar text that parsed to nothing.
        ASSERT_FALSE(hap.cigar.empty()) << c.name;
        EXPECT_EQ(c.events, eventsText(hap, ref)) << c.name;
    }
}

// Two events already in the vector plus one mismatch make three, so a caller that reuses a vector
// has to clear it first.
TEST(Haplotype, EventsAppendWithoutClearing)
{
    Haplotype ref("ACGTACGTAC", 10, locOf("chr1", 0, 10), true);
    Haplotype hap("ACGAACGTAC", 10, locOf("chr1", 0, 10));
    hap.cigar = parseCigarString("10M");
    std::vector<Event> events(2);
    hap.getEvents(ref, events);
    EXPECT_EQ(3u, events.size());
}

TEST(Haplotype, CigarsWalkingPastEitherSequenceThrow)
{
    Haplotype ref("ACGTACGTAC", 10, locOf("chr1", 100, 110), true);
    struct Case {
        const char* hap;
        int start;
        const char* cigar;
    };
    // The reference has 10 bases. Start 8 with 4M would need 12, 2M12D2M runs past it inside the
    // deletion, and 2M4I needs 6 haplotype bases where 4 exist. For 10S at start 10, the anchor
    // would be index 10, one past the last base.
    const Case cases[] = {
        {"ACGTACGTACG", 0, "11M"},                      // past the reference
        {"ACGTACGT", 0, "10M"},                         // past the haplotype
        {"ACGT", 8, "4M"},         {"ACGT", -1, "4M"},  // starts before the reference haplotype
        {"ACGT", 0, "2M12D2M"},    {"ACGT", 0, "2M4I"}, {"ACGTACGTAC", 10, "10S"},  // clip anchored past the reference
    };
    for (const Case& c : cases) {
        Haplotype hap(c.hap, strlen(c.hap), locOf("chr1", 100 + c.start, 0));
        hap.cigar = parseCigarString(c.cigar);
        std::vector<Event> events;
        EXPECT_THROW(hap.getEvents(ref, events), std::runtime_error) << c.cigar;
    }
}

// The clip is element 1 of 3, neither first nor last, and this ends the process instead of
// throwing. The pattern is a regular expression, hence the escaped bars and brackets.
TEST(HaplotypeDeathTest, InnerSoftClipFailsTheAssertion)
{
    Haplotype ref("ACGTACGTAC", 10, locOf("chr1", 100, 110), true);
    Haplotype hap("ACGTACGTAC", 10, locOf("chr1", 100, 110));
    hap.cigar = parseCigarString("4M2S4M");
    std::vector<Event> events;
    EXPECT_DEATH(hap.getEvents(ref, events), "iC == 0 \\|\\| iC == cigar.numCigarElements\\(\\) - 1");
}

// Random haplotypes: every event written as a VCF record matches the
// reference under `bcftools norm -c e`, and applying the events to the
// reference rebuilds the haplotype.
TEST(Haplotype, EventsMatchTheReferenceAndRebuildTheHaplotype)
{
    std::mt19937 rng(3);
    ScratchDir dir;
    std::string fasta, header = "##fileformat=VCFv4.2\n", records;
    const int kCases = 120;
    // Bases on the contig ahead of the reference haplotype, so that contig positions and haplotype
    // offsets differ and cannot be mixed up unnoticed.
    const int R = 10;
    int total = 0;
    for (int t = 0; t < kCases; ++t) {
        const std::string name = "c" + std::to_string(t);
        const std::string contig = randomBases(rng, R) + randomBases(rng, 200);
        const std::string refBases = contig.substr(R);
        Haplotype ref(refBases.c_str(), refBases.size(), locOf(name.c_str(), R, contig.size()), true);

        // Random events two or more bases apart, away from both ends.
        std::string hapBases;
        Cigar cigar;
        for (size_t i = 0; i < refBases.size();) {
            // i > 2 comes first because cigar.back() needs a non-empty cigar. The margin of 10
            // leaves room for the longest deletion, 6 bases, and a match after it. Requiring a
            // match run of at least 2 keeps indels apart.
            const bool event = i > 2 && i + 10 < refBases.size() && rng() % 12 == 0 &&
                               cigarOpOf(cigar.back()) == CIGAR_MATCH && cigarLenOf(cigar.back()) >= 2;
            if (event) {
                const int kind = rng() % 3;
                const int n = 1 + rng() % 6;
                if (kind == 0) {
                    // Adds 1 to 3 modulo 4, so the base never stays the same: code 3 gives 0, 1 or
                    // 2.
                    hapBases += "ACGT"[(baseCode(refBases[i]) + 1 + rng() % 3) % 4];
                    ++i;
                    cigarAdd(cigar, 1, CIGAR_MATCH);
                } else if (kind == 1) {
                    hapBases += randomBases(rng, n);
                    cigarAdd(cigar, n, CIGAR_INS);
                } else {
                    i += n;
                    cigarAdd(cigar, n, CIGAR_DEL);
                }
            }
            // Runs after an event too, so a matching base separates it from the next one and no
            // anchor is itself a mismatch.
            hapBases += refBases[i++];
            cigarAdd(cigar, 1, CIGAR_MATCH);
        }
        Haplotype hap(hapBases.c_str(), hapBases.size(), locOf(name.c_str(), R, contig.size()));
        hap.cigar = cigar;
        std::vector<Event> events;
        hap.getEvents(ref, events);

        std::string rebuilt;
        size_t at = R;
        for (const Event& e : events) {
            // Events have to come in order and without overlap, or copying the contig up to the
            // next start would go backwards.
            ASSERT_LE(at, static_cast<size_t>(e.loc.start)) << cigarToString(cigar);
            ASSERT_LT(e.type, 3);
            rebuilt += contig.substr(at, e.loc.start - at);
            rebuilt += hapBases.substr(e.offset, e.length);
            at = e.loc.stop;
            // VCF positions are 1-based, hence the + 1.
            records += name + "\t" + std::to_string(e.loc.start + 1) + "\t.\t" +
                       contig.substr(e.loc.start, e.loc.stop - e.loc.start) + "\t" +
                       hapBases.substr(e.offset, e.length) + "\t.\t.\t.\n";
            ++total;
        }
        rebuilt += contig.substr(at);
        EXPECT_EQ(hapBases, rebuilt) << cigarToString(cigar);

        fasta += ">" + name + "\n" + contig + "\n";
        header += "##contig=<ID=" + name + ",length=" + std::to_string(contig.size()) + ">\n";
    }
    // Guards against a generator that makes too few events to test anything.
    ASSERT_GT(total, kCases);
    writeWhole(dir.path("ref.fa"), fasta);
    writeWhole(dir.path("events.vcf"), header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + records);
    int status = -1;
    // With -c e, bcftools norm fails on a REF allele that differs from the FASTA, which needs its
    // faidx index first.
    runCommand("samtools faidx " + dir.path("ref.fa") + " && bcftools norm -c e -f " + dir.path("ref.fa") + " -o " +
                   dir.path("norm.vcf") + " " + dir.path("events.vcf") + " 2>" + dir.path("norm.err"),
               &status);
    EXPECT_EQ(0, status) << readWhole(dir.path("norm.err"));
    EXPECT_EQ(std::string::npos, readWhole(dir.path("norm.err")).find("mismatch"));
}

// Scores print in thousandths, so -1.2345 shows as -1235, and toString(false) prints 0 in its
// place. A location counts as unmapped when its contig is null or empty, whatever its positions.
TEST(Haplotype, TextForms)
{
    Haplotype hap("ACGTAC", 6, locOf("chr1", 100, 106), true);
    hap.score = -1.2345;
    hap.cigar = parseCigarString("6M");
    EXPECT_EQ("bases=ACGTAC,len=6,GenomeLoc=chr1:100-106,isRef=t,score=-1235*.001,cigar=6M", hap.toString(true));
    EXPECT_EQ("bases=ACGTAC,len=6,GenomeLoc=chr1:100-106,isRef=t,score=0*.001,cigar=6M", hap.toString(false));

    Haplotype unmapped("AC", 2, GenomeLoc());
    EXPECT_EQ("bases=AC,len=2,GenomeLoc=unmapped,isRef=f,score=0*.001,cigar=", unmapped.toString(true));

    EXPECT_EQ("chr2:1000-1200", readLocusString(locOf("chr2", 1000, 1200)));
    EXPECT_EQ("unmapped", readLocusString(locOf("", 1000, 1200)));
    EXPECT_EQ("unmapped", readLocusString(locOf(nullptr, 1000, 1200)));
    EXPECT_EQ("chr1:-1-5", readLocusString(locOf("chr1", -1, 5)));

    Haplotype alt("ACCTGGAC", 8, locOf("chr1", 100, 106));
    alt.score = 0.5;
    alt.cigar = parseCigarString("4M2I2M");
    // open_memstream sets buf and size reliably only once the stream is flushed or closed, so
    // fclose comes before the read; the buffer is then the caller's to free.
    auto printed = [](const Haplotype& h, const Haplotype& r, bool withScore) {
        char* buf = nullptr;
        size_t size = 0;
        FILE* f = open_memstream(&buf, &size);
        Haplotype::printEvents(f, &h, &r, withScore);
        fclose(f);
        std::string s(buf, size);
        free(buf);
        return s;
    };
    EXPECT_EQ("bases=ACCTGGAC,len=8,GenomeLoc=chr1:100-106,isRef=f,score=500*.001,cigar=4M2I2M,"
              "events=EventMap{chr1:102-103/C,chr1:103-104/TGG,}",
              printed(alt, hap, true));
    EXPECT_EQ("bases=ACGTAC,len=6,GenomeLoc=chr1:100-106,isRef=t,score=0*.001,cigar=6M,events=EventMap{}",
              printed(hap, hap, false));
}

// References come first, then higher scores, then shorter sequences, then lower bases. Scores are
// compared in millionths, so -1.0 and -1.0000001 tie and ACGA precedes TTTT by its bases; -1e12
// checks that the scaled value is not squeezed into 32 bits.
TEST(Haplotype, ListingOrder)
{
    struct H {
        const char* bases;
        bool isRef;
        double score;
    };
    const H hs[] = {
        {"ACGT", true, -9},           // 0: reference
        {"ACGA", false, -1.0},        // 1
        {"ACG", false, -1.0},         // 2: same score, shorter
        {"ACGC", false, -1.0},        // 3: same score and length, higher bases
        {"ACGG", false, -0.5},        // 4: higher score
        {"TTTT", false, -1.0000001},  // 5: same score in millionths as 1
        {"TTTTT", false, -1e12},      // 6: far below the 32-bit range
        {"GGGG", true, 5},            // 7: another reference
    };
    std::vector<Haplotype> h;
    h.reserve(8);
    for (const H& x : hs) {
        h.emplace_back(x.bases, strlen(x.bases), GenomeLoc(), x.isRef);
        h.back().score = x.score;
    }
    struct Pair {
        int a, b;
        bool less;
    };
    // Pairs are tried both ways round, since a sort needs a strict order. The two references, 0
    // and 7, tie in spite of their scores.
    const Pair pairs[] = {
        {0, 1, true}, {1, 0, false}, {0, 7, false}, {7, 0, false}, {0, 0, false}, {1, 1, false},
        {4, 1, true}, {1, 4, false}, {2, 1, true},  {1, 2, false}, {1, 3, true},  {3, 1, false},
        {1, 5, true}, {5, 1, false}, {3, 6, true},  {6, 3, false},
    };
    for (const Pair& p : pairs)
        EXPECT_EQ(p.less, compareHaplotypes(&h[p.a], &h[p.b])) << p.a << " < " << p.b;

    std::vector<const Haplotype*> sorted;
    for (const Haplotype& x : h)
        sorted.push_back(&x);
    // A stable sort keeps the tied references in input order, which makes 0 before 7 in the
    // expected text certain.
    std::stable_sort(sorted.begin(), sorted.end(), compareHaplotypes);
    std::string order;
    for (const Haplotype* x : sorted)
        order += std::to_string(x - &h[0]);
    EXPECT_EQ("07421356", order);
}

}  // namespace
