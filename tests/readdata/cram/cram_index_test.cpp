// The CRAM index: .crai tables loaded from samtools' indexes and answering
// by the entry rules, positioning and reading against `samtools view`,
// damaged and hostile index files, the index writer's .crai (equal to
// samtools' text) and .bai, and the access layer's error texts, option
// names, ranges and second readers.

#include "readdata/cram/cram_index.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/peers.h"
#include "common/shell.h"
#include "common/scratchdir.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_access.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_samheader.h"
#include "readdata/cram/cramindex.h"
#include "readdata/cram/cramkit.h"
#include "readdata/cram/cramref.h"
#include "readdata/reference/fahandle.h"

namespace {

// The six numbers of one .crai line in text order: reference id, 1-based start, span, container
// offset, slice offset within the container, slice size.
struct Line {
    long v[6];
};

// Keeps the order of the text and drops a line that does not yield six numbers, as the loader
// does, so the size of the result can be compared with the number of entries loaded.
std::vector<Line> parseLines(const std::string& text)
{
    std::vector<Line> out;
    std::istringstream in(text);
    std::string s;
    while (std::getline(in, s)) {
        Line l;
        // Each %ld skips leading white space, so the tabs between the fields need no place in the
        // format.
        if (sscanf(s.c_str(), "%ld%ld%ld%ld%ld%ld", &l.v[0], &l.v[1], &l.v[2], &l.v[3], &l.v[4], &l.v[5]) == 6)
            out.push_back(l);
    }
    return out;
}

// Makes one complete gzip member in memory. Two results joined end to end form a valid two-member
// stream, which the loading tests rely on.
std::string gzipText(const std::string& text)
{
    // compressBound allows for the shorter zlib wrapper; the extra 64 bytes cover the larger gzip
    // header and trailer. The room must suffice for everything, since deflate is called only once.
    uLong cap = compressBound(static_cast<uLong>(text.size())) + 64;
    std::string out(cap, '\0');
    z_stream z{};
    // Window bits 15 plus 16 ask zlib for a gzip wrapper instead of its own.
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(cap);
    // Z_STREAM_END shows that all input and the trailer fitted in the buffer; any other result
    // would leave a cut stream and mislead the tests that build on it.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    // The temporary stream is flushed and closed at the end of this statement, so the next line
    // can already open the file. A file already there is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The entry rules, literally: scan the contig's top-level entries in order.
const cram_index_entry* scanRule(const cram_index_entry* table, int count, int refid, int pos)
{
    // Slot 0 belongs to reference -1, so contig r sits at r + 1. With 4 slots the ids -1 to 2 are
    // answerable, and id 3 gives 4 >= 4 and no entry.
    if (refid < -1 || refid + 1 >= count || table[refid + 1].nslice == 0)
        return nullptr;
    const cram_index_entry& slot = table[refid + 1];
    for (int i = 0; i < slot.nslice; i++) {
        const cram_index_entry& e = slot.e[i];
        // Both ends count as inside: a slice at 100 with span 100 covers 100 to 199.
        if (e.start <= pos && pos <= e.end)
            return &e;
        // The position lies in a gap or before the first slice. With slices at 100-199 and
        // 300-399, position 250 stops at the second and answers the first; position 5 stops at
        // once and answers the first too.
        if (e.start > pos)
            return i > 0 ? &slot.e[i - 1] : &slot.e[0];
    }
    // No slice covers the position or starts after it, so the last one in table order is the
    // answer.
    return &slot.e[slot.nslice - 1];
}

// Owns the entries that the loader allocates and frees them at scope end, also when an ASSERT
// leaves the test early. Pass it by reference: a copy would free the same entries twice.
struct Table {
    cram_index_entry* t = nullptr;
    int n = 0;
    ~Table() { cram_index_free(t, n); }
};

// The loader takes compressed bytes, hence the gzip step. Those bytes are gone on return, so the
// table must not point into them. The default size of -1 lets made-up offsets load without a CRAM
// to bound them.
int loadText(Table& table, const std::string& text, std::string* why = nullptr, int64 cramSize = -1)
{
    std::string gz = gzipText(text);
    return cram_index_load_bytes(&table.t, &table.n, reinterpret_cast<const unsigned char*>(gz.data()), gz.size(),
                                 cramSize, why);
}

// A scratch copy of a peer CRAM (a symlink) with samtools' own .crai.
struct Indexed {
    // Paths of the CRAM link, of the reference FASTA it decodes against, and of the index beside
    // the link. They are valid only while the scratch directory exists.
    std::string cram, ref, crai;
};

std::vector<Indexed> indexedPeers(ScratchDir& dir)
{
    std::vector<Indexed> out;
    int k = 0;
    for (auto& f : cramkit::peerFiles()) {
        // The link makes samtools write its index into the scratch directory and not beside the
        // peer file. The running number keeps peers with equal file names apart.
        std::string link = dir.path("peer" + std::to_string(k++) + ".cram");
        cramkit::sh("ln -s " + shellQuote(f.first) + " " + shellQuote(link) + " && samtools index " + shellQuote(link));
        out.push_back({link, f.second, link + ".crai"});
    }
    return out;
}

struct SeqInfo {
    std::string name;
    int len;
};

// Returns the contigs in the order of the @SQ lines, which is also the numbering of reference ids,
// so a position in the result serves as a refid.
std::vector<SeqInfo> contigsOf(const std::string& cram)
{
    std::vector<SeqInfo> out;
    std::istringstream in(cramkit::sh("samtools view -H " + shellQuote(cram) + " | grep '^@SQ'"));
    std::string s;
    while (std::getline(in, s)) {
        SeqInfo c;
        size_t sn = s.find("SN:"), ln = s.find("LN:");
        // The name runs from behind "SN:" to the next tab. In "@SQ\tSN:chr1\tLN:500" the tag is at
        // 4 and the tab at 11, so 11 - 4 - 3 = 4 characters are taken from offset 7.
        c.name = s.substr(sn + 3, s.find('\t', sn) - sn - 3);
        c.len = atoi(s.c_str() + ln + 3);
        out.push_back(c);
    }
    return out;
}

// Records of regions read through the .crai, region after region: "name
// flag pos" lines.
std::string readRegions(const Indexed& f, const std::vector<std::pair<int, std::pair<int, int>>>& regions)
{
    // The reader borrows both the reference and the index table below, so these locals have to
    // live until cram_fd_close at the end of the function.
    FAHandle fa(f.ref.c_str());
    CramRef ref(&fa, false);
    cram_fd* fd = cram_fd_open(f.cram.c_str(), "rb");
    EXPECT_NE(fd, nullptr);
    if (!fd)
        return "";
    cram_fd_set_reference(fd, &ref);
    CramIndex index(f.cram, nullptr, "0");
    cram_fd_set_index(fd, index.table, index.nslots);
    std::string out;
    BamRecord* b = nullptr;
    for (auto& r : regions) {
        CramIndex::IndexQueryResult q;
        // A contig without slices makes the query return nonzero. It then adds nothing to the
        // output, just as samtools prints nothing for it.
        if (index.query(r.first, r.second.first, r.second.second, &q) != 0)
            continue;
        // The statistics run on over the life of the reader, so the containers of one region are
        // found as a difference.
        int64 before = fd->stats.containers;
        // Takes the 0-based half-open region of the query. One reader serves all regions, so each
        // call must also free it from the state the previous region left.
        cram_fd_set_range(fd, r.first, r.second.first, r.second.second);
        // A negative result ends the loop for the end of the range and for an error alike; only
        // the flags checked after it tell them apart. The position gets 1 added to match the
        // 1-based column of samtools.
        while (cram_fd_get_record(fd, &b) >= 0)
            out += std::string(b->qname()) + " " + std::to_string(b->flag) + " " + std::to_string(b->pos + 1) + "\n";
        EXPECT_EQ(cram_fd_error_flags(fd), 0) << f.cram << " " << fd->message;
        // Positioned by the index: a region of a few slices reads a few
        // containers, not the file up to it.
        EXPECT_LE(fd->stats.containers - before, 4) << f.cram << " " << r.first << ":" << r.second.first;
    }
    freeBamRecord(b);
    cram_fd_close(fd);
    return out;
}

// The same from one samtools run, which answers its regions one by one in
// the order given.
std::string samtoolsRegions(const Indexed& f, const std::vector<std::pair<int, std::pair<int, int>>>& regions,
                            const std::vector<SeqInfo>& contigs)
{
    // Regions are 0-based and half-open here, 1-based and inclusive for samtools, so only the
    // start changes: {99, 200} becomes "name:100-200".
    std::string list;
    for (auto& r : regions)
        list += " " + shellQuote(contigs[static_cast<size_t>(r.first)].name + ":" + std::to_string(r.second.first + 1) +
                                 "-" + std::to_string(r.second.second));
    // Columns 1, 2 and 4 are name, flag and position; awk joins them with single blanks, giving
    // the same lines as readRegions.
    return cramkit::sh("samtools view -T " + shellQuote(f.ref) + " " + shellQuote(f.cram) + list +
                       " | awk -F'\\t' '{print $1, $2, $4}'");
}

}  // namespace

TEST(CramIndex, PeerIndexesAnswerByTheRulesAndPositionLikeSamtools)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir dir;
    // The fixed seed gives the same positions and regions in each run, so a failure can be
    // repeated.
    std::mt19937 rng(80);
    for (const Indexed& f : indexedPeers(dir)) {
        CramIndex index(f.cram, nullptr, "0");
        ASSERT_NE(index.table, nullptr) << f.cram;
        std::vector<Line> lines = parseLines(cramkit::sh("gzip -dc " + shellQuote(f.crai)));
        size_t loaded = 0;
        for (int k = 0; k < index.nslots; k++) {
            // Walks the nested entries with an explicit stack. Only children are counted, since
            // the slot at the root stands for a contig and not for an index line.
            std::vector<const cram_index_entry*> todo{&index.table[k]};
            while (!todo.empty()) {
                const cram_index_entry* x = todo.back();
                todo.pop_back();
                for (int i = 0; i < x->nslice; i++, loaded++)
                    todo.push_back(&x->e[i]);
            }
        }
        EXPECT_EQ(loaded, lines.size()) << f.cram << ": every line is kept";
        std::vector<SeqInfo> contigs = contigsOf(f.cram);
        for (int i = 0; i < 10000; i++) {
            // Gives ids from -1 to the number of contigs: with 3 contigs the remainder is 0 to 4
            // and the id -1 to 3, so the unmapped slot and one id past the last contig are asked
            // for too.
            int refid = static_cast<int>(rng() % (contigs.size() + 2)) - 1;
            int pos = static_cast<int>(rng() % 400000);
            const cram_index_entry* want = scanRule(index.table, index.nslots, refid, pos);
            const cram_index_entry* got = cram_index_query(index.table, index.nslots, refid, pos, nullptr);
            // Compares pointers, so the query must find the very entry the scan finds and not just
            // one with equal fields.
            ASSERT_EQ(got, want) << f.cram << " " << refid << ":" << pos;
        }
        // A contig beyond the table, and one without slices.
        CramIndex::IndexQueryResult q;
        EXPECT_EQ(index.query(static_cast<int>(contigs.size()) + 5, 0, 100, &q), 1);
        EXPECT_EQ(q.entry, nullptr);

        std::vector<std::pair<int, std::pair<int, int>>> regions;
        bool big = contigs[0].len > 100000;
        for (int i = 0; i < (big ? 150 : 60); i++) {
            int c = static_cast<int>(rng() % contigs.size());
            int len = contigs[static_cast<size_t>(c)].len;
            int s = static_cast<int>(rng() % static_cast<unsigned>(len));
            // The end is at least s + 1 and at most the contig length, so no region is empty or
            // runs over. With length 100 and s = 99 the result is always {99, 100}.
            int e = std::min(len, s + 1 + static_cast<int>(rng() % (big ? 20000 : 400)));
            regions.push_back({c, {s, e}});
        }
        // Compares the whole text, so a missing, extra or reordered record in any region shows up.
        EXPECT_EQ(readRegions(f, regions), samtoolsRegions(f, regions, contigs)) << f.cram;
    }
}

