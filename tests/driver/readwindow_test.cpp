// Reads through the traversal: a probe algorithm, registered only in this
// test program, writes per shard the reads it fetches (each read once, as
// the first columns of SAM text); the merged output is compared with
// samtools view of the inputs. Header, reference and read errors of the
// inputs end the run with their messages and exit statuses.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <list>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/algo/algo.h"
#include "common/driverrun.h"
#include "common/probealgo.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "driver/driver.h"
#include "readdata/bam/bamindex.h"
#include "readdata/reads/read.h"
#include "readdata/scratchfiles.h"
#include "readdata/window/readcache.h"

namespace {

// Argument: the output path.
class ReadNames : public TextProbe {
public:
    ReadNames(AlgoSettings* settings, int argc, char** argv) : TextProbe(settings, argc, argv) {}

    // Writes each read once although a read can be fetched by several steps: exec() decides by
    // start position which step writes it, and processUnmapped() handles the reads without
    // coordinates.
    class Engine : public TextEngine {
    public:
        Engine(EngineContext* c, ReadNames* a) : TextEngine(c, a) {}
        // Looks 500 bases beyond the shard, as engines that pair reads do.
        void beginShard() override
        {
            TextEngine::beginShard();
            // Comes after the base call so that it widens the span that call leaves. The wider
            // span cannot add lines to the output, because exec() picks reads by `from` and `to`,
            // not by spanEnd.
            spanEnd += 500;
        }
        // A read belongs to the step holding its start; reads starting
        // before a region belong to its first step.
        void exec(Locus from, Locus to) override
        {
            const Shard& s = context->shard;
            // True only for the first step of the first shard of a region; regionSpan is tested
            // before it is read through. For a region starting at 0-based 1000, a 100M read at 950
            // is written here, while a read crossing into a later shard was already written by the
            // step holding its start.
            bool regionStart = from == s.start && s.regionSpan && s.start == s.regionSpan->start;
            // The list is kept between steps, so it is emptied before each fetch; pointers from an
            // earlier step may belong to reads that have left the cache.
            reads.clear();
            context->reads->fetchReads(from, to, 0, reads);
            // The test is half open: a read at exactly `to` belongs to the next step. A read that
            // starts in this step and reaches over its end is fetched again there and dropped by
            // the same test.
            for (const Read* r : reads)
                if ((r->pos >= from && r->pos < to) || (regionStart && r->pos < from))
                    line(*r);
            // The next window may start here: passed reads leave the cache.
            spanStart = to;
        }
        void processUnmapped() override
        {
            // There is no position to select by here, so whatever the fetch returns is written.
            reads.clear();
            context->reads->fetchReadsByFlags(0, reads);
            for (const Read* r : reads)
                line(*r);
        }
        void line(const Read& r)
        {
            // The null checks matter because the pointer goes to a %s. A read without a contig
            // prints "*", as SAM does.
            const char* contig = r.contigName();
            // Follows SAM's mate column: "*" without a mate contig, "=" for the read's own contig,
            // else the name. A missing name prints "?", which samtools would not print, so it
            // shows up as a difference in the comparison.
            const char* mate = r.mtid < 0 ? "*" : r.mtid == r.tid ? "=" : r.mateContigName();
            std::string cigar = r.nCigar ? r.getCigarString() : "*";
            char buf[512];
            // The columns and their order must match the `cut -f1-8` used on samtools' output.
            // Positions are held 0-based, so 1 is added; an absent position of -1 becomes SAM's 0.
            snprintf(buf, sizeof(buf), "%s\t%u\t%s\t%d\t%u\t%s\t%s\t%d\n", r.name, r.flag, contig ? contig : "*",
                     static_cast<int>(r.pos) + 1, r.mapq, cigar.c_str(), mate ? mate : "?", r.mpos + 1);
            part->text += buf;
        }
        // Borrowed pointers: the engine fills and clears the list but never deletes a read.
        std::list<Read*> reads;
    };
    Algo::Engine* createEngine(EngineContext* c) override { return new Engine(c, this); }
};

// A static object, so the algorithm is registered before main() runs. The name must stay the same
// as the one run() puts after --algo.
TemplateAlgoBuilder<ReadNames> readNamesBuilder("ReadNames", "__INTERNAL__");

// Sorting removes the order from a comparison but keeps duplicates, so a read written twice still
// makes two lists differ. The order itself is checked by expectOrdered().
std::vector<std::string> sortedLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
}

