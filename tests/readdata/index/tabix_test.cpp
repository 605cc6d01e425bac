// Tabix indexes built record by record, merged from parts, saved and loaded,
// checked against tabix and bcftools and an independent .tbi reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "readdata/io/bgzfhandle.h"
#include "readdata/index/genomeindex.h"
#include "readdata/index/indexfactory.h"
#include "readdata/io/iohandle.h"
#include "readdata/index/linearindex.h"
#include "readdata/index/tabix.h"
#include "readdata/scratchfiles.h"

namespace {

// Drives an index through its whole life on small hand-made offsets first, then on a generated
// file of 33000 variants. An index is filled contig by contig: init with the virtual offset where
// the contig's data starts, add after a record is written with the offset where it ends, finish,
// then addContigIndex, and save once the contigs are in. The helpers at the top render an index as
// text, write a compressed file and its index together, and answer a region by seeking to the
// chunks a query returns. The last group shares one generated file between its tests, so those
// tests add files beside it and leave it as it is.
typedef GenomeIndex::Chunk Chunk;
typedef GenomeIndex::ChunkList ChunkList;

std::string dumpScript()
{
    return std::string("/usr/bin/python3 ") + TV_SOURCE_DIR + "/tests/readdata/tbi_dump.py ";
}

// Our view of an index in the dump script's format.
std::string dumpIndex(const Tabix& t)
{
    std::ostringstream s;
    const Tabix::Header& h = t.header;
    s << "header " << h.magic << " " << h.n_ref << " " << h.format << " " << h.col_seq << " " << h.col_beg << " "
      << h.col_end << " " << h.meta << " " << h.skip << " " << h.l_nm << "\n";
    // A contig can be known by name and have no index; find then gives nothing to cast and the
    // contig is left out of the dump.
    for (const Contig& c : t.contigs) {
        auto* ci = dynamic_cast<const Tabix::Index*>(t.find(c.name));
        if (!ci)
            continue;
        s << "contig " << c.name << "\n";
        for (const auto& bin : ci->bins) {
            s << "bin " << bin.first;
            for (const Chunk& k : bin.second)
                s << " " << k.begin << " " << k.end;
            s << "\n";
        }
        s << "linear";
        // linear holds entries from firstWindow on, while the saved table starts at window 0. The
        // windows before it are printed with the first entry, as the file stores them: with
        // firstWindow 6 and four entries, ten values come out, the first seven of them equal.
        int64 n = ci->firstWindow + static_cast<int64>(ci->linear.size());
        for (int64 j = 0; j < n; ++j)
            s << " " << ci->linear[static_cast<size_t>(std::max<int64>(0, j - ci->firstWindow))];
        s << "\n";
    }
    s << "n_no_coor " << t.n_no_coor << "\n";
    return s.str();
}

// A failing script is recorded as a test failure here, and whatever it printed is still returned,
// so the comparison in the caller shows the partial output too.
std::string pyDump(const std::string& tbi)
{
    int status = 0;
    std::string out = runCommand(dumpScript() + "'" + tbi + "'", &status);
    EXPECT_EQ(status, 0) << tbi;
    return out;
}

IndexOptions vcfOptions(bool partial = false)
{
    IndexOptions o;
    o.format = "vcf";
    o.partial = partial;
    return o;
}

// The caller owns the result until it is passed to addContigIndex. Tests that hand it over do not
// delete it; those that keep it hold it in a unique_ptr. The cast is unchecked and relies on a
// Tabix making its own kind of contig index.
Tabix::Index* newIndex(const Tabix& t, const char* name)
{
    return static_cast<Tabix::Index*>(t.newContigIndex(name));
}

// ---- A sorted VCF written record by record ----

struct Record {
    std::string contig;
    uint32 start, end;  // 0-based, half-open
    // The whole VCF line with its newline, so it can be written as it is and compared with tool
    // output byte for byte.
    std::string line;
};

struct ContigSpec {
    const char* name;
    uint32 length;
    int records;
};

// Contigs in file order, which is also the order the tests expect from tabix -l. A length has to
// stay well above 50000 plus a tenth of itself, or the range that makeRecords draws from vanishes.
// randomRegions picks among exactly three entries.
const ContigSpec kContigs[] = {{"chr1", 5000000, 24000}, {"chr2", 1500000, 6000}, {"chr10", 900000, 3000}};

std::string vcfHeader()
{
    std::string h = "##fileformat=VCFv4.2\n##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";
    for (const ContigSpec& c : kContigs)
        h += "##contig=<ID=" + std::string(c.name) + ",length=" + std::to_string(c.length) + ">\n";
    return h + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
}

// Dense and sparse stretches, a few long deletions spanning many windows
// and bins, and records starting late in a contig.
std::vector<Record> makeRecords(unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<Record> recs;
    for (const ContigSpec& c : kContigs) {
        std::vector<uint32> starts;
        // The first tenth of a contig stays empty, so its linear index starts late: chr1 begins at
        // 500000, which is in window 30.
        uint32 from = c.length / 10;
        for (int i = 0; i < c.records; ++i) {
            // The margin of 50000 keeps the longest deletion, 41999 bases, inside the contig.
            uint32 s = from + rng() % (c.length - from - 50000);
            // Clearing the low 14 bits moves the start to the beginning of its 16384-base window,
            // and the small random part keeps it within the first 400 bases there. With many draws
            // this piles records into the same few bins.
            if (i % 7 == 0)  // clusters inside one window
                s = (s & ~16383u) + rng() % 400;
            starts.push_back(s);
        }
        // Records have to be written in position order for tabix to index the file, and the
        // clustering above has disturbed any order there was.
        std::sort(starts.begin(), starts.end());
        for (uint32 s : starts) {
            uint32 len = 1;
            // Out of 1000 rolls, 4 give a deletion of 2000 to 41999 bases, 56 give 2 to 61 bases,
            // and the rest stay at a single base.
            unsigned roll = rng() % 1000;
            if (roll < 4)
                len = 2000 + rng() % 40000;
            else if (roll < 60)
                len = 2 + rng() % 60;
            std::string ref(len, 'A');
            // The alternate allele is T, so drawing the first reference base from A, C and G keeps
            // the two alleles different.
            ref[0] = "ACG"[rng() % 3];
            // POS is 1-based, hence s + 1. The length of REF carries the span: linesByQuery gets
            // the end back from it, so it has to equal len.
            std::string line = std::string(c.name) + "\t" + std::to_string(s + 1) + "\t.\t" + ref +
                               "\tT\t50\tPASS\tDP=" + std::to_string(rng() % 100) + "\n";
            recs.push_back(Record{c.name, s, s + len, line});
        }
    }
    return recs;
}

// Writes records [from, to) through a BGZF stream, indexing each; the
// index gets every contig it saw. Returns the virtual offset after the
// last record.
int64 writeIndexed(const std::string& path, const std::string& header, const std::vector<Record>& recs, size_t from,
                   size_t to, GenomeIndex& index)
{
    std::unique_ptr<IOHandle> out(openIOHandle(path.c_str(), "w"));
    EXPECT_TRUE(out);
    if (!header.empty()) {
        EXPECT_EQ(out->write(header.data(), header.size()), static_cast<ssize_t>(header.size()));
    }
    GenomeIndex::ContigIndex* cur = nullptr;
    for (size_t i = from; i < to; ++i) {
        const Record& r = recs[i];
        // A change of name closes the running contig and starts the next one. Records must
        // therefore come grouped by contig; a name that came back later would get a second index.
        if (!cur || cur->name != r.contig) {
            if (cur) {
                cur->finish();
                index.addContigIndex(cur);
            }
            cur = index.newContigIndex(r.contig.c_str());
            // Taken before the contig's first record is written, so the first chunk starts at that
            // record and leaves out the header or the previous contig.
            cur->init(out->seek(0, SEEK_CUR));
        }
        EXPECT_EQ(out->write(r.line.data(), r.line.size()), static_cast<ssize_t>(r.line.size()));
        // The offset is read after the write because add wants the end of the record; its start is
        // the end of the one before, or the offset given to init.
        cur->add(r.start, r.end, out->seek(0, SEEK_CUR));
    }
    // The last contig has no successor to close it. With an empty range cur is still null and the
    // index stays without contigs.
    if (cur) {
        cur->finish();
        index.addContigIndex(cur);
    }
    // Read before close, which appends the end-of-file block, so the returned offset covers the
    // records alone and can serve as the end of a copy.
    int64 end = out->seek(0, SEEK_CUR);
    EXPECT_EQ(out->close(), 0);
    return end;
}

std::vector<std::string> randomRegions(unsigned seed, int n)
{
    std::mt19937 rng(seed);
    std::vector<std::string> regions;
    for (int i = 0; i < n; ++i) {
        const ContigSpec& c = kContigs[rng() % 3];
        // Spans rotate through three sizes, up to 500, 200000 and 3000000 bases, so that queries
        // reach small bins as well as the large ones near the root.
        uint32 span = i % 3 == 0 ? 1 + rng() % 500 : i % 3 == 1 ? 1 + rng() % 200000 : 1 + rng() % 3000000;
        // Starts may lie up to 20000 bases past the contig's end, which gives some regions that
        // must come back empty.
        uint32 start = 1 + rng() % (c.length + 20000);
        regions.push_back(std::string(c.name) + ":" + std::to_string(start) + "-" + std::to_string(start + span));
    }
    // Two fixed edge cases: a whole contig named without a range, and a single base far before the
    // first record of chr10.
    regions.push_back("chr2");
    regions.push_back("chr10:1-1");
    return regions;
}

// Lines whose span overlaps a region, read through our own index query.
std::string linesByQuery(const std::string& path, const Tabix& index, const std::string& region, bool bed)
{
    std::string contig = region;
    // A region without a colon keeps these bounds and so covers the whole contig.
    uint32 begin = 0, end = 0xffffffffu;
    size_t colon = region.find(':');
    if (colon != std::string::npos) {
        contig = region.substr(0, colon);
        size_t dash = region.find('-', colon);
        // Regions are 1-based with an inclusive end, queries 0-based and half-open. Lowering just
        // the start converts them: chr1:101-200 becomes 100 to 200.
        begin = static_cast<uint32>(std::stoul(region.substr(colon + 1, dash - colon - 1))) - 1;
        end = static_cast<uint32>(std::stoul(region.substr(dash + 1)));
    }
    const GenomeIndex::ContigIndex* ci = index.find(contig.c_str());
    ChunkList chunks;
    // An unknown contig and a query without chunks both mean no lines, which is what tabix prints
    // for them.
    if (!ci || !ci->query(begin, end, chunks))
        return "";
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    std::string out;
    std::string line;
    // The chunks must not overlap, since a line found through two of them would be added twice and
    // the comparison with tabix would fail.
    for (const Chunk& c : chunks) {
        EXPECT_EQ(in->seek(c.begin, SEEK_SET), 0);
        // Both sides are virtual offsets, so the loop stops when the reader stands at the end of
        // the chunk, which is also the end of a record.
        while (in->seek(0, SEEK_CUR) < c.end) {
            if (readLine(*in, line) <= 0)
                break;
            if (line[0] == '#')
                continue;
            std::istringstream f(line);
            std::string name, a, b, c3, ref;
            f >> name >> a;
            uint32 s, e;
            if (bed) {
                // BED columns are already 0-based and half-open, so they are used without change.
                f >> b;
                s = static_cast<uint32>(std::stoul(a));
                e = static_cast<uint32>(std::stoul(b));
            } else {
                // VCF has no end column here: b takes the ID field to step over it, and the span
                // comes from the 1-based POS and the length of REF.
                f >> b >> ref;
                s = static_cast<uint32>(std::stoul(a)) - 1;
                e = s + static_cast<uint32>(ref.size());
            }
            // Chunks belong to bins and blocks, not to regions, so they also hold records outside
            // the range. This half-open overlap test drops them: a record ending exactly at begin
            // does not count.
            if (name == contig && s < end && e > begin)
                out += line;
        }
    }
    return out;
}

// Error output is folded into the result, so a warning from tabix about the index makes the
// comparison fail instead of passing unseen.
std::string tabixLines(const std::string& path, const std::string& region)
{
    int status = 0;
    std::string out = runCommand("tabix '" + path + "' '" + region + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// The lines of every region in turn, from one tabix run.
std::string tabixBatch(const std::string& path, const std::vector<std::string>& regions)
{
    // A record that overlaps several of the regions is printed once for each, which is why callers
    // append their own answers region by region in the same order.
    std::string cmd = "tabix '" + path + "'";
    for (const std::string& r : regions)
        cmd += " '" + r + "'";
    int status = 0;
    std::string out = runCommand(cmd + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// Same answers from two indexed files for every region; region by region
// only when they differ, to name the first that does.
void expectSameAnswers(const std::string& got, const std::string& want, const std::vector<std::string>& regions)
{
    // One process per file settles the usual case. The slower loop below starts two processes for
    // a region.
    if (tabixBatch(got, regions) == tabixBatch(want, regions))
        return;
    for (const std::string& r : regions) {
        std::string a = tabixLines(got, r), b = tabixLines(want, r);
        ASSERT_EQ(a, b) << r;
    }
    // Reached when the combined outputs differed although no single region did; without it that
    // difference would pass as success.
    ADD_FAILURE() << "answers differ";
}

}  // namespace

// ---- Units ----

TEST(GenomeIndex, MergeChunksSortsAndJoins)
{
    struct Case {
        ChunkList in;
        // The number of low bits ignored when a chunk's end is compared with the next one's begin.
        // At 0 the chunks have to touch or overlap: 0-3 and 3-4 join, 0-3 and 4-6 do not. At 16 it
        // is enough that both lie in the same compressed block.
        unsigned shift;
        ChunkList want;
    };
    const Case cases[] = {
        {{{5, 10}, {0, 3}, {3, 4}}, 0, {{0, 4}, {5, 10}}},
        {{}, 0, {}},
        {{{0, 3}, {4, 6}}, 0, {{0, 3}, {4, 6}}},
        {{{0, 8}, {2, 5}}, 0, {{0, 8}}},
        // Shift 16 joins chunks meeting in one block only.
        {{{1 << 16 | 5, 1 << 16 | 9}, {1 << 16 | 100, 2 << 16}, {3 << 16, 3 << 16 | 4}},
         16,
         {{1 << 16 | 5, 2 << 16}, {3 << 16, 3 << 16 | 4}}},
    };
    for (const Case& c : cases) {
        // mergeChunks works in place, so it gets a copy and the table stays constant.
        ChunkList got = c.in;
        GenomeIndex::mergeChunks(got, c.shift);
        EXPECT_EQ(got, c.want);
    }
}

TEST(Tabix, ConsecutiveRecordsOfOneBinExtendOneChunk)
{
    Tabix t(vcfOptions());
    std::unique_ptr<Tabix::Index> ci(newIndex(t, "chr1"));
    ci->init(1000);
    ci->add(10, 20, 1100);      // X
    ci->add(20, 30, 1200);      // X
    ci->add(100, 20000, 1300);  // Y: two windows
    ci->add(200, 300, 1400);    // X again
    // Bins of the smallest level, 16384 bases wide, start at 4681, and those of the next, 131072
    // wide, at 585. The record from 100 to 20000 crosses the edge at 16384, so it needs the wider
    // bin.
    const uint32 x = 4681, y = 585;
    ASSERT_EQ(ci->bins.size(), 2u);
    // The first two records follow each other in the file and share one chunk. The record in the
    // other bin takes 1200 to 1300, so the fourth cannot extend that chunk and opens a second one.
    EXPECT_EQ(ci->bins[x], (ChunkList{{1000, 1200}, {1300, 1400}}));
    EXPECT_EQ(ci->bins[y], (ChunkList{{1200, 1300}}));
    EXPECT_EQ(ci->count, 4);
    EXPECT_EQ(ci->endOffset, 1400);
    EXPECT_EQ(Tabix::binOf(0, 1u << 29), 0u);
    // 2^26 divided by the window size 2^14 is 4096, the number of the window and so the distance
    // from the first small bin.
    EXPECT_EQ(Tabix::binOf(1u << 26, (1u << 26) + 1), 4681u + (1u << 12));

    ChunkList got;
    EXPECT_TRUE(ci->query(0, 100, got));
    // The chunks 1000-1200, 1200-1300 and 1300-1400 from the two bins touch and come back as one.
    // The last record is included although it starts at 200, because a query selects by bin.
    EXPECT_EQ(got, (ChunkList{{1000, 1400}}));
    got.clear();
    // Position 140000 is past the 131072 bases that bin 585 covers, and no other bin holding it
    // has a record.
    EXPECT_FALSE(ci->query(140000, 150000, got));
    got.clear();
    EXPECT_FALSE(ci->query(50, 50, got));  // empty span
}

TEST(Tabix, SavedLayoutRepeatsTheFirstWindow)
{
    ScratchDir dir;
    std::string data = dir.path("w.vcf.gz");
    Tabix t(vcfOptions(true));
    Tabix::Index* ci = newIndex(t, "chr1");
    ci->init(500);
    ci->add(100000, 100001, 600);         // window 6
    ci->add(100010, 16384 * 9 + 5, 700);  // windows 6 to 9
    // 100000 / 16384 is 6, so linear starts there instead of holding six empty entries.
    EXPECT_EQ(ci->firstWindow, 6);
    t.addContigIndex(ci);
    ASSERT_TRUE(t.save(data.c_str()));
    std::string dump = pyDump(data + ".tbi");
    // Windows 0 to 5 repeat the entry of window 6, offset 500. Windows 7 to 9 are reached first by
    // the second record, which starts at 600.
    EXPECT_NE(dump.find("linear 500 500 500 500 500 500 500 600 600 600\n"), std::string::npos) << dump;
    // After the magic number come one contig, the VCF preset with its columns 1, 2 and 2, the code
    // of '#', no skipped lines, and 5 bytes of names: chr1 and its terminating zero.
    EXPECT_NE(dump.find("header 21578324 1 2 1 2 2 35 0 5\n"), std::string::npos) << dump;

    Tabix back(IndexOptions{});
    ASSERT_TRUE(back.load(data.c_str()));
    EXPECT_EQ(dumpIndex(back), dump);
    // The options passed in were empty, so the format name was filled in by the load.
    EXPECT_EQ(back.format, "vcf");
}

TEST(Tabix, PresetFollowsFormatOrExtension)
{
    struct Case {
        const char* name;
        const char* format;
        int32 fields[6];  // format, col_seq, col_beg, col_end, meta, skip
    };
    // A format given in the options wins over the extension, as SAM does for out.txt, and case
    // does not matter for either. A trailing .gz is looked through. A name without any other
    // extension falls back to VCF, while an unknown extension such as .txt gives a preset of
    // zeros.
    const Case cases[] = {
        {"out.g.vcf.gz", "", {2, 1, 2, 2, '#', 0}}, {"out.bed", "", {0x10000, 1, 2, 3, '#', 0}},
        {"out", "", {2, 1, 2, 2, '#', 0}},          {"x.gz", "", {2, 1, 2, 2, '#', 0}},
        {"out.txt.gz", "", {0, 0, 0, 0, 0, 0}},     {"out.GFF", "", {0, 1, 4, 5, '#', 0}},
        {"out.txt", "SAM", {1, 3, 4, 4, '@', 0}},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexOptions o;
        o.format = c.format;
        Tabix t(o);
        Tabix::Index* ci = newIndex(t, "c");
        ci->add(5, 6, 10);
        t.addContigIndex(ci);
        std::string data = dir.path(c.name);
        ASSERT_TRUE(t.save(data.c_str()));
        Tabix back(IndexOptions{});
        ASSERT_TRUE(back.load(data.c_str()));
        const Tabix::Header& h = back.header;
        int32 got[6] = {h.format, h.col_seq, h.col_beg, h.col_end, h.meta, h.skip};
        EXPECT_TRUE(std::equal(got, got + 6, c.fields));
        EXPECT_EQ(h.n_ref, 1);
        // The name c and its terminating zero.
        EXPECT_EQ(h.l_nm, 2);
    }
}

TEST(Tabix, CompactionAtSaveUnlessPartial)
{
    ScratchDir dir;
    for (bool partial : {true, false}) {
        SCOPED_TRACE(partial ? "partial" : "whole");
        Tabix t(vcfOptions(partial));
        Tabix::Index* ci = newIndex(t, "chr1");
        ci->init(int64(10) << 16);
        // The three records fall in bins 4681, 4682 and 4735. Their block addresses run just from
        // 10 to 300, so there is little data in any of these bins.
        ci->add(100, 101, int64(10) << 16 | 50);
        ci->add(20000, 20001, int64(10) << 16 | 90);  // next window, one block
        ci->add(900000, 900001, int64(300) << 16);    // far on, far in the file
        t.addContigIndex(ci);
        // The name has no .g. in it, because loading a gVCF name compacts the bins as well and
        // would hide what the save did.
        std::string data = dir.path("c.vcf.gz");
        ASSERT_TRUE(t.save(data.c_str()));
        Tabix back(IndexOptions{});
        ASSERT_TRUE(back.load(data.c_str()));
        auto* b = static_cast<Tabix::Index*>(back.find("chr1"));
        ASSERT_TRUE(b);
        if (partial) {
            EXPECT_EQ(b->bins.size(), 3u);
        } else {
            // Small bins climb up to bin 0, joined in one chunk.
            ASSERT_EQ(b->bins.size(), 1u);
            EXPECT_EQ(b->bins.begin()->first, 0u);
            // The three chunks touch end to start, so once they share a bin they become one from
            // the first offset to the last.
            EXPECT_EQ(b->bins[0], (ChunkList{{int64(10) << 16, int64(300) << 16}}));
        }
    }
}

TEST(Tabix, GvcfNamesAreCompactedAtLoad)
{
    ScratchDir dir;
    // Saved as partial, so the file keeps its three bins and any compaction seen below comes from
    // the load.
    Tabix t(vcfOptions(true));
    Tabix::Index* ci = newIndex(t, "chr1");
    ci->init(int64(10) << 16);
    ci->add(100, 101, int64(10) << 16 | 50);
    ci->add(20000, 20001, int64(11) << 16);
    ci->add(900000, 900001, int64(12) << 16);
    t.addContigIndex(ci);
    ASSERT_TRUE(t.save(dir.path("x.g.vcf.gz").c_str()));
    // The same bytes under a second name: whatever differs after loading is due to the name alone.
    writeWhole(dir.path("x.vcf.gz.tbi"), readWhole(dir.path("x.g.vcf.gz.tbi")));
    for (const char* name : {"x.g.vcf.gz", "x.vcf.gz"}) {
        SCOPED_TRACE(name);
        Tabix back(IndexOptions{});
        ASSERT_TRUE(back.load(dir.path(name).c_str()));
        auto* b = static_cast<Tabix::Index*>(back.find("chr1"));
        ASSERT_TRUE(b);
        EXPECT_EQ(b->bins.size(), strstr(name, ".g.") ? 1u : 3u);
        EXPECT_EQ(back.count, 3);  // chunks read
    }
}

TEST(Tabix, PositionsBeyondTheBinsFailTheSave)
{
    ScratchDir dir;
    Tabix t(vcfOptions());
    Tabix::Index* ci = newIndex(t, "big");
    ci->add((1u << 29) - 2, 1u << 29, 100);  // the last position a bin holds
    // The bins cover positions below 2^29, and this record starts on the last of them and ends
    // beyond. It is refused, yet still counted, as the next one is.
    ci->add((1u << 29) - 1, (1u << 29) + 10, 200);
    ci->add(1u << 30, (1u << 30) + 1, 300);
    EXPECT_EQ(ci->count, 3);
    EXPECT_EQ(ci->linear.size(), 1u);  // the refused records grow nothing
    t.addContigIndex(ci);
    std::string data = dir.path("big.vcf.gz");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.save(data.c_str()));
    // Reported once, by the caller.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string& err = t.saveProblem;
    // The message names the first refused record in 1-based form: start 536870911 becomes
    // 536870912, and the half-open end 536870922 stays.
    EXPECT_NE(err.find("big:536870912-536870922"), std::string::npos) << err;
    EXPECT_NE(err.find(data + ".tbi"), std::string::npos) << err;
    struct stat st;
    // The failed save leaves no index file behind.
    EXPECT_NE(stat((data + ".tbi").c_str(), &st), 0);
}

TEST(Tabix, MergeShiftsPartsAndTrimDropsTheHead)
{
    Tabix t(vcfOptions());
    std::unique_ptr<Tabix::Index> main(newIndex(t, "chr1")), part(newIndex(t, "chr1")), empty(newIndex(t, "chr1"));
    main->init(1000);
    main->add(10, 20, 5000);
    part->init(0);
    // Windows 2, 2 and 4. Window 3 has no record and takes the offset of the next one, so after
    // the shift by 5000 it holds 5300 like window 4.
    part->add(40000, 40001, 100);
    part->add(40005, 40006, 300);
    part->add(70000, 70001, 400);

    main->add(*empty, BlockMap());  // count 0: nothing changes
    EXPECT_EQ(main->count, 1);
    EXPECT_EQ(main->endOffset, 5000);

    main->add(*part, BlockMap());  // placed at endOffset 5000
    EXPECT_EQ(main->count, 4);
    EXPECT_EQ(main->endOffset, 5400);
    // The part's chunk 0-300 moved by 5000. With an empty block map the whole part is shifted by
    // one amount.
    EXPECT_EQ(main->bins[4681 + 2], (ChunkList{{5000, 5300}}));
    EXPECT_EQ(main->bins[4681 + 4], (ChunkList{{5300, 5400}}));
    // Windows 1 (before the part's first) and 2 take the part's first entry.
    EXPECT_EQ(main->linear, (std::vector<int64>{1000, 5000, 5000, 5300, 5300}));

    // A block map shifts each range by its own amount.
    std::unique_ptr<Tabix::Index> other(newIndex(t, "chr1"));
    other->add(80000, 80001, 300);
    other->add(80001, 80002, 700);
    // An offset uses the last entry at or before it. The part's chunk runs from 0 to 700: 0
    // becomes 9000, and 700 becomes 20000 + (700 - 500) = 20200.
    BlockMap map{{0, 9000}, {500, 20000}};
    main->add(*other, map);
    EXPECT_EQ(main->bins[4681 + 4], (ChunkList{{5300, 5400}, {9000, 20200}}));
    EXPECT_EQ(main->endOffset, 20200);

    // Takes two records off the count, 6 to 4, and drops what lies before offset 5300. Chunks
    // ending there or earlier go, their bins stay as empty lists, and smaller linear entries are
    // raised to 5300.
    main->trim(2, 5300);
    EXPECT_EQ(main->count, 4);
    EXPECT_EQ(main->beginOffset, 5300);
    EXPECT_TRUE(main->bins[4681].empty());
    EXPECT_TRUE(main->bins[4681 + 2].empty());
    EXPECT_EQ(main->linear, (std::vector<int64>{5300, 5300, 5300, 5300, 5300}));

    // A part of another form cannot be merged.
    struct Other : GenomeIndex::ContigIndex {
        // The count must not be 0: merging an empty part returns without looking at its type, and
        // the bad cast would not happen.
        Other() : ContigIndex("x") { count = 1; }
        bool query(uint32, uint32, ChunkList&) const override { return false; }
        void add(uint32, uint32, int64) override {}
        void add(const ContigIndex&, const BlockMap&) override {}
        void trim(int, int64) override {}
    } foreign;
    EXPECT_THROW(main->add(foreign, BlockMap()), std::bad_cast);
}

TEST(Tabix, DamagedFilesAreRefused)
{
    // Builds the magic and eight 32-bit fields with the VCF preset; just the contig count and the
    // length of the names vary. The integers are copied in the machine's own byte order, so this
    // needs a little-endian host.
    auto header = [](int32 nRef, int32 lnm) {
        std::string h("TBI\1", 4);
        for (int32 v : {nRef, 2, 1, 2, 2, 35, 0, lnm})
            h.append(reinterpret_cast<const char*>(&v), 4);
        return h;
    };
    std::string emptyContig(8, '\0');  // n_bin 0, n_intv 0
    std::string trailer(8, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        const char* message;
    };
    // Damage is made by stating more than the bytes hold. In the name length case the names claim
    // 7 bytes where chr1 fills 5, so they swallow two of the eight count bytes and the counts come
    // up short. The trailer is optional, and its absence is no error.
    const Case cases[] = {
        {"good", header(1, 5) + std::string("chr1\0", 5) + emptyContig + trailer, true, ""},
        {"no trailer", header(1, 5) + std::string("chr1\0", 5) + emptyContig, true, ""},
        {"name twice", header(2, 10) + std::string("chr1\0chr1\0", 10) + emptyContig + emptyContig + trailer, false,
         "contig chr1 is named twice"},
        {"not tabix", std::string("BAI\1") + std::string(40, '\0'), false, "is not a tabix file"},
        {"short header", std::string("TBI\1\1\0", 6), false, "Failed to load header"},
        {"short indices", header(1, 5) + std::string("chr1\0", 5) + std::string(6, '\0'), false,
         "Failed to load indices"},
        {"name length", header(1, 7) + std::string("chr1\0", 5) + emptyContig, false, "Failed to load indices"},
        {"negative bins", header(1, 5) + std::string("chr1\0", 5) + std::string("\xff\xff\xff\xff", 4), false,
         "negative bin count"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = dir.path("d.vcf.gz");
        {
            BGZFHandle out;
            // Written through the compressor, so the container is intact and the load fails on the
            // contents, not on decompression.
            ASSERT_EQ(out.open((data + ".tbi").c_str(), "w"), 0);
            ASSERT_EQ(out.write(c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
            ASSERT_EQ(out.close(), 0);
        }
        Tabix t(IndexOptions{});
        testing::internal::CaptureStderr();
        EXPECT_EQ(t.load(data.c_str()), c.ok);
        std::string err = testing::internal::GetCapturedStderr();
        // An empty message is found in any text, so for the good files this check says nothing;
        // the return value above decides.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    Tabix t(IndexOptions{});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.load(dir.path("missing.vcf.gz").c_str()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open tabix file"), std::string::npos);
}

// An index that is no regular file is refused when it is opened, a .idx
// with the words a .tbi gets: a FIFO .idx blocked the run in its open for
// good. The FIFOs are held open for writing with four bytes in them, so
// that an open that waits for a writer returns and reads them.
TEST(GenomeIndex, IndexesThatAreNoRegularFilesAreRefused)
{
    ScratchDir dir;
    struct Case {
        std::string data, index;
        bool fifo;
        std::string message;
    } cases[] = {
        {dir.path("f.vcf"), dir.path("f.vcf.idx"), true,
         "Failed to open index file " + dir.path("f.vcf.idx") + ": not a regular file, inputs must be seekable\n"},
        {dir.path("f.vcf.gz"), dir.path("f.vcf.gz.tbi"), true,
         "Failed to open tabix file " + dir.path("f.vcf.gz.tbi") + ": not a regular file, inputs must be seekable\n"},
        {dir.path("d.vcf"), dir.path("d.vcf.idx"), false,
         "Failed to open index file " + dir.path("d.vcf.idx") + ": Is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        writeWhole(c.data, "");
        int writer = -1;
        if (c.fifo) {
            ASSERT_EQ(mkfifo(c.index.c_str(), 0600), 0);
            // Opening a FIFO for reading and writing does not wait for a second party on Linux, so
            // one thread can hold the writing end while the load runs.
            writer = open(c.index.c_str(), O_RDWR);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(write(writer, "XXXX", 4), 4);
        } else {
            ASSERT_EQ(mkdir(c.index.c_str(), 0755), 0);
        }
        std::unique_ptr<GenomeIndex> index(openGenomeIndex(c.data.c_str(), vcfOptions()));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(index->load(c.data.c_str()));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        if (writer >= 0)
            close(writer);
    }
}

TEST(GenomeIndex, OpenChoosesTheStoredForm)
{
    // Derives from Tabix to save writing a full index, and exists just so that the factory's
    // objects can be told from those made directly.
    struct Linear : Tabix {
        explicit Linear(const IndexOptions& o) : Tabix(o) {}
    };
    ScratchDir dir;
    mkdir(dir.path("d.gz").c_str(), 0755);
    writeWhole(dir.path("both.vcf.idx"), "");
    writeWhole(dir.path("both.vcf.tbi"), "");
    writeWhole(dir.path("t.vcf.tbi"), "");
    struct Case {
        std::string path;
        bool tabix;
    };
    // An existing index file decides first, and .idx wins when both are there. Without one, the
    // name decides: it must end in .gz in lower case, so a directory called d.gz or a suffix after
    // .gz does not count.
    const Case cases[] = {
        {dir.path("both.vcf"), false}, {dir.path("t.vcf"), true},     {dir.path("x.vcf.gz"), true},
        {dir.path("x.vcf"), false},    {dir.path("x.gz.tmp"), false}, {dir.path("d.gz/x"), false},
        {dir.path("x.GZ"), false},     {dir.path("d.gz/y.gz"), true},
    };
    setLinearIndexFactory([](const IndexOptions& o) -> GenomeIndex* { return new Linear(o); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::unique_ptr<GenomeIndex> g(openGenomeIndex(c.path.c_str(), vcfOptions()));
        ASSERT_TRUE(g);
        // The cast has to aim at Linear: both kinds are Tabix objects, and a cast to that would
        // succeed for either.
        EXPECT_EQ(dynamic_cast<Linear*>(g.get()) == nullptr, c.tabix);
        EXPECT_EQ(g->format, "vcf");
    }
    // The factory is shared by the whole process, so it is removed before the built-in choice is
    // tested and before other tests run.
    setLinearIndexFactory(nullptr);
    // Without a factory, plain files get the built-in .idx index.
    std::unique_ptr<GenomeIndex> plain(openGenomeIndex(dir.path("x.vcf").c_str(), vcfOptions()));
    EXPECT_NE(dynamic_cast<LinearIndex*>(plain.get()), nullptr);

    // A clone keeps the contigs but no indexes, and takes its preset from
    // the name it is saved under.
    Tabix t(vcfOptions(true));
    t.setContigs({{"chrA", 0, 10}, {"chrB", 0, 20}});
    Tabix::Index* ci = newIndex(t, "chrB");
    ci->add(1, 2, 3);
    t.addContigIndex(ci);
    // The index was attached to the contig already listed under that name; no third entry
    // appeared.
    EXPECT_EQ(t.contigs.size(), 2u);
    EXPECT_EQ(t.count, 1);
    std::unique_ptr<GenomeIndex> c(t.clone());
    EXPECT_TRUE(c->format.empty());
    ASSERT_EQ(c->contigs.size(), 2u);
    EXPECT_STREQ(c->contigs[1].name, "chrB");
    EXPECT_EQ(c->find("chrB"), nullptr);
    EXPECT_EQ(static_cast<Tabix*>(c.get())->minChunkSpan, 0);
}

// ---- Against the peers ----

class TabixPeers : public ::testing::Test {
protected:
    // Runs once before the tests of this group. The seeds are fixed, so a failure can be repeated
    // with the same records and regions.
    static void SetUpTestSuite()
    {
        dir = new ScratchDir;
        recs = new std::vector<Record>(makeRecords(7));
        regions = new std::vector<std::string>(randomRegions(11, 100));
        // One file, indexed as written; a copy indexed by tabix.
        Tabix index(vcfOptions());
        writeIndexed(dir->path("out.vcf.gz"), vcfHeader(), *recs, 0, recs->size(), index);
        ASSERT_TRUE(index.save(dir->path("out.vcf.gz").c_str()));
        // A byte-for-byte copy has the same virtual offsets, so different answers from the two
        // files can come from nothing but their indexes.
        writeWhole(dir->path("ref.vcf.gz"), readWhole(dir->path("out.vcf.gz")));
        int status = 0;
        std::string err = runCommand("tabix -p vcf '" + dir->path("ref.vcf.gz") + "' 2>&1", &status);
        ASSERT_EQ(status, 0) << err;
    }
    static void TearDownTestSuite()
    {
        delete dir;
        delete recs;
        delete regions;
    }

    static ScratchDir* dir;
    static std::vector<Record>* recs;
    static std::vector<std::string>* regions;
};

ScratchDir* TabixPeers::dir;
std::vector<Record>* TabixPeers::recs;
std::vector<std::string>* TabixPeers::regions;

TEST_F(TabixPeers, OurIndexAnswersAsTabixOwn)
{
    expectSameAnswers(dir->path("out.vcf.gz"), dir->path("ref.vcf.gz"), *regions);
    std::string all = tabixBatch(dir->path("ref.vcf.gz"), *regions);
    // Guards against two empty outputs being equal.
    EXPECT_GT(std::count(all.begin(), all.end(), '\n'), 10000);
    EXPECT_EQ(runCommand("tabix -l '" + dir->path("out.vcf.gz") + "'"), "chr1\nchr2\nchr10\n");
    for (size_t i = 0; i < 10; ++i) {
        const std::string& r = (*regions)[i];
        SCOPED_TRACE(r);
        int status = 0;
        // bcftools picks up the index saved next to the file, which makes it a second reader of
        // our format besides tabix.
        std::string got = runCommand("bcftools view -H -r '" + r + "' '" + dir->path("out.vcf.gz") + "' 2>&1", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(got, tabixLines(dir->path("ref.vcf.gz"), r));
    }
}

TEST_F(TabixPeers, PartsJoinedThroughBlockMapsAnswerTheSame)
{
    // Cut points inside chr1 (twice) and at the start of chr10's records,
    // so that a contig spans parts and one part holds two contigs.
    size_t n = recs->size();
    size_t chr10 = static_cast<size_t>(
        std::find_if(recs->begin(), recs->end(), [](const Record& r) { return r.contig == "chr10"; }) - recs->begin());
    // With 33000 records the cuts are 0, 6600, 16500, 30000 and 33000. chr1 runs through the first
    // three parts, the third also holds chr2, and the last is chr10 alone.
    const size_t cuts[] = {0, n / 5, n / 2, chr10, n};
    std::string joined = dir->path("joined.vcf.gz");
    Tabix index(vcfOptions());
    std::unique_ptr<IOHandle> out(openIOHandle(joined.c_str(), "w"));
    std::string header = vcfHeader();
    ASSERT_EQ(out->write(header.data(), header.size()), static_cast<ssize_t>(header.size()));
    GenomeIndex::ContigIndex* cur = nullptr;
    for (int p = 0; p < 4; ++p) {
        std::string part = dir->path("part" + std::to_string(p) + ".vcf.gz");
        // Partial, so its bins are not yet compacted; that is left to the save of the joined
        // index.
        Tabix partIndex(vcfOptions(true));
        int64 end = writeIndexed(part, "", *recs, cuts[p], cuts[p + 1], partIndex);
        ASSERT_TRUE(partIndex.save(part.c_str()));  // a partial index saves as is
        std::unique_ptr<IOHandle> in(openIOHandle(part.c_str(), "r"));
        BlockMap map;
        // Copies the records without the part's end-of-file block and fills map with pairs of
        // offsets in the part and in the joined file, which the merge needs to translate the
        // chunks.
        ASSERT_EQ(out->copyFrom(in.get(), 0, end, &map), 0);
        ASSERT_FALSE(map.empty());
        for (const Contig& c : partIndex.contigs) {
            GenomeIndex::ContigIndex* ci = partIndex.find(c.name);
            // A contig that continues from the previous part keeps its index, so chr1 is merged
            // from three parts into one.
            if (!cur || cur->name != c.name) {
                if (cur) {
                    cur->finish();
                    index.addContigIndex(cur);
                }
                cur = index.newContigIndex(c.name);
                // The place in the joined file where this part begins. For chr2 that lies before
                // its first record, but its chunks get their offsets from the map in add.
                cur->init(map.begin()->second);
            }
            cur->add(*ci, map);
        }
    }
    cur->finish();
    index.addContigIndex(cur);
    ASSERT_EQ(out->close(), 0);
    ASSERT_TRUE(index.save(joined.c_str()));
    EXPECT_EQ(index.count, static_cast<int32>(recs->size()));

    int status = 0;
    // The joined file may be cut into blocks differently, so the decompressed text is compared and
    // not the files.
    EXPECT_EQ(runCommand("bgzip -dc '" + joined + "'", &status),
              runCommand("bgzip -dc '" + dir->path("out.vcf.gz") + "'"));
    expectSameAnswers(joined, dir->path("ref.vcf.gz"), *regions);
    EXPECT_EQ(runCommand("tabix -l '" + joined + "'"), "chr1\nchr2\nchr10\n");
}

TEST_F(TabixPeers, LoadsTabixMadeIndexes)
{
    // VCF: the chunk sets of an independent reader, and queries through
    // them that find what tabix finds.
    Tabix vcf(IndexOptions{});
    ASSERT_TRUE(vcf.load(dir->path("ref.vcf.gz").c_str()));
    EXPECT_EQ(vcf.format, "vcf");
    // Both sides describe the same file, one through our load and one through the script, so a
    // mistake in the loader alone shows up as a difference.
    EXPECT_EQ(dumpIndex(vcf), pyDump(dir->path("ref.vcf.gz.tbi")));
    std::string viaQuery;
    for (const std::string& r : *regions)
        viaQuery += linesByQuery(dir->path("ref.vcf.gz"), vcf, r, false);
    EXPECT_EQ(viaQuery, tabixBatch(dir->path("ref.vcf.gz"), *regions));

    // BED, compressed by bgzip.
    std::string bed;
    for (const Record& r : *recs)
        bed += r.contig + "\t" + std::to_string(r.start) + "\t" + std::to_string(r.end) + "\tf\n";
    writeWhole(dir->path("f.bed"), bed);
    int status = 0;
    std::string err = runCommand(
        "bgzip -f '" + dir->path("f.bed") + "' && tabix -p bed '" + dir->path("f.bed.gz") + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << err;
    Tabix b(IndexOptions{});
    ASSERT_TRUE(b.load(dir->path("f.bed.gz").c_str()));
    EXPECT_EQ(b.header.format, Tabix::kUcscFlag);
    // For BED the preset is kept in the header while the format name stays empty, unlike VCF
    // above.
    EXPECT_TRUE(b.format.empty());
    EXPECT_EQ(dumpIndex(b), pyDump(dir->path("f.bed.gz.tbi")));
    viaQuery.clear();
    for (const std::string& r : *regions)
        viaQuery += linesByQuery(dir->path("f.bed.gz"), b, r, true);
    EXPECT_EQ(viaQuery, tabixBatch(dir->path("f.bed.gz"), *regions));

    // Our own saved index reads back as the independent reader sees it.
    Tabix ours(IndexOptions{});
    ASSERT_TRUE(ours.load(dir->path("out.vcf.gz").c_str()));
    EXPECT_EQ(dumpIndex(ours), pyDump(dir->path("out.vcf.gz.tbi")));
}