TEST(CramIndex, EntryRulesOnAHandMadeIndex)
{
    // SeqInfo 0: three top-level slices with a gap, one nested in the second;
    // then contig 2, contig 0 again (a multi-reference slice's lines: kept,
    // not dropped), and the unmapped slices.
    std::string text = "0\t100\t100\t10\t1\t5\n"
                       "0\t300\t100\t20\t1\t5\n"
                       "0\t350\t11\t30\t1\t5\n"
                       "0\t500\t101\t40\t1\t5\n"
                       "2\t1\t50\t50\t1\t5\n"
                       "0\t700\t10\t50\t1\t5\n"
                       "short line 1 2\n"
                       "-1\t0\t1\t60\t1\t5\n"
                       "-1\t0\t1\t70\t1\t5\n";
    Table t;
    ASSERT_EQ(loadText(t, text), 0);
    // The highest id is 2, so the slots are those of -1, 0, 1 and 2. Contig 1 has a slot but no
    // slices, which is why the case {1, 10} expects nothing.
    ASSERT_EQ(t.n, 4);
    struct Case {
        int refid, pos;
        long offset;  // -1: none
    } cases[] = {
        {0, 150, 10},  {0, 250, 10}, {0, 5, 10},  {0, 355, 20}, {0, 450, 20}, {0, 600, 40}, {0, 705, 50},
        {0, 9999, 50}, {2, 25, 50},  {1, 10, -1}, {3, 1, -1},   {9, 1, -1},   {-2, 1, -1},  {-1, 1, 60},
    };
    // The expected offsets are written by hand, so they check scanRule as well as the query.
    // Position 355 lies in 300-399 and in the nested 350-360; a top-level search answers the outer
    // one, offset 20.
    for (const Case& c : cases) {
        const cram_index_entry* e = cram_index_query(t.t, t.n, c.refid, c.pos, nullptr);
        if (c.offset < 0)
            EXPECT_EQ(e, nullptr) << c.refid << ":" << c.pos;
        else
            EXPECT_TRUE(e && e->offset == c.offset) << c.refid << ":" << c.pos << " got " << (e ? e->offset : -1);
        EXPECT_EQ(e, scanRule(t.t, t.n, c.refid, c.pos)) << c.refid << ":" << c.pos;
    }
    // The nested slice is found from its parent; an entry without nested
    // ones has nothing to search.
    cram_index_entry* parent = cram_index_query(t.t, t.n, 0, 355, nullptr);
    // The line at 350 with span 11 ends at 360, inside 300-399, and so it became a child of that
    // slice and not a neighbour.
    ASSERT_EQ(parent->nslice, 1);
    EXPECT_EQ(cram_index_query(t.t, t.n, 0, 355, parent)->offset, 30);
    EXPECT_EQ(cram_index_query(t.t, t.n, 0, 150, cram_index_query(t.t, t.n, 0, 150, nullptr)), nullptr);

    // Unsorted slices are scanned; deep nesting loads and frees without
    // recursion.
    Table u;
    ASSERT_EQ(loadText(u, "0\t500\t10\t1\t1\t1\n0\t100\t10\t2\t1\t1\n0\t300\t10\t3\t1\t1\n"), 0);
    // The scan follows table order and not position. With the slices in the order 500, 100, 300,
    // position 105 stops at the first, which starts beyond it, and gets that one; a plain binary
    // search could answer differently.
    for (int pos : {50, 105, 200, 305, 400, 505, 600})
        EXPECT_EQ(cram_index_query(u.t, u.n, 0, pos, nullptr), scanRule(u.t, u.n, 0, pos)) << pos;
    std::string deep;
    // Line i starts at i + 1 and ends at 1000000 - i: 1-1000000, then 2-999999, and so on. Each
    // range lies inside the one before, which nests the entries 200000 deep.
    for (int i = 0; i < 200000; i++)
        deep += "0\t" + std::to_string(i + 1) + "\t" + std::to_string(1000000 - 2 * i) + "\t1\t1\t1\n";
    Table d;
    ASSERT_EQ(loadText(d, deep), 0);
    // Only the outermost entry is at the top level, so position 500 finds start 1. The table is
    // freed right after this, at the end of the test.
    EXPECT_EQ(cram_index_query(d.t, d.n, 0, 500, nullptr)->start, 1);
}

