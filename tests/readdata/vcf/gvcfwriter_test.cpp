/*
 * Checks that a gVCF comes out the same however the work is cut into shards. A seeded stream of
 * positions is played through a small engine that writes inner blocks and variants to a part file
 * and hands the blocks at the shard's two edges back in a result. The writer then appends the
 * parts in order and joins the edge blocks across the seams. The output of one shard per contig is
 * the reference for cut runs, and uncut output is the reference for partial files merged later.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/vcf/gvcfwriter.h"
#include "readdata/scratchfiles.h"

namespace {

// One reference base as the engine sees it. A variant position gets a record of its own, and its
// gq and depth go unused.
struct Position {
    bool variant;
    int gq;
    int depth;
    char base;
};

// The index in `at` is the 0-based position, so the vector's size is the contig's length.
struct GContig {
    std::string name;
    std::vector<Position> at;
};

// Band i covers kBands[i] up to but not including kBands[i + 1].
const int kBands[] = {0, 10, 20, 30, 60, 100};

// Finds the band by walking up the bounds: 25 passes 10 and 20, stops at 30 and gives 2. The walk
// has no end check, so gq must be below 100; makeStream stays within 0 to 98.
int bandOf(int gq)
{
    int i = 0;
    while (gq >= kBands[i + 1])
        ++i;
    return i;
}

// The GQ walks in small steps of -2 to 2 with a jump at about one position in 40, which yields
// both long blocks and sudden band changes. The seed fixes the whole stream, so a failure can be
// repeated.
std::vector<GContig> makeStream(uint32 seed)
{
    std::mt19937 rng(seed);
    std::vector<GContig> out = {{"chr1", {}}, {"chr2", {}}, {"chr3", {}}};
    size_t lengths[] = {3000, 700, 2000};
    for (size_t c = 0; c < out.size(); ++c) {
        int gq = 25;
        for (size_t p = 0; p < lengths[c]; ++p) {
            if (rng() % 40 == 0)
                gq = static_cast<int>(rng() % 99);
            else if (rng() % 4 == 0)
                gq = std::max(0, std::min(98, gq + static_cast<int>(rng() % 5) - 2));
            // The draws sit in a braced list, which is evaluated left to right, so a seed gives
            // the same variant, depth and base each time.
            out[c].at.push_back({rng() % 60 == 0, gq, 5 + static_cast<int>(rng() % 20), "ACGT"[rng() % 4]});
        }
    }
    return out;
}

// The contig names, order and lengths have to agree with those in makeStream.
std::string headerText()
{
    return "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=700>\n"
           "##contig=<ID=chr3,length=2000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsamples\n";
}

// An empty block still has a place: start equals end, and both say where the covered span stops.
void emptyAt(GQBlock& b, uint32 at)
{
    b.clear();
    b.start = b.end = at;
}

// What an engine does for one shard [s, e) of a contig: blocks wholly inside
// go into the part; the block touching s is the head, the one open at e the
// tail.
void runShard(VCFWriter& clone, const GContig& c, uint32 s, uint32 e, GVCFWriter::Result& res)
{
    static const std::vector<std::string> samples = {"samples"};
    VCFRecord rec;
    GQBlock cur;
    emptyAt(cur, s);
    emptyAt(res.head, s);
    // Closes the open block. One that begins at the shard's start may continue a block of the
    // shard before, so it becomes the head and stays out of the part file. After that swap `cur`
    // holds the old empty head at s, so both callers set its position again.
    auto finish = [&]() {
        if (cur.start < cur.end) {
            if (cur.start == s) {
                res.head.swap(cur);
            } else {
                GQBlock copy = cur;
                copy.toRecord(rec, c.name, "samples");
                ASSERT_TRUE(clone.writeRecord(rec, samples));
            }
        }
        emptyAt(cur, cur.end);
    };
    // The records of a contig go between beginContig and endContig, which receives the head and
    // tail.
    clone.beginContig(c.name.c_str());
    for (uint32 p = s; p < e; ++p) {
        const Position& x = c.at[p];
        if (x.variant) {
            // The block ends in front of the variant and has to be written first, to keep the
            // records in position order.
            finish();
            rec.clear();
            rec.chrom = c.name;
            rec.pos = p;
            rec.end = p + 1;
            rec.ref = Allele(&x.base, 1);
            rec.alts.assign(1, Allele("T", 1));
            rec.qual = 50;
            rec.addFormat("samples", "GT", "0/1");
            ASSERT_TRUE(clone.writeRecord(rec, samples));
            // The next block can begin only after the variant. If the variant is at s the head
            // stays empty, and a block starting at s + 1 counts as an inner one.
            emptyAt(cur, p + 1);
            continue;
        }
        int band = bandOf(x.gq);
        // A block goes on only while it is open, in the same band and adjacent to p.
        if (!(cur.start < cur.end) || cur.bandLow != kBands[band] || cur.end != p) {
            finish();
            cur.bandLow = kBands[band];
            cur.bandHigh = kBands[band + 1];
            cur.start = cur.end = p;
            // The 1000s are starting values for a running minimum; they exceed what the stream can
            // give, 98 and 980.
            cur.minPL = {0, 1000, 1000};
        }
        cur.end = p + 1;
        cur.gqs.push_back(x.gq);
        cur.depths.push_back(x.depth);
        cur.refBases.push_back(x.base);
        cur.minPL[1] = std::min(cur.minPL[1], x.gq);
        cur.minPL[2] = std::min(cur.minPL[2], x.gq * 10);
    }
    // The block still open at e may go on in the next shard. If it also began at s it fills the
    // whole shard, and it is reported once, as the tail, with an empty head.
    if (cur.start < cur.end) {
        res.tail.swap(cur);
        if (res.tail.start == s)
            emptyAt(res.head, s);
    } else {
        // Reached when the shard's last position is a variant: the empty tail marks e as its
        // place.
        emptyAt(res.tail, e);
    }
    clone.endContig(&res);
}

// Shard seams per contig: random cuts, some at variants.
std::vector<std::vector<uint32>> cutsFor(const std::vector<GContig>& stream, std::mt19937& rng, int many)
{
    std::vector<std::vector<uint32>> out;
    for (const GContig& c : stream) {
        // Both contig ends are cuts, and duplicates are removed below, so the shards cover the
        // contig without an empty one. With `many` at 0 nothing is drawn from rng and the contig
        // stays whole.
        std::vector<uint32> cuts = {0, static_cast<uint32>(c.at.size())};
        for (int i = 0; i < many; ++i)
            cuts.push_back(static_cast<uint32>(rng() % c.at.size()));
        for (uint32 p = 0; p < c.at.size() && many; ++p)
            if (c.at[p].variant && rng() % 3 == 0)
                cuts.push_back(p);
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        out.push_back(cuts);
    }
    return out;
}

// The half-open span [s, e) of the contig with this index in the stream.
struct Shard {
    size_t contig;
    uint32 s, e;
};

// Neighbouring cuts become shards, so {0, 5, 9} gives [0, 5) and [5, 9). The list runs by contig
// and then position, the order in which the parts are appended.
std::vector<Shard> flatten(const std::vector<std::vector<uint32>>& cuts)
{
    std::vector<Shard> out;
    for (size_t c = 0; c < cuts.size(); ++c)
        for (size_t i = 0; i + 1 < cuts[c].size(); ++i)
            out.push_back({c, cuts[c][i], cuts[c][i + 1]});
    return out;
}

// Writes shards [from, to) into one file. `partial` is set when the file holds a slice of the run
// that is to be merged with others later.
void writeGvcf(const std::string& path, const std::vector<GContig>& stream, const std::vector<Shard>& shards,
               size_t from, size_t to, bool partial, const ScratchDir& dir)
{
    GVCFWriter w("TestGvcf");
    w.options.gvcf = true;
    w.options.partial = partial;
    w.open(path);
    VCFHeader h;
    std::string ht = headerText();
    h.parse(ht.data(), ht.size());
    w.writeHeader(h);
    // The parts take the compression of the final file by taking its suffix.
    bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    for (size_t k = from; k < to; ++k) {
        std::unique_ptr<VCFWriter> clone(w.clone());
        std::string part = dir.path("gpart" + std::to_string(k) + (gz ? ".gz" : ""));
        clone->open(part);
        GVCFWriter::Result res;
        runShard(*clone, stream[shards[k].contig], shards[k].s, shards[k].e, res);
        // The part has to be closed before it is appended, so that all its data is in the file.
        clone->close();
        w.appendTempFile(&res, part.c_str());
        unlink(part.c_str());
    }
    w.close();
}

std::string plainText(const std::string& path)
{
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0)
        return runCommand("bgzip -dc '" + path + "'");
    return readWhole(path);
}

// Every position of every contig is covered by exactly one record.
void checkCoverage(const std::string& text, const std::vector<GContig>& stream)
{
    std::map<std::string, std::vector<int>> seen;
    for (auto& c : stream)
        seen[c.name].assign(c.at.size(), 0);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string l = text.substr(at, nl - at);
        at = nl + 1;
        if (l[0] == '#')
            continue;
        std::vector<std::string> t;
        size_t p = 0;
        for (int i = 0; i < 8; ++i) {
            size_t q = l.find('\t', p);
            t.push_back(l.substr(p, q - p));
            p = q + 1;
        }
        // POS is 1-based and becomes a 0-based start, while END already equals the half-open end:
        // POS 11 with END=14 covers 10 to 13. A record without END covers one base.
        uint32 s = static_cast<uint32>(std::stoul(t[1])) - 1, e = s + 1;
        if (t[7].compare(0, 4, "END=") == 0)
            e = static_cast<uint32>(std::stoul(t[7].substr(4)));
        for (uint32 x = s; x < e; ++x)
            ++seen[t[0]][x];
    }
    // A count of 0 is a gap and 2 an overlap, as when an edge block is lost or written twice at a
    // seam.
    for (auto& c : seen)
        for (size_t x = 0; x < c.second.size(); ++x)
            ASSERT_EQ(c.second[x], 1) << c.first << ":" << x + 1;
}

}  // namespace

// The reference itself is checked for coverage first, since equality alone would also hold for two
// outputs with the same gap.
TEST(GVCFWriterSeams, AnyCutGivesTheOneShardOutput)
{
    ScratchDir dir;
    for (uint32 seed : {1u, 2u, 3u, 4u}) {
        std::vector<GContig> stream = makeStream(seed);
        std::mt19937 rng(seed * 77);
        std::string whole = dir.path("whole.g.vcf");
        std::vector<Shard> one = flatten(cutsFor(stream, rng, 0));
        writeGvcf(whole, stream, one, 0, one.size(), false, dir);
        std::string expected = readWhole(whole);
        checkCoverage(expected, stream);
        for (int many : {2, 9, 40}) {
            std::vector<Shard> shards = flatten(cutsFor(stream, rng, many));
            for (const char* ext : {".g.vcf", ".g.vcf.gz"}) {
                std::string out = dir.path(std::string("cut") + ext);
                writeGvcf(out, stream, shards, 0, shards.size(), false, dir);
                // The texts are compared inside EXPECT_TRUE, so a mismatch prints the seed and cut
                // count and not two whole files.
                EXPECT_TRUE(plainText(out) == expected) << "seed " << seed << " cuts " << many << ext;
            }
        }
    }
}

TEST(GVCFWriterSeams, PartialOutputsMergeIntoTheWholeOutput)
{
    ScratchDir dir;
    for (uint32 seed : {5u, 6u}) {
        std::vector<GContig> stream = makeStream(seed);
        std::mt19937 rng(seed);
        std::vector<Shard> shards = flatten(cutsFor(stream, rng, 6));
        for (const char* ext : {".g.vcf", ".g.vcf.gz"}) {
            std::string whole = dir.path(std::string("whole") + ext);
            writeGvcf(whole, stream, shards, 0, shards.size(), false, dir);
            // These are indices into the shard list. The slices include single shards at the front
            // and a third of the way in, and the last two shards together.
            std::vector<size_t> cuts = {
                0, 1, shards.size() / 3, shards.size() / 3 + 1, shards.size() - 2, shards.size()};
            std::vector<std::string> parts;
            for (size_t i = 0; i + 1 < cuts.size(); ++i) {
                if (cuts[i] >= cuts[i + 1])
                    continue;
                parts.push_back(dir.path("gp" + std::to_string(i) + ext));
                writeGvcf(parts.back(), stream, shards, cuts[i], cuts[i + 1], true, dir);
            }
            std::string partialText = plainText(parts[1]);
            // The leading newline makes sure the tag begins a line: an edge block is kept in the
            // partial file in its text form until the merge.
            EXPECT_NE(partialText.find("\n#FGQB\t"), std::string::npos);
            std::string merged = dir.path(std::string("merged") + ext);
            GVCFWriter w("TestGvcf");
            w.options.format.clear();
            w.open(merged);
            for (auto& p : parts)
                w.merge(p);
            w.close();
            EXPECT_TRUE(plainText(merged) == plainText(whole)) << "seed " << seed << ext;
        }
    }
}

TEST(GVCFWriterSeams, MalformedFGQBLineInAPartialFile)
{
    ScratchDir dir;
    std::vector<GContig> stream = makeStream(9);
    std::mt19937 rng(9);
    std::vector<Shard> shards = flatten(cutsFor(stream, rng, 3));
    std::string part = dir.path("bad.g.vcf");
    writeGvcf(part, stream, shards, 0, 3, true, dir);
    std::string text = readWhole(part);
    size_t at = text.find("#FGQB\t");
    ASSERT_NE(at, std::string::npos);
    // The search starts behind the tag and passes the length and the two band bounds, so `tab` is
    // the one in front of the contig name.
    size_t tab = text.find('\t', text.find('\t', text.find('\t', at + 6) + 1) + 1);  // contig field
    std::string damaged = text;
    damaged[tab + 1] = 'z';  // the 1-based start is no longer a number
    // Same size, so the index still matches the file.
    writeWhole(part, damaged);
    GVCFWriter w("TestGvcf");
    w.open(dir.path("m.g.vcf"));
    std::string msg;
    try {
        w.merge(part);
    } catch (const std::runtime_error& e) {
        msg = e.what();
    }
    // The whole message is compared, with the tool name given to the writer, the path of the
    // partial file and the closing newline.
    EXPECT_EQ(msg, "Error: TestGvcf: Invalid FGQB line format in file " + part + "\n");
    w.close();
}
