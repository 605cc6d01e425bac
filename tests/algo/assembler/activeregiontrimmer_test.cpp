#include "algo/assembler/activeregiontrimmer.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/assemblertestutil.h"
#include "algo/assembler/cigarutils.h"

namespace {

// The reference haplotype over [900, 1400) and haplotypes made from it by
// edits at reference positions.
struct Fixture {
    std::string refBases;
    std::unique_ptr<Haplotype> ref;
    std::vector<std::string> store;
    std::vector<std::unique_ptr<Haplotype>> haps;

    Fixture()
    {
        std::mt19937 rng(77);
        refBases = randomBases(rng, 500);
        ref.reset(new Haplotype(refBases.data(), 500, GenomeLoc{0, 900, 1400, "chr1"}, true));
        ref->cigar.push_back(makeCigarWord(CIGAR_MATCH, 500));
    }
    // Replaces the reference bases [at, at + del) by `ins`; a substitution
    // when both are 1 long.
    Haplotype* edit(int at, int del, const std::string& ins)
    {
        const int off = at - 900;
        std::string b = refBases.substr(0, off) + ins + refBases.substr(off + del);
        store.reserve(16);
        store.push_back(b);
        Haplotype* h = new Haplotype(store.back().data(), b.size(), ref->loc);
        if (del == 1 && ins.size() == 1) {
            h->cigar.push_back(makeCigarWord(CIGAR_MATCH, 500));
        } else {
            h->cigar.push_back(makeCigarWord(CIGAR_MATCH, off));
            if (del)
                h->cigar.push_back(makeCigarWord(CIGAR_DEL, del));
            if (!ins.empty())
                h->cigar.push_back(makeCigarWord(CIGAR_INS, ins.size()));
            h->cigar.push_back(makeCigarWord(CIGAR_MATCH, 500 - off - del));
        }
        haps.emplace_back(h);
        return h;
    }
    char other(int at) const { return refBases[at - 900] == 'A' ? 'C' : 'A'; }
};

std::string text(const GenomeLoc& l)
{
    return std::to_string(l.start) + "-" + std::to_string(l.stop);
}

}  // namespace