TEST(CramIndex, DamagedIndexesFailToLoad)
{
    struct Case {
        const char* name;
        std::string bytes;  // the .crai as stored
        const char* why;    // the cause after the file name; "": none
    } cases[] = {
        // Refused on the first two bytes, before the rest is read.
        {"plain text", "0\t1\t10\t0\t1\t1\n", "not a gzip-compressed index"},
        {"empty", "", "not a gzip-compressed index"},
        {"zeros", std::string(1 << 20, '\0'), "not a gzip-compressed index"},
        {"cut short", gzipText("0\t1\t10\t0\t1\t1\n0\t20\t10\t0\t1\t1\n").substr(0, 20), "not a complete gzip stream"},
        {"refid -2", gzipText("0\t1\t10\t0\t1\t1\n-2\t1\t10\t0\t1\t1\n"), "line 2: refid -2"},
        {"negative offset", gzipText("0\t1\t10\t-5\t1\t1\n"), "line 1: negative container offset"},
        {"negative size", gzipText("0\t1\t10\t5\t1\t-1\n"), "line 1: negative"},
        {"beyond the file", gzipText("0\t1\t10\t5000\t1\t1\n"), "line 1: container offset beyond the end"},
        {"too big a number", gzipText("0\t1\t99999999999\t5\t1\t1\n"), "line 1: number out of range"},
        {"huge refid", gzipText("2000000000\t1\t10\t5\t1\t1\n"), "line 1: reference id 2000000000 beyond"},
        {"garbage after", gzipText("0\t1\t10\t0\t1\t1\n") + "junk", "not a complete gzip stream"},
        {"lines out of file order", gzipText("0\t1\t10\t50\t1\t1\n0\t20\t10\t5\t1\t1\n"),
         "line 2: slice before the previous line's (the lines are not in file order)"},
    };
    ScratchDir dir;
    std::string cram = dir.path("x.cram");
    // The loader is only given a file of known size here, not a real CRAM. The 1000 bytes are the
    // bound that makes offset 5000 fail, while the accepted indexes below stay under it.
    writeFile(cram, std::string(1000, 'x'));
    for (const Case& c : cases) {
        writeFile(cram + ".crai", c.bytes);
        // Only std::invalid_argument counts as the expected refusal; an exception of another type
        // leaves the test as a failure.
        try {
            CramIndex index(cram, nullptr, "0");
            ADD_FAILURE() << c.name << " loaded";
        } catch (const std::invalid_argument& e) {
            std::string msg = e.what();
            // The message names the index file first and puts the cause on the next line. A search
            // for the joined text checks both and the break between them.
            std::string want = "Failed to load index file " + cram + ".crai" + (*c.why ? "\n" : "") + c.why;
            EXPECT_NE(msg.find(want), std::string::npos) << c.name << ": " << msg;
            if (!*c.why) {
                EXPECT_EQ(msg.substr(msg.size() - 6), ".crai\n") << c.name << ": " << msg;
            }
        }
    }
    // With the header's contig count, ids beyond it are refused.
    writeFile(cram + ".crai", gzipText("0\t1\t10\t0\t1\t1\n5\t1\t10\t0\t1\t1\n"));
    try {
        CramIndex bounded(cram, nullptr, "0", 2);
        ADD_FAILURE() << "contig 5 of 2 loaded";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("line 2: reference id 5 beyond the header's 2 contigs"), std::string::npos)
            << e.what();
    }
    // Two gzip members are one index; lines without six numbers are skipped.
    writeFile(cram + ".crai", gzipText("0\t1\t10\t0\t1\t1\nx y\n") + gzipText("1\t1\t10\t10\t1\t1\n0 1 2\n"));
    CramIndex two(cram, nullptr, "0");
    // Ids 0 and 1 plus the unmapped slot make three. Slot 2 is contig 1, which only the second
    // member mentions, so this fails if loading stops after the first.
    EXPECT_EQ(two.nslots, 3);
    EXPECT_EQ(two.table[2].nslice, 1);

    // An index read in many pieces (two members, far over one read's 64 KiB)
    // loads as the same bytes held whole do.
    std::string many, more;
    // Slices of 10 bases lie end to end, so none is nested and all 200000 stay at the top level.
    // Container offsets rise from 0 to 799, below the 1000 bytes of the file, and slice offsets
    // rise within each container, which keeps file order.
    for (int i = 0; i < 200000; ++i)
        (i < 150000 ? many : more) += "0\t" + std::to_string(i * 10 + 1) + "\t10\t" + std::to_string(i / 250) + "\t" +
                                      std::to_string(i % 250) + "\t1\n";
    const std::string big = gzipText(many) + gzipText(more);
    // Guards the test's own premise: the compressed bytes must exceed 3 * 65536 = 196608, or the
    // file would not need several reads.
    ASSERT_GT(big.size(), size_t(3) << 16);
    writeFile(cram + ".crai", big);
    CramIndex pieces(cram, nullptr, "0");
    Table whole;
    // 1000 is the size of the filler CRAM, so the same bound applies to the bytes held whole as to
    // the file.
    ASSERT_EQ(cram_index_load_bytes(&whole.t, &whole.n, reinterpret_cast<const unsigned char*>(big.data()), big.size(),
                                    1000, nullptr),
              0);
    ASSERT_EQ(pieces.nslots, whole.n);
    EXPECT_EQ(pieces.table[1].nslice, 200000);
    EXPECT_EQ(pieces.table[1].nslice, whole.t[1].nslice);

    // No index at all.
    unlink((cram + ".crai").c_str());
    try {
        CramIndex none(cram, nullptr, "0");
        ADD_FAILURE() << "loaded without an index";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to find index file for " + cram + ", either .crai or .bai\n"),
                  std::string::npos)
            << e.what();
    }
}

