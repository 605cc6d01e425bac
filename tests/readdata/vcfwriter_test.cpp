/*
 * Checks VCFWriter by writing random records in pieces and comparing the result with text
 * formatted directly from the same records. The contigs are cut into position shards; each shard
 * goes through a clone of the main writer into a temporary file, and the main writer appends these
 * files in plan order. Partial outputs are made the same way from a slice of the plan and then
 * merged. Command line tools check the compressed outputs and their indexes. The last tests
 * provoke failures and compare the exception text.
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
#include <vector>

#include "readdata/gvcfwriter.h"
#include "readdata/vcfwriter.h"
#include "scratchfiles.h"

namespace {

// REF alleles are prefixes of this string, so a site's refLen must not exceed its length; the
// sites made here use at most 8.
const char* const kBases = "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTAC";

struct Site {
    uint32 pos;
    int refLen;
    uint32 infoEnd;  // 0: none
};

// Sites are in non-decreasing pos order, and several may share a position. An empty list is
// allowed.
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

std::vector<ContigData> randomContigs(uint32 seed)
{
    std::mt19937 rng(seed);
    std::vector<ContigData> out = {{"chr1", 200000, {}}, {"chr2", 50000, {}}, {"chrE", 30000, {}}, {"chr3", 90000, {}}};
    for (auto& c : out) {
        if (c.name == "chrE")
            continue;  // no records at all
        uint32 pos = rng() % 300;
        // Stopping 60 bases early keeps REF, at most 8 bases, inside the contig. The subtraction
        // is unsigned, so a contig must be at least 60 long.
        while (pos < c.length - 60) {
            int len = 1 + static_cast<int>(rng() % 8);
            uint32 infoEnd = rng() % 40 == 0 ? pos + 1 + rng() % 12000 : 0;
            // The clamp keeps END inside the contig: at 49000 on chr2 a drawn end of 61000 becomes
            // 50000. A 0 stays 0 and still means no END.
            c.sites.push_back({pos, len, std::min(infoEnd, c.length)});
            // About a third of the steps are 0, which puts several records on one position.
            pos += rng() % 3 == 0 ? 0 : rng() % 900;
        }
    }
    return out;
}

void fillRecord(VCFRecord& r, const std::string& chrom, const Site& s)
{
    // Callers reuse one record for many sites, so nothing from the previous site, such as its END,
    // may carry over.
    r.clear();
    r.chrom = chrom;
    r.pos = s.pos;
    // The end is exclusive: position 99 with 4 REF bases ends at 103. An END value replaces that,
    // so the record can reach far beyond its REF.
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
        // Rounding up gives at most `per` shards. A length of 50000 cut 17 ways has a step of
        // 2942, and the last shard is the shorter [47072, 50000).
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
        // The part takes the compression of the main output, because a BGZF output refuses a plain
        // part.
        std::string part = dir.path("part" + std::to_string(k) + (main.path.size() > 3 &&
                                     main.path.compare(main.path.size() - 3, 3, ".gz") == 0 ? ".gz" : ""));
        clone->open(part);
        clone->beginContig(c.name.c_str());
        for (const Site& s : c.sites) {
            // A record belongs to the shard that holds its start, even when its end reaches into
            // later ones, so it is written exactly once.
            if (s.pos < sh.begin || s.pos >= sh.end)
                continue;
            fillRecord(rec, c.name, s);
            // A failed assertion returns from this function only; writeOutput then still closes
            // its writer.
            ASSERT_TRUE(clone->writeRecord(rec, {}));
        }
        VCFWriter::Result result;
        // The order matters: endContig fills the result that describes the part, close completes
        // the file, and only then can it be appended and removed. Shards without sites take the
        // same path.
        clone->endContig(&result);
        clone->close();
        main.appendTempFile(&result, part.c_str());
        unlink(part.c_str());
    }
}

std::string writeOutput(const std::string& path, const std::vector<ContigData>& contigs, int per, bool partial,
                        size_t from = 0, size_t to = SIZE_MAX)
{
    // Part names repeat from call to call, so each call has its own directory for them.
    ScratchDir dir;
    VCFWriter w("TestWriter");
    w.options.partial = partial;
    w.open(path);
    VCFHeader h;
    std::string ht = headerText(contigs, false);
    h.parse(ht.data(), ht.size());
    w.writeHeader(h);
    std::vector<ShardSpan> shards = plan(contigs, per);
    // The clamp turns the default `to` into the end of the plan.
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
    // The header is compared in its parsed and reprinted form, so the test does not need toString
    // to reproduce the input text exactly.
    std::string expected = header.toString() + expectedBody(contigs);
    for (const char* ext : {".vcf.gz", ".vcf"}) {
        std::string first;
        for (int per : {1, 3, 17}) {
            std::string out = dir.path("out" + std::to_string(per) + ext);
            writeOutput(out, contigs, per, false);
            std::string text = decompressed(out);
            // Comparing inside EXPECT_TRUE makes a failure print the two sizes instead of both
            // whole texts.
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
                std::string res = runCommand("/usr/bin/python3 '" + script + "' '" + out + "' 1000 " +
                                             std::to_string(per) + " 2>&1", &st);
                EXPECT_EQ(st, 0) << res;
                if (per == 17) {
                    // The regions also equal bcftools' index-free target filter.
                    for (const char* reg : {"chr1:5000-9000", "chr3:1-700", "chr2:40000-50000"}) {
                        std::string ours = runCommand("bcftools view -H --regions-overlap 1 -r " + std::string(reg) + " '" + out + "'");
                        std::string peer = runCommand("bcftools view -H --targets-overlap 1 -t " + std::string(reg) + " '" + out + "'");
                        // Without this check two empty outputs would count as agreement.
                        EXPECT_FALSE(ours.empty());
                        EXPECT_EQ(ours, peer) << reg;
                    }
                    // This overwrites our index with one built by tabix, so it has to follow the
                    // queries that test ours.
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

TEST(VCFWriterShards, PartialOutputsMergeIntoTheWholeOutput)
{
    ScratchDir dir;
    std::vector<ContigData> contigs = randomContigs(11);
    for (const char* ext : {".vcf.gz", ".vcf"}) {
        std::string whole = dir.path(std::string("whole") + ext);
        writeOutput(whole, contigs, 3, false);
        size_t n = plan(contigs, 3).size();
        // The plan has 12 shards, 3 to a contig. The cuts at 2 and 5 fall inside chr1 and chr2, so
        // those contigs must be joined across files, while the cut at 6 falls between contigs.
        std::vector<size_t> cuts = {0, 2, 5, 6, n};
        std::vector<std::string> parts;
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
            parts.push_back(dir.path("p" + std::to_string(i) + ext));
            writeOutput(parts.back(), contigs, 3, true, cuts[i], cuts[i + 1]);
        }
        std::string merged = dir.path(std::string("merged") + ext);
        VCFWriter w("TestWriter");
        w.options.format.clear();
        w.open(merged);
        // Parts are merged in plan order. No writeHeader call is made here, so the header in the
        // result has to come from the parts.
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
    // Both inputs carry the header, yet the merged file must hold it once.
    EXPECT_EQ(readWhole(merged), header.toString());
}

namespace {

// Returns the message of a runtime_error. A call that does not throw gives "no error", which then
// fails the comparison; other exception types pass through to the test framework.
std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(VCFWriterFailures, Messages)
{
    ScratchDir dir;
    {
        VCFWriter w("W");
        EXPECT_EQ(errorOf([&] { w.open("/nonexistent/dir/x.vcf"); }),
                  "Error: W: Failed to open output file /nonexistent/dir/x.vcf\n");
    }
    {
        VCFWriter w("W");
        std::string out = dir.path("a.vcf");
        w.open(out);
        VCFWriter::Result r;
        std::string missing = dir.path("missing.part");
        EXPECT_EQ(errorOf([&] { w.appendTempFile(&r, missing.c_str()); }),
                  "Error: W: Failed to open temp file " + missing + ", No such file or directory\n");
        // The index is looked for first, so a missing file is reported as an index failure. The
        // writer still has to close normally after both errors.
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
        // The result is filled by hand, as a clone's endContig would do, so that the format of the
        // part is what append rejects.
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
        std::string out = dir.path("c.vcf");
        mkdir((out + ".idx").c_str(), 0700);
        VCFWriter w("W");
        IndexOptions o;
        w.open(out);
        // The writer holds its index by raw pointer, so the old one is deleted before being
        // replaced. The message must still name the writer's own output, not fresh.vcf.
        delete w.index;
        w.index = openGenomeIndex(dir.path("fresh.vcf").c_str(), o);
        EXPECT_EQ(errorOf([&] { w.close(); }), "Error: W: failed to save index for file " + out + "\n");
    }
}

TEST(VCFWriterFailures, FullDiskInAChild)
{
    ScratchDir dir;
    std::string out = dir.path("full.vcf");
    std::string msgPath = dir.path("msg.txt");
    // The size limit applies to a whole process, and a lowered hard limit cannot normally be
    // raised again, so only a child gets it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal kills the process. Ignored, it lets the write fail with EFBIG,
        // whose text is "File too large".
        signal(SIGXFSZ, SIG_IGN);
        // The 2000 records below take some 20 bytes each, about ten times this limit.
        struct rlimit lim = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string msg = errorOf([&] {
            VCFWriter w("W");
            w.open(out);
            VCFRecord rec;
            w.beginContig("chr1");
            for (uint32 i = 0; i < 2000; ++i) {
                fillRecord(rec, "chr1", Site{i * 10, 4, 0});
                // A refused record only ends the loop; the error is expected from close.
                if (!w.writeRecord(rec, {}))
                    break;
            }
            VCFWriter::Result r;
            w.endContig(&r);
            w.close();
        });
        // The limit still holds here, but the message is far shorter than 4096 bytes.
        FILE* f = fopen(msgPath.c_str(), "w");
        if (f) {
            fputs(msg.c_str(), f);
            fclose(f);
        }
        // _exit runs no destructors, so the child leaves the scratch directory to the parent, and
        // it does not go on to run further tests.
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    std::string msg = readWhole(msgPath);
    // rfind with position 0 matches only at the start, so this is a prefix test; the system's
    // error text follows the comma.
    EXPECT_EQ(msg.rfind("Error: W: Failed to close output file " + out + ", ", 0), 0u) << msg;
    EXPECT_NE(msg.find("File too large"), std::string::npos) << msg;
}
