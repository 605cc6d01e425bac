// The score-info lines of one batch: which reads the writer puts out (batch
// bounds, reduction, fix-mate mode) and how the reader finds a far mate's
// line, with the format errors of a damaged file.

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/dedup/scoreinfo.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/recordtestutil.h"
#include "readdata/vcf/vcfline.h"

namespace {

// Reads made from SAM lines (contigs chr1, chr2), owned.
struct Batch {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> list;
    InputSet inputs;

    Batch()
    {
        inputs.contigs.push_back(Contig{"chr1", 0, 1000000});
        inputs.contigs.push_back(Contig{"chr2", 0, 1000000});
    }
    void add(const std::string& sam)
    {
        BamRecord* r = recordFromSam(sam);
        ASSERT_NE(r, nullptr);
        owned.emplace_back(new BAMRead(*r, nullptr, false, 0));
        freeBamRecord(r);
        list.push_back(owned.back().get());
    }
    // The names written, in line order.
    std::string write(Locus start, Locus end, int reduce, int fixMate, std::string* text = nullptr)
    {
        std::vector<ScoreInfoEntry> scratch;
        char* buf = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&buf, &size);
        writeScoreInfo(inputs, start, end, list, 600, reduce, out, fixMate, scratch);
        fclose(out);
        std::string names, all(buf, size);
        free(buf);
        for (const std::string& l : splitLines(all))
            names += (names.empty() ? "" : " ") + l.substr(l.rfind(';') + 1);
        if (text)
            *text = all;
        return names;
    }
    static std::vector<std::string> splitLines(const std::string& s)
    {
        std::vector<std::string> out;
        size_t p = 0, n;
        while ((n = s.find('\n', p)) != std::string::npos) {
            out.push_back(s.substr(p, n - p));
            p = n + 1;
        }
        return out;
    }
};

const std::string kQuals(20, 'I');
const std::string kBases(20, 'A');

std::string sam(const std::string& name, int flag, const std::string& contig, int pos, const std::string& mate,
                int matePos, const std::string& cigar = "20M")
{
    return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) + "\t60\t" + cigar + "\t" +
           mate + "\t" + std::to_string(matePos) + "\t0\t" + kBases + "\t" + kQuals;
}

TEST(ScoreInfoWriter, BatchBoundsReductionAndFixMateMode)
{
    Batch b;
    // a and b share 5' position, mate contig and strand; c is alone; d is
    // before the batch yet still a neighbour; e has its mate unmapped.
    b.add(sam("d", 0x41, "chr1", 900, "chr2", 100));
    b.add(sam("a", 0x41, "chr1", 1001, "chr2", 100));
    b.add(sam("b", 0x81, "chr1", 1001, "chr2", 5000));
    b.add(sam("c", 0x41, "chr1", 1101, "chr2", 100));
    b.add(sam("e", 0x49, "chr1", 1201, "chr2", 100));
    b.add(sam("near", 0x41, "chr1", 1301, "chr1", 1900));
    b.add(sam("far", 0x41, "chr1", 1401, "chr1", 2001));
    b.add(sam("solo", 0x0, "chr1", 1501, "chr2", 100));
    b.add(sam("sec", 0x141, "chr1", 1501, "chr2", 100));
    std::string text;
    EXPECT_EQ(b.write(950, 2000, 0, 0, &text), "a b c far");
    EXPECT_EQ(b.write(0, 2000, 0, 0), "d a b c far");
    EXPECT_EQ(b.write(950, 2000, 1, 0), "a b");
    // Fix-mate mode never reduces and keeps the read with an unmapped mate.
    EXPECT_EQ(b.write(950, 2000, 1, 1), "a b c e far");
    EXPECT_EQ(b.write(950, 2000, 1, 3), "a b c e far");
    // Sequence numbers count every read of the list, from 1.
    EXPECT_NE(text.find("chr2\t100\t*\t*\t*\t*\t*\t1000;1020;800;65601;2;a\n"), std::string::npos) << text;
}

// A line as the score-info file holds it, kept alive for the VCFLine.
struct Lines {
    std::vector<std::unique_ptr<char[]>> texts;
    std::vector<VCFLine> lines;
    std::vector<VCFLine*> pointers;

    void add(const std::string& contig, int pos, const std::string& info)
    {
        std::string line = contig + "\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\t" + info;
        texts.emplace_back(new char[line.size() + 1]);
        memcpy(texts.back().get(), line.c_str(), line.size() + 1);
        lines.emplace_back();
    }
    const std::vector<VCFLine*>& all()
    {
        pointers.clear();
        for (size_t i = 0; i < lines.size(); ++i) {
            lines[i].parse(texts[i].get());
            pointers.push_back(&lines[i]);
        }
        return pointers;
    }
};

struct Probe {
    BAMRead* read = nullptr;
    explicit Probe(const std::string& samLine)
    {
        BamRecord* r = recordFromSam(samLine);
        read = new BAMRead(*r, nullptr, false, 0);
        freeBamRecord(r);
    }
    ~Probe() { delete read; }
};

// The sum of the qualities of 15 and above, as duplicates are ranked; a
// record stored without qualities scores nothing.
TEST(ReadScore, SumsQualitiesOfFifteenAndAbove)
{
    const struct Case {
        const char* seq;
        const char* quals;
        int32 score;
    } cases[] = {
        {"ACGT", "IIII", 160}, {"ACGT", "#I#I", 80}, {"ACGT", "////", 0},
        {"ACGT", "0000", 60},  {"ACGT", "*", 0},     {"*", "*", 0},
    };
    for (const Case& c : cases) {
        Probe p(std::string("r\t0\tchr1\t101\t60\t4M\t*\t0\t0\t") + c.seq + "\t" + c.quals);
        EXPECT_EQ(readScore(*p.read), c.score) << c.seq << " " << c.quals;
    }
}