struct ContigSpec {
    const char* name;
    int length;
};

// One read as SAM text; `mate` "*" for none.
struct SamRead {
    // randomSam() fills the reads without coordinates by position in a braced list, so a field
    // added or moved here must be changed there too.
    std::string name;
    int flag;
    int contig;  // index into the input's contigs, -1 unmapped
    int pos;     // 1-based, 0 without
    // "*" for no alignment; samLine() then gives the read 60 bases, as there is no CIGAR to take
    // the length from.
    std::string cigar;
    std::string mate;
    int mpos;
    // When empty, the RG tag is left out of the line.
    std::string rg;
};

// The tests share one folder and one reference, made once for the suite. Each BAM therefore needs
// a base name no other test uses, and runs must follow one another, since run() writes to one
// fixed path.
class ReadWindow : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        scratch = new ScratchDir("readwindow");
        dir = scratch->dir();
        // Holds the contigs of both kInputA and kInputB with the same lengths; a contig that is
        // missing here or has another length ends the run with an error.
        writeReference(dir + "/ref.fa", {{"chr1", 200000}, {"chr2", 120000}, {"chr3", 50000}});
    }
    static void TearDownTestSuite()
    {
        delete scratch;
        scratch = nullptr;
    }

    // Writes the FASTA and its .fai in one pass, so no indexing tool is needed. The sequence is
    // all A; only names and lengths matter to these tests.
    static void writeReference(const std::string& path, const std::vector<ContigSpec>& contigs)
    {
        std::ofstream fa(path), fai(path + ".fai");
        // Bytes written to the FASTA so far. It has to follow every write, since the index stores
        // where each contig's first base lies.
        uint64_t offset = 0;
        const int width = 60;
        std::string line(width, 'A');
        for (const ContigSpec& c : contigs) {
            std::string head = std::string(">") + c.name + "\n";
            fa << head;
            offset += head.size();
            // The last two columns are bases per line and bytes per line, the latter with the
            // newline. For chr1 the offset is 6, the length of ">chr1\n". Its 200000 bases take
            // 3334 lines and 203334 bytes, so chr2's header starts at 203340 and its bases at
            // 203346.
            fai << c.name << '\t' << c.length << '\t' << offset << '\t' << width << '\t' << width + 1 << '\n';
            for (int done = 0; done < c.length; done += width) {
                // The last line of a contig may be shorter: chr1 ends with 20 bases after 3333
                // full lines.
                int n = std::min(width, c.length - done);
                fa.write(line.data(), n);
                fa << '\n';
                offset += static_cast<uint64_t>(n) + 1;
            }
        }
    }

    // The read group ID must equal the RG tag samLine() writes, or the run ends on an unknown read
    // group. The sample is the ID with "s" in front: "ra" gives "sra".
    static std::string header(const std::vector<ContigSpec>& contigs, const std::string& rg)
    {
        std::string h = "@HD\tVN:1.6\tSO:coordinate\n";
        for (const ContigSpec& c : contigs)
            h += std::string("@SQ\tSN:") + c.name + "\tLN:" + std::to_string(c.length) + "\n";
        return h + "@RG\tID:" + rg + "\tSM:s" + rg + "\n";
    }

    static std::string samLine(const SamRead& r, const std::vector<ContigSpec>& contigs)
    {
        // SEQ and QUAL must be as long as the bases the CIGAR takes from the read, or samtools
        // rejects the line. 50M3000N51M gives 50 + 51 = 101; the 3000 skipped bases do not count.
        int len = 0;
        if (r.cigar == "*") {
            len = 60;
        } else {
            for (size_t i = 0; i < r.cigar.size();) {
                // i stands on the first digit of an operation and j moves on to its letter, so the
                // CIGAR must be number and letter pairs.
                size_t j = i;
                while (isdigit(static_cast<unsigned char>(r.cigar[j])))
                    ++j;
                // Only these operations consume bases of the read; D, N, H and P do not.
                if (strchr("MIS=X", r.cigar[j]))
                    len += std::stoi(r.cigar.substr(i, j - i));
                i = j + 1;
            }
        }
        // A contig of -1 gives "*" and mapping quality 0; a read placed on a contig gets 37, even
        // when it is flagged unmapped.
        std::string s = r.name + "\t" + std::to_string(r.flag) + "\t" + (r.contig < 0 ? "*" : contigs[r.contig].name) +
                        "\t" + std::to_string(r.pos) + "\t" + std::to_string(r.contig < 0 ? 0 : 37) + "\t" + r.cigar +
                        "\t" + r.mate + "\t" + std::to_string(r.mpos) + "\t0\t" + std::string(len, 'C') + "\t" +
                        std::string(len, 'I');
        if (!r.rg.empty())
            s += "\tRG:Z:" + r.rg;
        return s + "\n";
    }

    // Random reads over `contigs` in coordinate order, mates on other
    // contigs, placed unmapped reads, then a tail without coordinates.
    static std::string randomSam(const std::vector<ContigSpec>& contigs, const std::string& rg, int perContig,
                                 int unmapped, unsigned seed)
    {
        // The engine's number sequence is fixed by the C++ standard, and plain remainders are
        // taken instead of library distributions, so a seed gives the same reads everywhere.
        std::mt19937 rng(seed);
        std::string text = header(contigs, rg);
        // Runs on across contigs, so names stay unique within an input; the read group in front
        // keeps two inputs apart.
        int serial = 0;
        for (size_t c = 0; c < contigs.size(); ++c) {
            std::vector<SamRead> reads;
            for (int i = 0; i < perContig; ++i) {
                SamRead r;
                r.name = rg + "_" + std::to_string(serial++);
                int len = 20 + static_cast<int>(rng() % 130);
                // With len from 20 to 149, pos is at most the contig length minus len, so an
                // unspliced read ends inside its contig.
                r.pos = 1 + static_cast<int>(rng() % static_cast<unsigned>(contigs[c].length - len));
                r.contig = static_cast<int>(c);
                // Of 20 equally likely kinds, 0 is a placed unmapped read, 1 a spliced one, 2 to 5
                // have a mate, 6 is a duplicate, and the remaining 13 stay plain.
                unsigned kind = rng() % 20;
                r.flag = (rng() & 1) ? 16 : 0;
                r.cigar = std::to_string(len) + "M";
                r.mate = "*";
                r.mpos = 0;
                r.rg = rg;
                if (kind == 0) {
                    // Replaces the strand flag too. Contig and position stay, so the read is
                    // sorted and expected among the mapped ones, not in the tail.
                    r.flag = 4;
                    r.cigar = "*";
                } else if (kind == 1) {
                    // The two matched parts add up to len: 101 gives 50M and 51M. The gap of 2000
                    // to 21999 bases makes the read overlap many steps after the one it starts in,
                    // and it must still be written once.
                    r.cigar = std::to_string(len / 2) + "M" + std::to_string(2000 + rng() % 20000) + "N" +
                              std::to_string(len - len / 2) + "M";
                } else if (kind < 6) {
                    // The mate may fall on the read's own contig, which SAM writes as "=". No mate
                    // record is made; only the two mate columns are being tested.
                    size_t other = rng() % contigs.size();
                    r.flag |= 1;
                    r.mate = other == c ? "=" : contigs[other].name;
                    r.mpos = 1 + static_cast<int>(rng() % 1000);
                } else if (kind == 6) {
                    // Marked as a duplicate. samtools view prints such reads when given no filter,
                    // so the probe has to deliver them as well.
                    r.flag |= 1024;
                }
                reads.push_back(r);
            }
            // The header promises coordinate order and samtools index depends on it. Comparing
            // positions is enough, as the vector holds a single contig.
            std::stable_sort(reads.begin(), reads.end(),
                             [](const SamRead& a, const SamRead& b) { return a.pos < b.pos; });
            for (const SamRead& r : reads)
                text += samLine(r, contigs);
        }
        // Reads without coordinates come after all contigs, where a coordinate-sorted file has
        // them.
        for (int i = 0; i < unmapped; ++i)
            text += samLine(SamRead{rg + "_u" + std::to_string(i), 4, -1, 0, "*", "*", 0, rg}, contigs);
        return text;
    }

    // SAM text (already in coordinate order) to an indexed BAM keeping the
    // header as written. For what SAM text cannot say: `newHeader` replaces
    // the header text (such files are indexed by our own builder), and
    // `mtidPatches` ("name=number") damages one record's mate contig number
    // after indexing.
    static std::string makeBam(const std::string& name, const std::string& sam, const std::string& newHeader = "",
                               const std::string& mtidPatches = "")
    {
        std::string base = dir + "/" + name;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before samtools opens it.
        std::ofstream(base + ".sam") << sam;
        int status = 0;
        // --no-PG stops samtools from adding a @PG line of its own to the header.
        runCommand("samtools view --no-PG -b -o '" + base + ".bam' '" + base + ".sam' 2>&1", &status);
        EXPECT_EQ(status, 0) << name;
        // The mate patch is applied only on this path; given together with a new header it has no
        // effect.
        if (newHeader.empty()) {
            runCommand("samtools index '" + base + ".bam' 2>&1", &status);
            EXPECT_EQ(status, 0) << name;
            if (!mtidPatches.empty()) {
                // "read=mtid": that record's mate contig is damaged in place,
                // the index kept (samtools and our reader refuse to index it).
                size_t eq = mtidPatches.find('=');
                // "r2=3" is split into the record name r2 and the change "mtid=3".
                damageBam(base + ".bam", base + ".dmg.bam", "mtid=" + mtidPatches.substr(eq + 1),
                          mtidPatches.substr(0, eq), &status);
                EXPECT_EQ(status, 0) << name;
                // The damaged BAM and its index take the original names together, so the path
                // returned is the same with or without a patch.
                runCommand("mv '" + base + ".dmg.bam' '" + base + ".bam' && mv '" + base + ".dmg.bam.bai' '" + base +
                               ".bam.bai'",
                           &status);
                EXPECT_EQ(status, 0) << name;
            }
            return base + ".bam";
        }
        std::ofstream(base + ".hdr") << newHeader;
        // In an unpacked BAM, 4 magic bytes are followed by the header text's length and the text
        // from byte 8. The script replaces just these two and keeps the binary contig list and the
        // records, so the text may disagree with the list.
        const char* script = "import gzip,struct,sys\n"
                             "d=bytearray(gzip.open(sys.argv[1]).read())\n"
                             "hdr=open(sys.argv[3],'rb').read()\n"
                             "lt=struct.unpack_from('<i',d,4)[0]\n"
                             "d=d[:4]+struct.pack('<i',len(hdr))+hdr+d[8+lt:]\n"
                             "open(sys.argv[2],'wb').write(d)\n";
        std::ofstream(base + ".py") << script;
        // A BAM must be in BGZF blocks, which bgzip writes and plain gzip does not.
        runCommand("/usr/bin/python3 '" + base + ".py' '" + base + ".bam' '" + base + ".raw' '" + base +
                       ".hdr' && bgzip -c '" + base + ".raw' > '" + base + ".bam'",
                   &status);
        EXPECT_EQ(status, 0) << name;
        // Built after the recompression, because the index stores file offsets and these change
        // with the new header.
        BamIndex index(base + ".bam", "2");
        index.build((base + ".bam").c_str());
        index.save((base + ".bam.bai").c_str());
        return base + ".bam";
    }

    struct Outcome {
        int status;
        std::string err;
        std::string out;
    };

    // The driver in a child process with the probe as the algorithm.
    static Outcome run(std::vector<std::string> args, std::function<void()> before = nullptr)
    {
        // Removes the previous run's output, so a run that fails early cannot be judged by old
        // lines.
        std::string out = dir + "/probe.txt";
        unlink(out.c_str());
        args.insert(args.end(), {"--algo", "ReadNames", out});
        Outcome o;
        ChildResult r = runDriver(args, before);
        o.status = r.status;
        o.err = r.err;
        o.out = readWhole(out);
        return o;
    }

    // The first eight columns of samtools view over `bams`.
    static std::vector<std::string> peer(const std::vector<std::string>& bams)
    {
        // Each BAM is read separately and the lines are sorted together, so the result says
        // nothing about the merge order.
        std::string text;
        for (const std::string& b : bams)
            text += runCommand("samtools view '" + b + "' | cut -f1-8");
        return sortedLines(text);
    }

    // Mapped output lines come contig by contig with positions never
    // decreasing; the unmapped tail comes last.
    static void expectOrdered(const std::string& out, const std::vector<std::string>& contigOrder)
    {
        // An ASSERT that fails here ends this helper only; the calling test goes on with its next
        // check.
        std::istringstream in(out);
        std::string l;
        size_t contig = 0;
        long last = -1;
        bool tail = false;
        while (std::getline(in, l)) {
            std::istringstream f(l);
            std::string name, flag, rname, pos;
            f >> name >> flag >> rname >> pos;
            if (rname == "*") {
                tail = true;
                continue;
            }
            ASSERT_FALSE(tail) << l;
            // The index only moves forward, past contigs without reads. With chr1 and chr2 given,
            // a chr1 line after a chr2 line runs it to the end of the list, and the check below
            // fails.
            while (contig < contigOrder.size() && contigOrder[contig] != rname) {
                ++contig;
                // Positions start again on a new contig.
                last = -1;
            }
            ASSERT_LT(contig, contigOrder.size()) << l;
            // Equal positions are allowed, since several reads can start at one base.
            ASSERT_GE(std::stol(pos), last) << l;
            last = std::stol(pos);
        }
    }

    // A pointer, so that the folder is made when the suite starts and not during static
    // initialisation.
    static ScratchDir* scratch;
    static std::string dir;
};