// The worked examples: region [1000, 1300) of a reference over [900, 1400).
TEST(ActiveRegionTrimmer, WorkedExamples)
{
    const GenomeLoc region{0, 1000, 1300, "chr1"};
    struct Case {
        const char* name;
        int at, del;  // edit: a substitution when del is 1 and ins is one base
        int insLen;
        bool gvcf;
        const char* trimmed;
        const char* extended;
        const char* debugLines;  // the span lines of the debug text
    };
    const Case cases[] = {
        {"mismatch", 1100, 1, 1, false, "1080-1121", "1080-1121",
         "callableSpan : chr1:1100-1101\npadding      : 20\nmaxSpan      : chr1:975-1325\nextendedSpan : "
         "chr1:1080-1121\nactive region chr1:1080-1121\n"},
        {"mismatch gVCF", 1100, 1, 1, true, "1100-1101", "1080-1121", "active region chr1:1100-1101\n"},
        // Deleting 1100 and 1101: the event is [1099, 1102) with its anchor.
        {"deletion", 1100, 2, 0, false, "1000-1252", "975-1277",
         "padding      : 150\nmaxSpan      : chr1:975-1325\nextendedSpan : chr1:975-1252\n"},
        // An event outside the region chooses no padding; the callable span
        // stays the region. Cut to the window, the haplotype equals the
        // reference: one is kept, and no debug text is written.
        {"outside", 960, 2, 0, false, "1000-1300", "980-1320", nullptr},
    };
    for (const Case& c : cases) {
        Fixture f;
        std::vector<Haplotype*> haps{f.edit(
            c.at, c.del, c.insLen == 1 && c.del == 1 ? std::string(1, f.other(c.at)) : std::string(c.insLen, 'G'))};
        // A second haplotype so that the debug text is written.
        haps.push_back(f.ref.get());
        ActiveRegionTrimmer t;
        GenomeLoc trimmed{}, extended{};
        std::vector<Haplotype*> kept;
        char* buf = nullptr;
        size_t size = 0;
        FILE* debug = open_memstream(&buf, &size);
        t.trimActiveRegion(region, 100, f.ref.get(), haps, {}, &trimmed, &extended, kept, c.gvcf, debug);
        fclose(debug);
        const std::string dump(buf, size);
        free(buf);
        EXPECT_EQ(c.trimmed, text(trimmed)) << c.name;
        EXPECT_EQ(c.extended, text(extended)) << c.name;
        if (!c.debugLines) {
            EXPECT_EQ(1u, kept.size()) << c.name;
            EXPECT_EQ("", dump) << c.name;
        } else {
            EXPECT_NE(std::string::npos, dump.find(c.debugLines)) << c.name << "\n" << dump;
            EXPECT_EQ(0u, dump.find("after trimm :\n")) << dump;
            EXPECT_NE(std::string::npos, dump.find("extened active region chr1:")) << dump;
            EXPECT_NE(std::string::npos, dump.find("return extened active region chr1:" + std::string(c.extended)))
                << dump;
            EXPECT_NE(std::string::npos, dump.find("refHaplotype : bases=")) << dump;
            EXPECT_NE(std::string::npos, dump.find("\n1 : bases=")) << dump;
        }
        for (Haplotype* h : kept) {
            EXPECT_EQ(extended.start, h->loc.start) << c.name;
            EXPECT_EQ(getReferenceLength(h->cigar), h->loc.stop - h->loc.start) << c.name;
            delete h;
        }
    }
    // No event: nothing written, nothing kept.
    Fixture f;
    std::vector<Haplotype*> haps{f.ref.get()};
    GenomeLoc trimmed{0, 7, 7, "x"}, extended{0, 7, 7, "x"};
    std::vector<Haplotype*> kept;
    ActiveRegionTrimmer().trim(region, 100, f.ref.get(), haps, &trimmed, &extended, kept, false, nullptr);
    EXPECT_EQ("7-7", text(trimmed));
    EXPECT_EQ("7-7", text(extended));
    EXPECT_TRUE(kept.empty());
}

// Marks beside indels grow the window; deletions widen it.
TEST(ActiveRegionTrimmer, MarksAndDeletions)
{
    const GenomeLoc region{0, 1000, 1300, "chr1"};
    // A deletion event [1099, 1102) marks [1098, 1103); a window starting
    // at 1100 (given the padding of SNPs and a gVCF trim) moves down to 1097.
    {
        Fixture f;
        std::vector<Haplotype*> haps{f.edit(1120, 1, std::string(1, f.other(1120)))};
        Event del;
        del.type = Event::DELETION;
        del.loc = GenomeLoc{0, 1099, 1102, "chr1"};
        Event snp;
        snp.type = Event::MISMATCH;
        snp.loc = GenomeLoc{0, 1300, 1301, "chr1"};
        ActiveRegionTrimmer t;
        t.markIndelBases = true;
        t.padForIndels = 20;
        GenomeLoc trimmed{}, extended{};
        std::vector<Haplotype*> kept;
        t.trimActiveRegion(region, 0, f.ref.get(), haps, {del}, &trimmed, &extended, kept, true, nullptr);
        // callable [1099, 1121), padded 20: [1079, 1141); trimmed in gVCF
        // mode to the callable span, flank 0 (limit 0), then no mark at 1099's
        // left beyond 1098: start 1099 -> 1098 -> 1097 (1098 marked).
        EXPECT_EQ("1099-1121", text(trimmed));
        EXPECT_EQ("1097-1121", text(extended));
        for (Haplotype* h : kept)
            delete h;
    }
    // widenByDeletions: the largest deleted length of a haplotype inside the
    // window widens it on both sides; parts outside the window subtract.
    {
        Fixture f;
        std::vector<Haplotype*> haps{f.edit(1100, 6, ""), f.edit(1200, 1, std::string(1, f.other(1200)))};
        ActiveRegionTrimmer t;
        t.padForIndels = 10;
        t.widenByDeletions = true;
        GenomeLoc trimmed{}, extended{};
        std::vector<Haplotype*> kept;
        testing::internal::CaptureStderr();
        t.trimActiveRegion(region, 0, f.ref.get(), haps, {}, &trimmed, &extended, kept, false, stderr);
        const std::string dump = testing::internal::GetCapturedStderr();
        // callable [1099, 1201), padded 10: [1089, 1211); widened for
        // trimming by the deletion event's 7 bases (its anchor included),
        // not in the written span.
        EXPECT_EQ("1089-1211", text(extended));
        EXPECT_NE(std::string::npos, dump.find("extened active region chr1:1082-1218\n")) << dump;
        EXPECT_NE(std::string::npos, dump.find("return extened active region chr1:1089-1211\n")) << dump;
        ASSERT_EQ(2u, kept.size());
        for (Haplotype* h : kept) {
            EXPECT_EQ(1082, h->loc.start);
            delete h;
        }
    }
}