TEST(ScoreInfoReader, FindsTheMatesLineOnly)
{
    Lines l;
    // Lines at 1001 for read 2 of "p" (its mate, read 1, starts there) and
    // for a read 1 of the same name, and a repeated triple.
    l.add("chr1", 1001, "500;520;300;131;7;p");
    l.add("chr1", 1001, "900;920;300;67;8;p");
    l.add("chr1", 2001, "10;30;100;131;1;q");
    l.add("chr1", 2001, "11;31;101;131;2;q");
    l.add("chr1", 3001, "12;32;5;131;3;x;y;z");
    l.add("chr1", 4001, "13;33;6;131;4;\xC3\xA9t\xC3\xA9");
    MateInfoByVcf set;
    parseScoreInfoBatch(set, l.all());
    EXPECT_EQ(set.size(), 5u);

    Probe first(sam("p", 0x41, "chr1", 1001, "chr1", 500));
    const MateInfo* m = set.lookup(*first.read);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->fivePrime, 500);
    EXPECT_EQ(m->end, 520);
    EXPECT_EQ(m->score, 300);
    EXPECT_EQ(m->flags, 131);
    EXPECT_EQ(m->sequence, 7);
    // Read 2 of "p" at 1001 would find the line of a read 1 there.
    Probe second(sam("p", 0x81, "chr1", 1001, "chr1", 900));
    ASSERT_NE(set.lookup(*second.read), nullptr);
    EXPECT_EQ(set.lookup(*second.read)->fivePrime, 900);

    Probe repeated(sam("q", 0x41, "chr1", 2001, "chr1", 10));
    ASSERT_NE(set.lookup(*repeated.read), nullptr);
    EXPECT_EQ(set.lookup(*repeated.read)->fivePrime, 10);
    Probe semicolons(sam("x;y;z", 0x41, "chr1", 3001, "chr1", 10));
    ASSERT_NE(set.lookup(*semicolons.read), nullptr);
    EXPECT_EQ(set.lookup(*semicolons.read)->score, 5);
    Probe wide(sam("\xC3\xA9t\xC3\xA9", 0x41, "chr1", 4001, "chr1", 10));
    EXPECT_NE(set.lookup(*wide.read), nullptr);
    Probe elsewhere(sam("p", 0x41, "chr1", 1002, "chr1", 500));
    EXPECT_EQ(set.lookup(*elsewhere.read), nullptr);

    // Bytes of 0x80 and above count as negative.
    EXPECT_EQ(readNameHash("\xC3\xA9"), 4294959218u);

    // A reload replaces everything.
    Lines other;
    other.add("chr1", 9001, "1;2;3;131;1;r");
    parseScoreInfoBatch(set, other.all());
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(set.lookup(*first.read), nullptr);
}

TEST(ScoreInfoReader, DamagedLinesAreRefused)
{
    const std::string changed = "Dedup: score_info format changed. Please rerun algo LocusCollector.";
    const std::string corrupted = "Dedup: score info fie is in incorrect format or corrupted";
    // The cause goes to the caller, which names the file and the record.
    const struct Case {
        std::string info;
        std::string message, cause;
    } cases[] = {
        {"1;2;3;4;5", changed, "its INFO has 5 fields, as an older LocusCollector wrote them"},
        {"1;2;3;4;5;", changed, "its INFO has 5 fields, as an older LocusCollector wrote them"},
        {"1;2;3;4", corrupted, "its INFO has 4 fields separated by ';', not 6"},
        {"1;2;3", corrupted, "its INFO has 3 fields separated by ';', not 6"},
        {"1;2;x;4;5;name", corrupted, "the score 'x' is not a whole number"},
        {"1;2;3;4;;name", corrupted, "the sequence number '' is empty"},
        {"1;2;3;4;5;" + std::string(4100, 'n'), corrupted, "its INFO column has 4110 bytes, more than a name allows"},
        // Values LocusCollector cannot write were cut to 32 bits or kept.
        {"1;2;99999999999999;4;5;name", corrupted, "the score '99999999999999' is out of range"},
        {"1;2;-1;4;5;name", corrupted, "the score '-1' is out of range"},
        {"1;2;3;-5;5;name", corrupted, "the flag word '-5' is out of range"},
        {"1;2;3;16777216;5;name", corrupted, "the flag word '16777216' is out of range"},
        {"1;-2;3;4;5;name", corrupted, "the end '-2' is out of range"},
        {"1;2;3;4;0;name", corrupted, "the sequence number '0' is out of range"},
        {"4294967296;2;3;4;5;name", corrupted, "the 5' position '4294967296' is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info.substr(0, 40));
        Lines l;
        l.add("chr1", 100, "1;2;3;4;5;fine");
        l.add("chr1", 101, c.info);
        MateInfoByVcf set;
        try {
            parseScoreInfoBatch(set, l.all());
            ADD_FAILURE() << "no error";
        } catch (const ScoreInfoError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.cause, c.cause);
            EXPECT_EQ(e.line, 1u);
        }
    }
    // The extremes LocusCollector writes are taken: a 5' position before
    // the contig start, every xflags bit.
    Lines fine;
    fine.add("chr1", 100, "-20;2;0;16777215;1;a");
    fine.add("chr1", 100, "2147483647;2147483647;2147483647;0;2147483647;b");
    MateInfoByVcf set;
    parseScoreInfoBatch(set, fine.all());
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