ScratchDir* ReadWindow::scratch = nullptr;
std::string ReadWindow::dir;

const std::vector<ContigSpec> kInputA = {{"chr1", 200000}, {"chr2", 120000}};
const std::vector<ContigSpec> kInputB = {{"chr2", 120000}, {"chr3", 50000}};

TEST_F(ReadWindow, EveryReadOnceAtAnyThreadCount)
{
    // 3000 reads on each of two contigs and 300 without coordinates make the 6300 the run must
    // report below.
    std::string a = makeBam("a", randomSam(kInputA, "ra", 3000, 300, 11));
    std::vector<std::string> expect = peer({a});
    for (const char* threads : {"1", "2", "8"}) {
        Outcome o = run({"-t", threads, "-r", dir + "/ref.fa", "-i", a, "--traverse_param", "30000/1000"});
        ASSERT_EQ(o.status, 0) << threads << o.err;
        // EXPECT_TRUE on the comparison keeps a failure to one short message instead of printing
        // parts of two long lists.
        EXPECT_TRUE(sortedLines(o.out) == expect) << "-t " << threads;
        expectOrdered(o.out, {"chr1", "chr2"});
        EXPECT_NE(o.err.find("reads: 6300\n"), std::string::npos) << o.err;
    }
    // The window's tunables change how it loads, never what it holds:
    // loading far ahead, and seeking at every step.
    for (auto tune : {std::make_pair(70000u, 8192u), std::make_pair(0u, 0u), std::make_pair(3000u, 1000000u)}) {
        // The tunables are globals of the driver's code with no option used for them here, so they
        // are set through the hook handed to run().
        Outcome t = run({"-t", "3", "-r", dir + "/ref.fa", "-i", a, "--traverse_param", "40000/1500"}, [tune] {
            readCacheMinFillSize = tune.first;
            readCacheMinSkipDist = tune.second;
        });
        ASSERT_EQ(t.status, 0) << t.err;
        EXPECT_TRUE(sortedLines(t.out) == expect) << tune.first << "/" << tune.second;
    }
    // Without unmapped reads.
    Outcome o = run({"-t", "4", "-r", dir + "/ref.fa", "-i", a, "--skip_no_coor"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> mapped;
    // Drops only the tail reads: "ra_u5" has contig "*" and position 0 followed by a further
    // column. A mapped read without a mate also ends in "*" and 0, but with no tab after it, so it
    // stays, as do placed unmapped reads.
    for (const std::string& l : expect)
        if (l.find("\t*\t0\t") == std::string::npos || l.find("_u") == std::string::npos)
            mapped.push_back(l);
    EXPECT_TRUE(sortedLines(o.out) == mapped);
}

TEST_F(ReadWindow, IntervalsHoldTheReadsOverlappingThem)
{
    // Reads overlapping an interval's start come in at its first step; two
    // intervals of one contig, across shard and step seams.
    std::string a = makeBam("ia", randomSam(kInputA, "ri", 3000, 10, 31));
    Outcome o = run({"-t", "4", "-r", dir + "/ref.fa", "-i", a, "--traverse_param", "20000/900", "--interval",
                     "chr1:1001-50000,chr1:120000-170000,chr2:99999-100500"});
    ASSERT_EQ(o.status, 0) << o.err;
    // samtools prints a read once for each region it overlaps. The two chr1 intervals lie 69999
    // bases apart and a read spans at most 149 + 21999 bases, so none is printed twice.
    std::string text =
        runCommand("samtools view '" + a + "' chr1:1001-50000 chr1:120000-170000 chr2:99999-100500 | cut -f1-8");
    // Guards against two empty results comparing as equal.
    EXPECT_GT(text.size(), 10000u);
    EXPECT_TRUE(sortedLines(o.out) == sortedLines(text)) << o.out.size() << " vs " << text.size();
}

TEST_F(ReadWindow, TwoInputsMergedWithMatesRenumbered)
{
    // chr2 is contig 1 of the first input and contig 0 of the second; the
    // second input's mates on chr3 (its 1) must not turn into chr2.
    std::string a = makeBam("ma", randomSam(kInputA, "ra", 2000, 100, 21));
    std::string b = makeBam("mb", randomSam(kInputB, "rb", 2000, 150, 22));
    // Sorted together from both files; the expected total is 4000 + 100 reads from the first and
    // 4000 + 150 from the second, 8250.
    std::vector<std::string> expect = peer({a, b});
    for (const char* threads : {"1", "8"}) {
        Outcome o = run({"-t", threads, "-r", dir + "/ref.fa", "-i", a, "-i", b, "--traverse_param", "25000/700"});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(sortedLines(o.out) == expect) << "-t " << threads;
        expectOrdered(o.out, {"chr1", "chr2", "chr3"});
        EXPECT_NE(o.err.find("reads: 8250\n"), std::string::npos) << o.err;
    }
    // Runs over a partition of the genome together hold every read once.
    std::string joined;
    // The cuts at chr1:70000 and chr2:5 touch, and NO_COOR takes the tail. A read lying across a
    // cut must come from one run only, unlike with --interval, where reads reaching in from before
    // the start are written too.
    for (const char* part : {"chr1:1-70000", "chr1:70001-200000,chr2:1-5", "chr2:6-120000,chr3", "NO_COOR"}) {
        Outcome o = run({"-t", "3", "-i", a, "-i", b, "--shard", part});
        ASSERT_EQ(o.status, 0) << part << o.err;
        joined += o.out;
    }
    EXPECT_TRUE(sortedLines(joined) == expect);
}

TEST_F(ReadWindow, InputProblemsEndTheRun)
{
    const std::vector<ContigSpec> one = {{"chr1", 200000}};
    const std::string read = "r1\t0\tchr1\t100\t60\t4M\t*\t0\t0\tAAAA\tIIII\tRG:Z:g\n";
    const std::string sqRg = "@SQ\tSN:chr1\tLN:200000\n@RG\tID:g\tSM:s\n";
    const std::string good = "@HD\tVN:1.6\tSO:coordinate\n" + sqRg + read;
    struct Input {
        // Defaults let a case give only the SAM text; the other two go to makeBam() as its new
        // header and mate patch.
        Input(std::string sam, std::string newHeader = "", std::string patches = "")
            : sam(std::move(sam)), newHeader(std::move(newHeader)), patches(std::move(patches))
        {}
        std::string sam;
        std::string newHeader;
        std::string patches;
    };
    struct Case {
        const char* label;
        std::vector<Input> inputs;
        // In the table, problems in the headers or against the reference give 1, and problems
        // found in a read give 255.
        int status;
        std::vector<std::string> messages;  // in this order in standard error; "#i" names input i
    } cases[] = {
        {"unsorted",
         {{"@HD\tVN:1.6\tSO:unsorted\n" + sqRg + read}},
         1,
         {"Error: Invalid input BAM files\nBAM file #0 is not sorted by coordinate\n"}},
        {"no HD, no RG",
         {{"@SQ\tSN:chr1\tLN:200000\n" + std::string("r1\t0\tchr1\t100\t60\t4M\t*\t0\t0\tAAAA\tIIII\n")}},
         1,
         {"Error: Invalid input BAM files\nThe header line (@HD) is missing in BAM file #0\nThere is no readgroup "
          "(@RG) in BAM file #0\n"}},
        {"lengths",
         {{good}, {"@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:h\tSM:s\n"}},
         1,
         {"Error: Invalid input BAM files\nIncompatible contig length (chr1) among input BAM files\n200000 bases in "
          "#0, 1000 in #1\n"}},
        {"M5 and AH",
         {{good, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:200000\tM5:aa\tAH:*\n@RG\tID:g\tSM:s\n"},
          {good, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:200000\tM5:bb\n@RG\tID:g\tSM:s\n"}},
         1,
         {"Error: Invalid input BAM files\nBAM file #1 @SQ SN:chr1 M5:bb does not match M5:aa from previous input "
          "files\nInconsistent AH tag in @SQ lines for SN:chr1 in the input headers\n"}},
        {"SQ without SN",
         {{good, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:200000\n@SQ\tLN:5\tM5:cc\n@RG\tID:g\tSM:s\n"}},
         1,
         {"Error: Invalid input BAM files\nBAM file #0 does not have SN at one @SQ line\n"}},
        {"read groups",
         {{good, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:200000\n@RG\tID:g\tSM:s\n@RG\tSM:t\n"
                 "@RG\tID:g\tSM:s\n@RG\tID:k\n"},
          {good, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:200000\n@RG\tID:g\tSM:other\n"}},
         1,
         {"Error: Invalid input BAM files\nReadgroup from #0 does not have ID\nReadgroup g occurred more than once in "
          "BAM file #0\nReadgroup k from BAM file #0 has no SM tag\nReadgroup g with different attributes is present "
          "in multiple bam files:  #0, #1.\n"}},
        {"absent from reference",
         {{"@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrZ\tLN:10\n@SQ\tSN:chr1\tLN:5\n@RG\tID:g\tSM:s\n"}},
         1,
         {"Contig chrZ from the bam files is not present in the reference\n(bam file #0, reference ",
          "ref.fa)\n1 more contig of the bam files missing or of another size\n"}},
        {"reference order",
         {{"@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr2\tLN:120000\n@SQ\tSN:chr1\tLN:200000\n@RG\tID:g\tSM:s\n"}},
         1,
         {"Contigs in bam file #0 are not in the same order as the reference contigs. The input bam file need be "
          "sorted in the reference order.\n"}},
        {"no read group",
         {{good + "r2\t0\tchr1\t150\t60\t4M\t*\t0\t0\tAAAA\tIIII\n"}},
         255,
         {"Read r2 from #0 has no readgroup\n"}},
        {"unknown read group",
         {{good + "r2\t0\tchr1\t150\t60\t4M\t*\t0\t0\tAAAA\tIIII\tRG:Z:x\n"}},
         255,
         {"Read r2 from #0 has a readgroup x not present in the BAM header\n"}},
        {"mate tid",
         {{good + "r2\t1\tchr1\t150\t60\t4M\t=\t300\t0\tAAAA\tIIII\tRG:Z:g\n", "", "r2=3"}},
         255,
         {"Corrupt bam: read r2 at chr1:150 has out of bound mate tid 3 in bam file #0\n"}},
        {"mate tid below -1",
         {{good + "r2\t1\tchr1\t150\t60\t4M\t=\t300\t0\tAAAA\tIIII\tRG:Z:g\n", "", "r2=-5"}},
         255,
         {"Corrupt bam: read r2 at chr1:150 has out of bound mate tid -5 in bam file #0\n"}},
    };
    // An input that is no alignment file at all: one message naming it.
    Outcome o = run({"-i", "/dev/null"});
    EXPECT_EQ(o.status, 1);
    size_t error = o.err.find("Error: ");
    ASSERT_NE(error, std::string::npos) << o.err;
    // Looks only at the first error line, from "Error: " to its newline, so the path must be in
    // the message itself.
    EXPECT_NE(o.err.substr(error, o.err.find('\n', error) - error).find("/dev/null"), std::string::npos) << o.err;

    // Counts on over all cases, so no case picks up a BAM or index made for another.
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = {"-t", "2", "-r", dir + "/ref.fa"};
        std::vector<std::string> paths;
        for (const Input& in : c.inputs) {
            paths.push_back(makeBam("e" + std::to_string(serial++), in.sam, in.newHeader, in.patches));
            args.push_back("-i");
            args.push_back(paths.back());
        }
        Outcome o = run(args);
        EXPECT_EQ(o.status, c.status) << o.err;
        // One cause, one message; the contig order's line is printed as
        // it is, without "Error: " in front.
        size_t errors = 0;
        for (size_t k = o.err.find("Error: "); k != std::string::npos; k = o.err.find("Error: ", k + 1))
            ++errors;
        EXPECT_EQ(errors, std::string(c.label) == "reference order" ? 0u : 1u) << o.err;
        size_t at = 0;
        // Taken by value, as the keys in it are replaced: "#0" becomes the path of the first input
        // given with -i.
        for (std::string m : c.messages) {
            for (size_t i = 0; i < paths.size(); ++i) {
                std::string key = "#" + std::to_string(i);
                // Replaces every occurrence of the key. The loop ends only if the path put in does
                // not hold the key itself.
                for (size_t k; (k = m.find(key)) != std::string::npos;)
                    m.replace(k, key.size(), paths[i]);
            }
            // Searching from the end of the previous match enforces the order and leaves room for
            // text that varies, such as the reference's folder. After a miss the position stays,
            // so later messages are still looked for.
            size_t found = o.err.find(m, at);
            EXPECT_NE(found, std::string::npos) << "missing in order: " << m << "\n" << o.err;
            if (found != std::string::npos)
                at = found + m.size();
        }
    }
}

}  // namespace
