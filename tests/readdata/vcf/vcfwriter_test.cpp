/*
 * Tests how VCFWriter builds one output from parts and how its indexes read back. randomContigs
 * makes seeded sites, plan cuts contigs into shards, and writeShards sends each shard through a
 * clone into a part file that is appended to the main writer in plan order; writeOutput wraps that
 * path with header and close. Results are compared with expectedBody, with tools such as bcftools
 * and tabix, and with parseIdx, a reader independent of the index classes. Failure tests capture
 * messages with errorOf, and those that lower the file-size limit do so in a child process, out of
 * reach of the other tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <climits>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <vector>

#include "readdata/vcf/gvcfwriter.h"
#include "readdata/index/linearindex.h"
#include "readdata/vcf/vcfwriter.h"
#include "readdata/scratchfiles.h"
#include "readdata/index/indexfactory.h"

namespace {

const char* const kBases = "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTAC";

// Positions are 0-based and ends exclusive: pos 10 with refLen 4 covers 10 to 13 and ends at 14. A
// non-zero infoEnd replaces that end and is written unchanged as END, since a 1-based inclusive
// end equals a 0-based exclusive one.
struct Site {
    uint32 pos;
    int refLen;
    uint32 infoEnd;  // 0: none
};

struct ContigData {
    std::string name;
    uint32 length;
    std::vector<Site> sites;
};

std::string headerText(const std::vector<ContigData>& contigs, bool withSample)
{
    std::string h = "##fileformat=VCFv4.2\n";
    for (auto& c : contigs)
        h += "##contig=<ID=" + c.name + ",length=" + std::to_string(c.length) + ">\n";
    h += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n";
    h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    h += withSample ? "\tFORMAT\tsamples\n" : "\n";
    return h;
}

// The same seed gives the same data. Positions rise or stay equal: about a third of the steps are
// 0, which puts several records at one position, and about one site in 40 has an END up to 12000
// bases past its start.
std::vector<ContigData> randomContigs(uint32 seed)
{
    std::mt19937 rng(seed);
    std::vector<ContigData> out = {{"chr1", 200000, {}}, {"chr2", 50000, {}}, {"chrE", 30000, {}}, {"chr3", 90000, {}}};
    for (auto& c : out) {
        if (c.name == "chrE")
            continue;  // no records at all
        uint32 pos = rng() % 300;
        while (pos < c.length - 60) {
            int len = 1 + static_cast<int>(rng() % 8);
            uint32 infoEnd = rng() % 40 == 0 ? pos + 1 + rng() % 12000 : 0;
            // min caps an END at the contig's length and leaves 0, the mark for no END, as it is.
            c.sites.push_back({pos, len, std::min(infoEnd, c.length)});
            pos += rng() % 3 == 0 ? 0 : rng() % 900;
        }
    }
    return out;
}

void fillRecord(VCFRecord& r, const std::string& chrom, const Site& s)
{
    r.clear();
    r.chrom = chrom;
    r.pos = s.pos;
    r.end = s.infoEnd ? s.infoEnd : s.pos + static_cast<uint32>(s.refLen);
    r.ref = Allele(kBases, s.refLen);
    r.alts.assign(1, Allele("T", 1));
    r.qual = 30;
    if (s.infoEnd)
        r.addInfo("END", "%u", s.infoEnd);
}

// Shards of each contig as [begin, end) position ranges, `per` to a contig.
struct ShardSpan {
    size_t contig;
    uint32 begin, end;
};

std::vector<ShardSpan> plan(const std::vector<ContigData>& contigs, int per)
{
    std::vector<ShardSpan> out;
    for (size_t i = 0; i < contigs.size(); ++i) {
        // Rounding up keeps the number of shards at per or below: length 200000 with per 3 gives
        // step 66667 and shards [0, 66667), [66667, 133334) and [133334, 200000).
        uint32 step = (contigs[i].length + per - 1) / static_cast<uint32>(per);
        for (uint32 b = 0; b < contigs[i].length; b += step)
            out.push_back({i, b, std::min(contigs[i].length, b + step)});
    }
    return out;
}

// Writes the shards [from, to) of the plan through clones and appends them.
void writeShards(VCFWriter& main, const std::vector<ContigData>& contigs, const std::vector<ShardSpan>& shards,
                 size_t from, size_t to, const ScratchDir& dir)
{
    VCFRecord rec;
    for (size_t k = from; k < to; ++k) {
        const ShardSpan& sh = shards[k];
        const ContigData& c = contigs[sh.contig];
        std::unique_ptr<VCFWriter> clone(main.clone());
        // The part takes the main output's form, because append refuses a plain part for a BGZF
        // output.
        std::string part =
            dir.path("part" + std::to_string(k) +
                     (main.path.size() > 3 && main.path.compare(main.path.size() - 3, 3, ".gz") == 0 ? ".gz" : ""));
        clone->open(part);
        clone->beginContig(c.name.c_str());
        for (const Site& s : c.sites) {
            // A record belongs to the shard its start falls in, even if its END reaches into later
            // ones, so it is written exactly once.
            if (s.pos < sh.begin || s.pos >= sh.end)
                continue;
            fillRecord(rec, c.name, s);
            ASSERT_TRUE(clone->writeRecord(rec, {}));
        }
        VCFWriter::Result result;
        // endContig hands over the contig's index in result and close completes the part file.
        // appendTempFile needs both, so it comes after them, and the part can be unlinked once
        // appended.
        clone->endContig(&result);
        clone->close();
        main.appendTempFile(&result, part.c_str());
        unlink(part.c_str());
    }
}

// With partial set, the shards [from, to) of the plan make a file that can be given to merge. The
// default to of SIZE_MAX is clamped to the number of shards, so it means all of them.
std::string writeOutput(const std::string& path, const std::vector<ContigData>& contigs, int per, bool partial,
                        size_t from = 0, size_t to = SIZE_MAX)
{
    ScratchDir dir;
    VCFWriter w("TestWriter");
    w.options.partial = partial;
    w.open(path);
    VCFHeader h;
    std::string ht = headerText(contigs, false);
    h.parse(ht.data(), ht.size());
    w.writeHeader(h);
    std::vector<ShardSpan> shards = plan(contigs, per);
    writeShards(w, contigs, shards, from, std::min(to, shards.size()), dir);
    w.close();
    return path;
}

std::string decompressed(const std::string& path)
{
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0)
        return runCommand("bgzip -dc '" + path + "'");
    return readWhole(path);
}

// Expected text of the data lines, in order.
std::string expectedBody(const std::vector<ContigData>& contigs)
{
    std::string out;
    VCFRecord rec;
    for (auto& c : contigs)
        for (const Site& s : c.sites) {
            fillRecord(rec, c.name, s);
            rec.format(out, {});
        }
    return out;
}

}  // namespace

TEST(VCFWriterShards, ShardCountsGiveOneOutputThatPeersRead)
{
    ScratchDir dir;
    std::vector<ContigData> contigs = randomContigs(7);
    VCFHeader header;
    std::string ht = headerText(contigs, false);
    header.parse(ht.data(), ht.size());
    std::string expected = header.toString() + expectedBody(contigs);
    for (const char* ext : {".vcf.gz", ".vcf"}) {
        std::string first;
        for (int per : {1, 3, 17}) {
            std::string out = dir.path("out" + std::to_string(per) + ext);
            writeOutput(out, contigs, per, false);
            std::string text = decompressed(out);
            EXPECT_TRUE(text == expected) << ext << " " << per << " sizes " << text.size() << " " << expected.size();
            if (std::string(ext) == ".vcf.gz") {
                int st = -1;
                runCommand("bgzip -t '" + out + "' 2>&1", &st);
                EXPECT_EQ(st, 0);
                EXPECT_NE(runCommand("htsfile '" + out + "'").find("VCF"), std::string::npos);
                // chrE is in the header but has no records, so the index must not list it.
                EXPECT_EQ(runCommand("tabix -l '" + out + "'"), "chr1\nchr2\nchr3\n") << per;
                // Region queries through our index against a scan of the text.
                std::string script = std::string(TV_SOURCE_DIR) + "/tests/readdata/vcf_region_check.py";
                std::string res = runCommand(
                    "/usr/bin/python3 '" + script + "' '" + out + "' 1000 " + std::to_string(per) + " 2>&1", &st);
                EXPECT_EQ(st, 0) << res;
                if (per == 17) {
                    // The regions also equal bcftools' index-free target filter.
                    for (const char* reg : {"chr1:5000-9000", "chr3:1-700", "chr2:40000-50000"}) {
                        // -r seeks through the index while -t reads the file through, so a wrong
                        // offset shows as a difference. Both overlap options are set to 1 because
                        // their defaults differ; records that start before the region but reach
                        // into it then count on both sides.
                        std::string ours = runCommand("bcftools view -H --regions-overlap 1 -r " + std::string(reg) +
                                                      " '" + out + "'");
                        std::string peer = runCommand("bcftools view -H --targets-overlap 1 -t " + std::string(reg) +
                                                      " '" + out + "'");
                        EXPECT_FALSE(ours.empty());
                        EXPECT_EQ(ours, peer) << reg;
                    }
                    // tabix -f replaces the index with its own, which shows that another tool can
                    // index and seek in the BGZF blocks too.
                    runCommand("tabix -f -p vcf '" + out + "'", &st);
                    EXPECT_EQ(st, 0);
                    EXPECT_EQ(runCommand("bcftools view -H --regions-overlap 1 -r chr1:5000-9000 '" + out + "'"),
                              runCommand("bcftools view -H --targets-overlap 1 -t chr1:5000-9000 '" + out + "'"));
                }
            } else {
                EXPECT_EQ(access((out + ".idx").c_str(), F_OK), 0);
            }
        }
    }
}

// An old index of the other form beside the output's name (left by an
// earlier file of that name) neither chooses the new index's form nor
// stays: a BGZF output gets its ".tbi" and a plain one its ".idx", and the
// old file is removed as the output is put in place.
TEST(VCFWriterShards, StaleIndexOfTheOtherFormIsReplaced)
{
    ScratchDir dir;
    std::vector<ContigData> contigs = randomContigs(11);
    const std::string gz = dir.path("stale.vcf.gz"), plain = dir.path("stale.vcf");
    writeOutput(dir.path("old.vcf"), contigs, 2, false);
    runCommand("cp '" + dir.path("old.vcf.idx") + "' '" + gz + ".idx' && echo old > '" + plain + ".tbi'");
    writeOutput(gz, contigs, 2, false);
    writeOutput(plain, contigs, 2, false);
    EXPECT_EQ(access((gz + ".idx").c_str(), F_OK), -1);
    EXPECT_EQ(access((plain + ".tbi").c_str(), F_OK), -1);
    EXPECT_EQ(runCommand("tabix -l '" + gz + "'"), "chr1\nchr2\nchr3\n");
    // The extra parentheses make this a variable; without them the line would declare a function.
    LinearIndex idx((IndexOptions()));
    EXPECT_TRUE(idx.load(plain.c_str()));
    EXPECT_EQ(idx.indices.size(), 3u);
}

TEST(VCFWriterShards, PartialOutputsMergeIntoTheWholeOutput)
{
    ScratchDir dir;
    std::vector<ContigData> contigs = randomContigs(11);
    for (const char* ext : {".vcf.gz", ".vcf"}) {
        std::string whole = dir.path(std::string("whole") + ext);
        writeOutput(whole, contigs, 3, false);
        size_t n = plan(contigs, 3).size();
        // Four contigs at 3 shards each give n = 12, so the parts hold 2, 3, 1 and 6 shards. The
        // cuts at 2 and 5 fall inside chr1 and chr2, so merge has to join contigs that are split
        // between files.
        std::vector<size_t> cuts = {0, 2, 5, 6, n};
        std::vector<std::string> parts;
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
            parts.push_back(dir.path("p" + std::to_string(i) + ext));
            writeOutput(parts.back(), contigs, 3, true, cuts[i], cuts[i + 1]);
        }
        std::string merged = dir.path(std::string("merged") + ext);
        VCFWriter w("TestWriter");
        w.options.format.clear();
        // This writer gets no writeHeader call, so the header has to come from the partial files.
        // They are merged in plan order to keep the records sorted.
        w.open(merged);
        for (auto& p : parts)
            w.merge(p);
        w.close();
        EXPECT_TRUE(decompressed(merged) == decompressed(whole)) << ext;
        if (std::string(ext) == ".vcf.gz") {
            EXPECT_EQ(runCommand("bcftools view -H --regions-overlap 1 -r chr1:100000-120000 '" + merged + "'"),
                      runCommand("bcftools view -H --targets-overlap 1 -t chr1:100000-120000 '" + merged + "'"));
        }
    }
    // Partial files without records still give the header.
    std::vector<ContigData> none = {{"chr1", 1000, {}}};
    std::string e1 = dir.path("e1.vcf"), e2 = dir.path("e2.vcf");
    writeOutput(e1, none, 1, true);
    writeOutput(e2, none, 1, true);
    std::string merged = dir.path("emerged.vcf");
    VCFWriter w("TestWriter");
    w.open(merged);
    w.merge(e1);
    w.merge(e2);
    w.close();
    VCFHeader header;
    std::string ht = headerText(none, false);
    header.parse(ht.data(), ht.size());
    EXPECT_EQ(readWhole(merged), header.toString());
}

TEST(VCFWriterFailures, Messages)
{
    ScratchDir dir;
    {
        VCFWriter w("W");
        EXPECT_EQ(errorOf([&] { w.open("/nonexistent/dir/x.vcf"); }),
                  "Error: Failed to open file /nonexistent/dir/x.vcf, No such file or directory\n");
    }
    {
        VCFWriter w("W");
        std::string out = dir.path("a.vcf");
        w.open(out);
        VCFWriter::Result r;
        std::string missing = dir.path("missing.part");
        EXPECT_EQ(errorOf([&] { w.appendTempFile(&r, missing.c_str()); }),
                  "Error: W: Failed to open temp file " + missing + ", No such file or directory\n");
        // merge names the index in its message, where appendTempFile names the data file. Neither
        // failure may stop the close that follows.
        EXPECT_EQ(errorOf([&] { w.merge(missing); }), "Error: W: Failed to load index for file " + missing + "\n");
        w.close();
    }
    {
        // A BGZF output cannot take a plain part.
        VCFWriter w("W");
        w.open(dir.path("b.vcf.gz"));
        std::string plain = dir.path("plain.part");
        writeWhole(plain, "chr1\t1\t.\tA\tT\t30\t.\t.\n");
        IOHandle* part = openIOHandle(plain.c_str(), "r");
        VCFWriter::Result r;
        r.ci = w.index->newContigIndex("chr1");
        r.ci->init(0);
        r.ci->add(0, 1, 24);
        r.ci->finish();
        EXPECT_EQ(errorOf([&] { w.append(&r, part); }), "Error: W: Incompatible temp file format\n");
        delete part;
        w.close();
    }
    {
        // The index cannot be written: its name is taken by a directory.
        // Refused before anything is written, and nothing is left.
        std::string out = dir.path("c.vcf");
        mkdir((out + ".idx").c_str(), 0700);
        VCFWriter w("W");
        EXPECT_EQ(errorOf([&] { w.open(out); }), "Error: Failed to open file " + out + ".idx, Is a directory\n");
        // The one match is the directory c.vcf.idx itself, so neither the output nor a temporary
        // file with that prefix exists.
        EXPECT_EQ(runCommand("ls -A '" + dir.path("") + "' | grep -c '^c.vcf'"), "1\n");
    }
}

TEST(VCFWriterFailures, FullDiskInAChild)
{
    ScratchDir dir;
    std::string out = dir.path("full.vcf");
    ChildResult child = runInChild([&]() -> int {
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
        // process, so the writer gets to report it.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string msg = errorOf([&] {
            VCFWriter w("W");
            w.open(out);
            VCFRecord rec;
            w.beginContig("chr1");
            // 2000 records of over 20 bytes each come to more than 40000 bytes, far past the 4096
            // limit. writeRecord may return false on the way, but the message is expected from
            // close, so the loop just stops.
            for (uint32 i = 0; i < 2000; ++i) {
                fillRecord(rec, "chr1", Site{i * 10, 4, 0});
                if (!w.writeRecord(rec, {}))
                    break;
            }
            VCFWriter::Result r;
            w.endContig(&r);
            w.close();
        });
        fputs(msg.c_str(), stdout);
        return 0;
    });
    EXPECT_EQ(child.status, 0) << child.err;
    const std::string& msg = child.out;
    EXPECT_EQ(msg.rfind("Error: W: Failed to close output file " + out + ", ", 0), 0u) << msg;
    EXPECT_NE(msg.find("File too large"), std::string::npos) << msg;
}

// The data fits under the file-size limit, its index does not (an offset for
// every window between two records far apart): one message, naming the
// index file by the output's name and the cause.
TEST(VCFWriterFailures, IndexThatCannotBeWrittenIsOneMessage)
{
    ScratchDir dir;
    std::string out = dir.path("far.vcf");
    ChildResult child = runInChild([&]() -> int {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {1024, 1024};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string msg = errorOf([&] {
            // The second site lies 200000000 bases in. Offsets take 8 bytes each in the index, so
            // more than 128 of them already pass the 1024-byte limit, while the data is a header
            // and two short lines.
            writeOutput(out, {{"chr1", 300000000, {{10, 4, 0}, {200000000, 4, 0}}}}, 1, false);
        });
        fputs(msg.c_str(), stdout);
        return 0;
    });
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out.rfind("Error: Failed to save indices to index file " + out + ".idx: ", 0), 0u) << child.out;
    EXPECT_NE(child.out.find("File too large"), std::string::npos) << child.out;
    EXPECT_EQ(child.err.find("Error"), std::string::npos) << child.err;
}

namespace {

// An .idx reader written from the file layout alone.
struct IdxFile {
    int32 magic = 0, type = 0, version = 0, flags = -1;
    std::string path, md5;
    int64 size = 0, time = 0;
    std::vector<std::pair<std::string, std::string>> props;
    // Type 1 fills binWidth, longest, count and positions; any other type fills nodes.
    struct Rec {
        std::string name;
        int32 binWidth = 0, longest = 0, count = 0;
        std::vector<int64> positions;
        struct Node {
            int32 start1, end;
            int64 begin;
            int32 length;
        };
        std::vector<Node> nodes;
    };
    std::vector<Rec> recs;
};

// Reads values from d in sequence, in the machine's own byte order. It keeps a reference, so the
// string must outlive it. A read that fails returns zero or empty text without moving, and ok then
// stays false, so callers can test it after several reads.
struct Cursor {
    const std::string& d;
    size_t at = 0;
    bool ok = true;
    template <class T>
    T get()
    {
        T v{};
        if (at + sizeof(T) > d.size()) {
            ok = false;
            return v;
        }
        // Text fields of any length come before the numbers, so a value may be unaligned and is
        // copied out rather than read through a cast pointer.
        memcpy(&v, d.data() + at, sizeof(T));
        at += sizeof(T);
        return v;
    }
    std::string text()
    {
        size_t z = d.find('\0', at);
        if (z == std::string::npos) {
            ok = false;
            return "";
        }
        std::string s = d.substr(at, z - at);
        at = z + 1;
        return s;
    }
};

bool parseIdx(const std::string& data, IdxFile& f)
{
    Cursor c{data};
    f.magic = c.get<int32>();
    f.type = c.get<int32>();
    f.version = c.get<int32>();
    f.path = c.text();
    f.size = c.get<int64>();
    f.time = c.get<int64>();
    f.md5 = c.text();
    f.flags = c.get<int32>();
    int32 p = c.get<int32>();
    for (int32 i = 0; c.ok && i < p; ++i) {
        // The key is read into a variable first, because two reads in one call could be evaluated
        // in either order and swap key and value.
        std::string k = c.text();
        f.props.emplace_back(k, c.text());
    }
    int32 r = c.get<int32>();
    for (int32 i = 0; c.ok && i < r; ++i) {
        IdxFile::Rec rec;
        rec.name = c.text();
        if (f.type == 1) {
            rec.binWidth = c.get<int32>();
            int32 n = c.get<int32>();
            rec.longest = c.get<int32>();
            c.get<int32>();
            rec.count = c.get<int32>();
            // n bins are stored as n + 1 offsets, so that the last bin has an end too: n = 2 gives
            // three. c.ok ends the loop when an oversized count runs past the data.
            for (int32 k = 0; c.ok && k <= n; ++k)
                rec.positions.push_back(c.get<int64>());
        } else {
            int32 m = c.get<int32>();
            for (int32 k = 0; c.ok && k < m; ++k) {
                IdxFile::Rec::Node nd;
                nd.start1 = c.get<int32>();
                nd.end = c.get<int32>();
                nd.begin = c.get<int64>();
                nd.length = c.get<int32>();
                rec.nodes.push_back(nd);
            }
        }
        f.recs.push_back(rec);
    }
    return c.ok && c.at == data.size();
}

// begin and finish are byte offsets of the line in the text, finish being just past its newline.
// start and end use the same 0-based, exclusive form as Site.
struct Line {
    std::string chrom;
    uint32 start, end;
    int64 begin, finish;
};

std::vector<Line> dataLines(const std::string& text)
{
    std::vector<Line> out;
    size_t at = 0;
    // Every line, the last included, must end in a newline, since the next one is looked for at nl
    // + 1.
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string l = text.substr(at, nl - at);
        if (l[0] != '#') {
            std::vector<std::string> t;
            size_t p = 0;
            for (;;) {
                size_t q = l.find('\t', p);
                t.push_back(l.substr(p, q - p));
                if (q == std::string::npos)
                    break;
                p = q + 1;
            }
            // POS is 1-based, so 11 becomes 10, and with REF ACGT the end is 14. An INFO that
            // starts with END= replaces the end: END=20 gives 20, with no subtraction.
            uint32 pos = static_cast<uint32>(std::stoul(t[1])) - 1;
            uint32 end = pos + static_cast<uint32>(t[3].size());
            if (t[7].compare(0, 4, "END=") == 0)
                end = static_cast<uint32>(std::stoul(t[7].substr(4)));
            out.push_back({t[0], pos, end, static_cast<int64>(at), static_cast<int64>(nl + 1)});
        }
        at = nl + 1;
    }
    return out;
}

}  // namespace

// Run by IdxFile.KindsFromTheEnvironment in a child with VCF_INDEX_TYPE set.
TEST(ChildOnlyIdxFile, Kinds)
{
    const char* want = getenv("TV_EXPECT_IDX_TYPE");
    ASSERT_NE(want, nullptr);
    ScratchDir dir;
    std::vector<ContigData> contigs = randomContigs(23);
    // Dense records so that interval-tree nodes fill up.
    for (uint32 p = 100; p < 190000; p += 7)
        contigs[0].sites.push_back({p, 3, 0});
    std::sort(contigs[0].sites.begin(), contigs[0].sites.end(),
              [](const Site& a, const Site& b) { return a.pos < b.pos; });
    std::string out = dir.path("o.vcf");
    writeOutput(out, contigs, 5, false);
    std::string text = readWhole(out);
    IdxFile f;
    ASSERT_TRUE(parseIdx(readWhole(out + ".idx"), f));
    EXPECT_EQ(f.magic, 0x58444954);
    EXPECT_EQ(f.type, atoi(want));
    EXPECT_EQ(f.version, 3);
    EXPECT_EQ(f.path, out);
    EXPECT_EQ(f.size, static_cast<int64>(text.size()));
    EXPECT_EQ(f.md5, "");
    EXPECT_EQ(f.flags, 0);
    std::vector<std::string> dict;
    for (auto& p : f.props)
        if (p.first.compare(0, 5, "DICT:") == 0)
            dict.push_back(p.first.substr(5));
    EXPECT_EQ(dict, (std::vector<std::string>{"chr1", "chr2", "chr3"}));
    ASSERT_EQ(f.recs.size(), 3u);
    std::vector<Line> lines = dataLines(text);
    std::mt19937 rng(5);
    LinearIndex loaded((IndexOptions()));
    ASSERT_TRUE(loaded.load(out.c_str()));
    // An interval-tree file keeps node counts only.
    if (f.type == 1) {
        EXPECT_EQ(loaded.count, static_cast<int32>(lines.size()));
    }
    for (const IdxFile::Rec& rec : f.recs) {
        const ContigData* cd = nullptr;
        for (auto& c : contigs)
            if (c.name == rec.name)
                cd = &c;
        ASSERT_NE(cd, nullptr);
        if (f.type == 1) {
            EXPECT_EQ(rec.count, static_cast<int32>(cd->sites.size()));
            for (size_t k = 1; k < rec.positions.size(); ++k)
                EXPECT_LE(rec.positions[k - 1], rec.positions[k]);
        } else {
            for (size_t k = 1; k < rec.nodes.size(); ++k)
                EXPECT_LE(rec.nodes[k - 1].start1, rec.nodes[k].start1);
        }
        for (int q = 0; q < 300; ++q) {
            uint32 a = rng() % cd->length;
            uint32 b = std::min<uint32>(cd->length, a + 1 + static_cast<uint32>(rng() % 20000));
            std::vector<std::pair<int64, int64>> ranges;
            if (f.type == 1) {
                // A record that starts up to longest bases before a can still reach it, so the
                // search starts there: a = 5000 with longest 1200 gives 3800, which is bin 3 at a
                // binWidth of 1000. For a smaller a, 0 prevents an unsigned wrap. The range runs
                // to the end of the contig's data, so this checks that nothing is missed, not that
                // the range is tight.
                uint32 s = a > static_cast<uint32>(rec.longest) ? a - static_cast<uint32>(rec.longest) : 0;
                size_t bin = s / static_cast<uint32>(rec.binWidth);
                if (bin + 1 < rec.positions.size())
                    ranges.push_back({rec.positions[bin], rec.positions.back()});
            } else {
                // start1 is 1-based, so 1 is taken off before the half-open overlap test against
                // [a, b).
                for (auto& nd : rec.nodes)
                    if (static_cast<uint32>(nd.start1 - 1) < b && a < static_cast<uint32>(nd.end))
                        ranges.push_back({nd.begin, nd.begin + nd.length});
            }
            GenomeIndex::ChunkList chunks;
            // ranges comes from the file layout alone and chunks from LinearIndex, so a miss in
            // only the second points at loading or querying rather than at the file.
            GenomeIndex::ContigIndex* ci = loaded.find(rec.name.c_str());
            ASSERT_NE(ci, nullptr);
            ci->query(a, b, chunks);
            for (const Line& l : lines) {
                if (l.chrom != rec.name || !(l.start < b && a < l.end))
                    continue;
                // A line has to lie whole inside one range or chunk; two that each hold half of it
                // do not count.
                bool covered = false, coveredByLoaded = false;
                for (auto& r : ranges)
                    covered |= r.first <= l.begin && l.finish <= r.second;
                for (auto& c : chunks)
                    coveredByLoaded |= c.begin <= l.begin && l.finish <= c.end;
                EXPECT_TRUE(covered) << rec.name << ":" << a << "-" << b << " line at " << l.start;
                EXPECT_TRUE(coveredByLoaded) << rec.name << ":" << a << "-" << b << " line at " << l.start;
                if (!covered || !coveredByLoaded)
                    return;
            }
        }
    }
}

TEST(IdxFile, KindsFromTheEnvironment)
{
    // An unknown value such as 7 is expected to give type 1, the same as no value.
    struct Case {
        const char* env;
        const char* type;
    } cases[] = {{nullptr, "1"}, {"7", "1"}, {"2", "2"}};
    for (auto& c : cases) {
        // env -u clears an inherited value, so the null case really runs unset. The pid is filled
        // in by this process, so the path leads to this test binary; /proc/self/exe would name
        // whichever program resolves it.
        std::string cmd = std::string("env -u VCF_INDEX_TYPE ") +
                          (c.env ? std::string("VCF_INDEX_TYPE=") + c.env : "") + " TV_EXPECT_IDX_TYPE=" + c.type +
                          " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=ChildOnlyIdxFile.Kinds 2>&1";
        int st = -1;
        std::string outText = runCommand(cmd, &st);
        EXPECT_EQ(st, 0) << (c.env ? c.env : "unset") << "\n" << outText.substr(0, 3000);
    }
}

TEST(IdxFile, DamagedFilesAreRefused)
{
    ScratchDir dir;
    std::vector<ContigData> contigs = randomContigs(3);
    std::string out = dir.path("d.vcf");
    writeOutput(out, contigs, 2, false);
    std::string idx = readWhole(out + ".idx");
    LinearIndex li((IndexOptions()));
    ASSERT_TRUE(li.load(out.c_str()));
    // A count far beyond the file's size is refused before allocation.
    size_t r = idx.find(std::string("chr1") + '\0', idx.find("DICT:chr3"));
    ASSERT_NE(r, std::string::npos);
    std::string bad = idx;
    int32 huge = 0x7ffffff0;
    // The name and its zero take 5 bytes. In type 1 binWidth comes next, so the count is at r + 9;
    // otherwise it is at r + 5. As a number of 8-byte offsets, this count would need about 17 GB.
    memcpy(&bad[r + 5 + (li.header.type == 1 ? 4 : 0)], &huge, 4);
    writeWhole(out + ".idx", bad);
    LinearIndex b1((IndexOptions()));
    EXPECT_FALSE(b1.load(out.c_str()));
    writeWhole(out + ".idx", "XXXX" + idx.substr(4));
    LinearIndex b2((IndexOptions()));
    EXPECT_FALSE(b2.load(out.c_str()));
    writeWhole(out + ".idx", idx);
    // The good index is back, but the data file is now one byte longer than the size stored in it.
    writeWhole(out, readWhole(out) + "x");
    LinearIndex b3((IndexOptions()));
    EXPECT_FALSE(b3.load(out.c_str()));
}