TEST(CramIndex, HostilePathsRunNothing)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir dir;
    // If a shell saw this name unquoted, the backticks or the $( ) would create a file called
    // pwned; the quotes of both kinds also upset a simple wrapping in quote marks.
    std::string sub = dir.path("it's a \"cram\"; `touch pwned` $(touch pwned) & x");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string cram = sub + "/in;$(touch pwned).cram";
    cramkit::sh("cp " + shellQuote(cramkit::path("main.v3.0.cram")) + " " + shellQuote(cram) + " && samtools index " +
                shellQuote(cram));
    // The library gets the raw path, while the test's own commands above pass theirs through
    // shellQuote.
    CramIndex index(cram, nullptr, "0");
    EXPECT_NE(index.table, nullptr);
    // Looks in the scratch directory and, on the next line, in the working directory of the test,
    // as a command started by this process would write its file there.
    EXPECT_EQ(cramkit::sh("cd " + shellQuote(dir.dir()) + " && find . -name pwned | wc -l"), "0\n");
    EXPECT_EQ(access("pwned", F_OK), -1);
}

TEST(CramIndexHelper, WritesSamtoolsTextAndAUsableBai)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir dir;
    std::mt19937 rng(81);
    for (const Indexed& f : indexedPeers(dir)) {
        std::string theirs = cramkit::sh("gzip -dc " + shellQuote(f.crai));
        std::vector<Line> lines = parseLines(theirs);
        std::vector<SeqInfo> contigs = contigsOf(f.cram);
        std::string ours = dir.path("ours.cram");
        // The pattern also removes the indexes of the previous peer. Otherwise ln would fail on
        // the old link, and a stale index could be taken for a new one.
        cramkit::sh("rm -f " + shellQuote(ours) + "* && ln -s " + shellQuote(f.cram) + " " + shellQuote(ours));
        {
            CramIndexHelper helper(ours, static_cast<int32>(contigs.size()), nullptr);
            // The helper takes 0-based starts and writes them 1-based, so 1 is taken off here to
            // get the original text back.
            for (const Line& l : lines)
                helper.add({static_cast<int32>(l.v[0]), static_cast<int32>(l.v[1] - 1), static_cast<int32>(l.v[2]),
                            l.v[3], static_cast<int32>(l.v[4]), static_cast<int32>(l.v[5])});
            // The index has to be finished before the commands below read it.
            helper.finish();
        }
        cramkit::sh("gzip -t " + shellQuote(ours + ".crai"));
        EXPECT_EQ(cramkit::sh("gzip -dc " + shellQuote(ours + ".crai")), theirs) << f.cram;

        // samtools answers regions with our .crai as with its own.
        Indexed mine{ours, f.ref, ours + ".crai"};
        std::vector<std::pair<int, std::pair<int, int>>> regions;
        for (int i = 0; i < 40; i++) {
            int c = static_cast<int>(rng() % contigs.size());
            int len = contigs[static_cast<size_t>(c)].len;
            int s = static_cast<int>(rng() % static_cast<unsigned>(len));
            regions.push_back({c, {s, std::min(len, s + 1 + static_cast<int>(rng() % 5000))}});
        }
        EXPECT_EQ(samtoolsRegions(mine, regions, contigs), samtoolsRegions(f, regions, contigs)) << f.cram;

        // The .bai alone: every region's first chunk starts at or before the
        // slice the .crai names, and the unmapped records are reachable.
        unlink((ours + ".crai").c_str());
        // With the .crai removed above, the .bai is the only index left to find for this name.
        CramIndex bai(ours, nullptr, "0");
        ASSERT_NE(bai.bai, nullptr);
        CramIndex crai(f.cram, nullptr, "0");
        for (auto& r : regions) {
            CramIndex::IndexQueryResult qb, qc;
            if (crai.query(r.first, r.second.first, r.second.second, &qc) != 0 || !qc.entry)
                continue;
            // For a position in a gap the .crai rules still name a neighbouring slice, for which
            // the .bai need not hold a chunk. Entry bounds are 1-based and inclusive, so the
            // region {s, e} is compared as s + 1 to e.
            if (qc.entry->end < r.second.first + 1 || qc.entry->start > r.second.second)
                continue;  // no slice overlaps the region
            ASSERT_EQ(bai.query(r.first, r.second.first, r.second.second, &qb), 0);
            ASSERT_FALSE(qb.chunks.empty()) << f.cram << " " << r.first << ":" << r.second.first;
            // The bits above the low 16 hold the container's file offset. An earlier container is
            // acceptable, since reading on from it still reaches the slice; a later one would lose
            // records.
            EXPECT_LE(static_cast<int64>(qb.chunks[0].beg >> 16), qc.entry->offset);
        }
        CramIndex::IndexQueryResult qu;
        EXPECT_EQ(bai.query(-1, 0, 0, &qu), 0);
        ASSERT_EQ(qu.chunks.size(), 1u);
        // Looks only at the first unmapped line, as the chunk has to start no later than that one;
        // peers without unmapped slices check nothing here.
        for (const Line& l : lines) {
            if (l.v[0] != -1)
                continue;
            // Reading from there passes the last mapped slices to the
            // first unmapped one.
            EXPECT_NE(qu.chunks[0].beg, ~uint64(0)) << f.cram;
            EXPECT_LE(static_cast<long>(qu.chunks[0].beg >> 16), l.v[3]) << f.cram;
            break;
        }
    }
}