// Cutting one haplotype: cuts inside an indel drop it, a leading clip stays
// only when the part starts at the haplotype's start, bad CIGARs throw.
TEST(ActiveRegionTrimmer, TrimHaplotype)
{
    const std::string bases = "ACGTACGTACGTTTGGCCAAACGTACGT";  // 28 bases
    const GenomeLoc loc{0, 100, 126, "chr1"};
    struct Case {
        const char* cigar;
        int start, stop;     // window
        const char* result;  // "-" dropped, else "bases cigar start-stop"
    };
    const Case cases[] = {
        {"10M2D18M", 100, 111, "-"},  // ends inside the deletion
        {"10M2I16M", 102, 112, "GTACGTACGTTT 8M2I2M 102-112"},
        {"10M2I16M", 102, 110, "GTACGTAC 8M 102-110"},
        {"10M2I16M", 110, 120, "-"},  // starts with the insertion
        {"10M2D18M", 105, 120, "CGTACGTTTGGCC 5M2D8M 105-120"},
        {"10M2D18M", 111, 120, "-"},  // starts inside the deletion
        {"2S26M", 100, 110, "ACGTACGTACGT 2S10M 100-110"},
        {"2S26M", 101, 110, "TACGTACGT 9M 101-110"},
        {"24M4S", 115, 126, "GCCAAACGTACGT 9M4S 115-126"},
        {"10M", 200, 300, "-"},  // no part in the window
    };
    for (const Case& c : cases) {
        Haplotype h(bases.data(), bases.size(), loc);
        h.cigar = parseCigarString(c.cigar);
        std::unique_ptr<Haplotype> t(trimHaplotype(h, GenomeLoc{0, c.start, c.stop, "chr1"}));
        std::string got = "-";
        if (t)
            got = std::string(t->bases, t->len) + " " + cigarToString(t->cigar) + " " + std::to_string(t->loc.start) +
                  "-" + std::to_string(t->loc.stop);
        EXPECT_EQ(c.result, got) << c.cigar << " " << c.start << "-" << c.stop;
    }
    Haplotype h(bases.data(), bases.size(), loc);
    h.cigar = parseCigarString("10M3N16M");
    EXPECT_THROW(trimHaplotype(h, GenomeLoc{0, 100, 126, "chr1"}), std::runtime_error);
    // A CIGAR longer than the bases: dropped, not copied past them.
    h.cigar = parseCigarString("20I26M");
    EXPECT_THROW(trimHaplotype(h, GenomeLoc{0, 100, 126, "chr1"}), std::runtime_error);
}