TEST(CramIndexHelper, SliceOrdinalsNamesAndFailures)
{
    ScratchDir dir;
    std::string cram = dir.path("o.cram");
    {
        // Three slices of the container at 1000 (each on its own contig, so
        // each bin keeps its own first offset), then one of the next.
        CramIndexHelper h(cram, 3, nullptr);
        h.add({0, 0, 100, 1000, 10, 50});
        h.add({1, 0, 100, 1000, 60, 50});
        h.add({2, 0, 100, 1000, 110, 50});
        h.add({2, 200, 100, 2000, 10, 50});
        h.finish();
    }
    BamIndex bai(cram, "0");
    bai.load(cram.c_str());
    // The file offset is shifted left by 16 bits, 1000 becoming 65536000, and the low bits number
    // the slices inside the container.
    const uint64 base = uint64(1000) << 16;
    for (int c = 0; c < 3; c++) {
        // 4681 is the first of the smallest BAI bins, covering positions 0 to 16383, so all the
        // slices added above fall into it.
        auto it = bai.bins[static_cast<size_t>(c)].find(4681);
        ASSERT_NE(it, bai.bins[static_cast<size_t>(c)].end()) << c;
        // The slices of the container count from 0, so contig 1 starts at 65536001. Contig 2 has a
        // further slice at offset 2000, but its first chunk must still start at 65536002.
        EXPECT_EQ(it->second[0].beg, base + static_cast<uint64>(c)) << c;
    }

    // A slice beyond what a BAI bins gives up the .bai, keeps the .crai.
    std::string far = dir.path("far.cram");
    // Capturing spans the helper's whole life, so the message is caught whether add, finish or the
    // destructor prints it.
    testing::internal::CaptureStderr();
    {
        CramIndexHelper h(far, 1, nullptr);
        h.add({0, 0, 100, 100, 10, 50});
        // BAI bins reach 2^29 = 536870912 positions, and this start lies beyond that.
        h.add({0, 600000000, 100, 200, 10, 50});
        h.finish();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Read alignments are out of range for bam index. Skip generating " + far + ".bai\n"),
              std::string::npos)
        << err;
    EXPECT_NE(access((far + ".bai").c_str(), F_OK), 0);
    EXPECT_EQ(cramkit::sh("gzip -dc " + shellQuote(far + ".crai")),
              "0\t1\t100\t100\t10\t50\n0\t600000001\t100\t200\t10\t50\n");

    // Names: ".bai" or ".crai" make only that file, empty makes none,
    // anything else is refused.
    struct Name {
        const char* name;
        const char* files;  // what the folder holds afterwards
    } names[] = {{"n.bai", "n.bai\n"}, {"n.crai", "n.crai\n"}, {"", ""}};
    for (const Name& n : names) {
        // A fresh folder for each name, so that the listing shows only what this helper made.
        ScratchDir sub;
        std::string name = *n.name ? sub.path(n.name) : "";
        {
            CramIndexHelper h(sub.path("out.cram"), 1, name.c_str());
            h.add({0, 0, 10, 26, 5, 5});
            h.finish();
        }
        EXPECT_EQ(cramkit::sh("ls " + shellQuote(sub.dir())), n.files) << n.name;
        if (std::string(n.name) == "n.crai") {
            EXPECT_EQ(cramkit::sh("gzip -dc " + shellQuote(name)), "0\t1\t10\t26\t5\t5\n");
        }
    }
    try {
        CramIndexHelper h(cram, 1, "x.idx");
        ADD_FAILURE() << "x.idx accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid cram index file name x.idx\n"), std::string::npos) << e.what();
    }

    // A .crai that cannot be made, and one whose writes fail.
    try {
        // The missing folder has to be reported by the constructor, before any slice is added.
        CramIndexHelper h(dir.path("none/o.cram"), 1, nullptr);
        ADD_FAILURE() << "opened in a missing folder";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to open file " + dir.path("none/o.cram.crai") +
                                             ", No such file or directory"),
                  std::string::npos)
            << e.what();
    }
    // /dev/full is a Linux device that opens normally but fails each write with ENOSPC; where it
    // does not exist this part is left out.
    if (access("/dev/full", W_OK) == 0) {
        std::string full = dir.path("full.crai");
        ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
        // Made and filled outside the try block: opening and adding must succeed, and the write
        // error has to come out of finish. The link is needed because the name must end in .crai.
        CramIndexHelper h(dir.path("full.cram"), 1, full.c_str());
        h.add({0, 0, 10, 26, 5, 5});
        try {
            h.finish();
            ADD_FAILURE() << "a full device took the index";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Failed to write to file " + full + ", No space left on device"),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(CramIndex, CraiFirstAndBaiPreference)
{
    ScratchDir dir;
    std::string cram = dir.path("p.cram");
    // The filler must be longer than offset 26, used below, or the index would be refused as
    // pointing beyond the file.
    writeFile(cram, std::string(5000, 'x'));
    {
        CramIndexHelper h(cram, 1, nullptr);
        h.add({0, 0, 100, 26, 5, 50});
        h.finish();
    }
    CramIndex both(cram, nullptr, "0");
    EXPECT_NE(both.table, nullptr);
    EXPECT_EQ(both.bai, nullptr);
    // The switch is read once per process, so a child reads it.
    std::string cmd = "env cram_index_crai_first=0 TV_CRAM_PREF=" + shellQuote(cram) + " /proc/" +
                      std::to_string(getpid()) + "/exe --gtest_filter=ChildOnlyCramIndex.BaiFirst 2>&1";
    // Starts at -1 so that a command that never ran cannot pass for one that succeeded. The
    // command spells out this process's pid, because /proc/self would name the shell's child and
    // not the test program.
    int st = -1;
    std::string out = runCommand(cmd, &st);
    EXPECT_EQ(st, 0) << out;
    // A filter that matches no test also exits with 0, so the output has to show that one test
    // really ran.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Meant to be started by the test above, which sets TV_CRAM_PREF and the switch; without the
// variable it fails at its first assertion.
TEST(ChildOnlyCramIndex, BaiFirst)
{
    const char* cram = getenv("TV_CRAM_PREF");
    ASSERT_NE(cram, nullptr);
    CramIndex index(cram, nullptr, "0");
    EXPECT_EQ(index.table, nullptr);
    EXPECT_NE(index.bai, nullptr);
}

TEST(CramAccess, ErrorTextsOptionsRangesAndReopen)
{
    // Rows with two flags show which one wins: IO, header, compression, memory, usage, then other.
    // The errno text is used with an IO flag or with no flag at all, so ENOSPC does not show
    // beside CRAM_ERR_OTHER. Without flag and errno the mode picks the text.
    struct Text {
        int err, errnum, mode;
        const char* text;
    } texts[] = {
        {CRAM_ERR_IO | CRAM_ERR_HEADER, EIO, 'r', "Input/output error"},
        {CRAM_ERR_IO | CRAM_ERR_HEADER, 0, 'r', "corrupted or truncated file"},
        {CRAM_ERR_HEADER | CRAM_ERR_COMPRESSION, 0, 'r', "corrupted or invalid header"},
        {CRAM_ERR_COMPRESSION | CRAM_ERR_MEMORY, 0, 'r', "lib error"},
        {CRAM_ERR_MEMORY | CRAM_ERR_USAGE, 0, 'r', "out of memory"},
        {CRAM_ERR_USAGE | CRAM_ERR_OTHER, 0, 'r', "usage error"},
        {CRAM_ERR_OTHER, ENOSPC, 'w', "cram error"},
        {0, ENOSPC, 'w', "No space left on device"},
        {0, 0, 'r', "cram read error"},
        {0, 0, 'w', "cram write error"},
    };
    for (const Text& t : texts) {
        cram_fd fd;
        fd.err = t.err;
        fd.last_errno = t.errnum;
        fd.mode = t.mode;
        EXPECT_EQ(cram_fd_error_text(&fd), t.text) << t.err;
    }

    const char* names[] = {"decode_md",
                           "prefix",
                           "verbose",
                           "reads_per_slice",
                           "slices_per_container",
                           "range",
                           "version",
                           "embed_ref",
                           "ignore_md5",
                           "multi_ref_per_slice",
                           "no_ref",
                           "use_bzip2",
                           "use_lzma",
                           "use_rans",
                           "ignore_crc32",
                           "compression_level"};
    // Runs parallel to names, and its length drives the loop, so both arrays must grow together.
    // The codes have gaps, such as 8 to 10 and 17 to 101, and cannot be derived from the position.
    const int codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 16, 17, 101, 102};
    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; i++)
        EXPECT_EQ(cram_fd_option_code(names[i]), codes[i]) << names[i];
    cram_fd plain;
    // Names match exactly: a capital letter or a trailing blank makes them unknown. The check of
    // decode_md after the loop shows that the refused value 5 was not stored.
    for (const char* unknown : {"bases_per_container", "Decode_md", "", "range "})
        EXPECT_EQ(cram_fd_set_option(&plain, unknown, 5), -1) << unknown;
    EXPECT_EQ(plain.decode_md, 1);
    EXPECT_EQ(cram_fd_set_option(&plain, "ignore_md5", 1), 0);
    EXPECT_EQ(plain.ignore_md5, 1);
    // The 0-based half-open 99 to 200 is kept as 1-based inclusive 100 to 200, so only the start
    // moves.
    cram_fd_set_range(&plain, 3, 99, 200);
    EXPECT_EQ(plain.range_refid, 3);
    EXPECT_EQ(plain.range_start, 100);
    EXPECT_EQ(plain.range_end, 200);
    cram_fd_set_range(&plain, -1, 0, 0);
    EXPECT_EQ(plain.range_refid, -2);

    // A second reader reads what the first does, through its own offset,
    // and adds its statistics to the first's; a pipe has none.
    std::string cram = cramkit::path("main.v3.0.cram");
    FAHandle fa(cramkit::path("ref.fa").c_str());
    CramRef ref(&fa, false);
    cram_fd* fd = cram_fd_open(cram.c_str(), "rb");
    ASSERT_NE(fd, nullptr);
    cram_fd* two = cram_fd_reopen(fd, cram.c_str());
    ASSERT_NE(two, nullptr);
    cram_fd_set_reference(fd, &ref);
    cram_fd_set_reference(two, &ref);
    BamRecord* a = nullptr;
    BamRecord* b = nullptr;
    int64 n = 0;
    for (;;) {
        // The readers take turns on the same file. If they shared one file position, each would
        // move the other and the records would soon differ.
        int ra = cram_fd_get_record(fd, &a);
        int rb = cram_fd_get_record(two, &b);
        // Both must end on the same call, or one of them has lost or gained records.
        ASSERT_EQ(ra < 0, rb < 0);
        if (ra < 0)
            break;
        ASSERT_STREQ(a->qname(), b->qname());
        ASSERT_EQ(a->pos, b->pos);
        n++;
    }
    freeBamRecord(a);
    freeBamRecord(b);
    // Taken before the second reader closes, as closing is what adds its counts. Both read the
    // same records, so the sum is exactly double. The second reader must also close before the
    // first, which receives the counts.
    int64 before = fd->stats.reads;
    EXPECT_EQ(cram_fd_close(two), 0);
    EXPECT_EQ(fd->stats.reads, before * 2);
    // Without this an empty read on both sides would pass the loop unnoticed.
    EXPECT_GT(n, 0);
    BamHeader* h = cram_header_to_bam(cram_fd_header(fd));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nTargets, static_cast<int32>(fd->refs->ref_id().size()));
    EXPECT_EQ(std::string(h->targetName[0]), fd->refs->ref_id()[0].name);
    cram_sam_header* back = cram_header_from_bam(h);
    ASSERT_NE(back, nullptr);
    // The header text must survive the trip to the BAM form and back byte for byte; both strings
    // are built from explicit lengths.
    EXPECT_EQ(std::string(cram_sam_header_text(back), cram_sam_header_length(back)), std::string(h->text, h->textLen));
    cram_header_free(back);
    // This releases what the header holds but not the struct itself, which is why free follows.
    destroyBamHeader(h);
    free(h);
    EXPECT_EQ(cram_fd_close(fd), 0);

    FILE* pipe = popen(("cat " + shellQuote(cram)).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // Only fp is set, the one field this check prepares. The test keeps the pipe and ends it with
    // pclose, so this reader is not passed to cram_fd_close.
    cram_fd piped;
    piped.fp = pipe;
    EXPECT_EQ(cram_fd_reopen(&piped, cram.c_str()), nullptr);
    // A pipe cannot seek, so no second offset is possible and the call reports ESPIPE. errno is
    // looked at before pclose, which may change it.
    EXPECT_EQ(errno, ESPIPE);
    pclose(pipe);
}
