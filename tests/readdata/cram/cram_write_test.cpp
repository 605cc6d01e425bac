// CRAM files written through record intake and container encoding (the
// bam2cram test tool) and read back by samtools: records, header bytes,
// slice digests, landmarks, codec choice, the compression plan and the
// intake's slice and container cuts.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/scratchdir.h"
#include "readdata/cram/cramkit.h"
#include "readdata/cram/samcompare.h"

namespace {

// Drives the bam2cram tool through the shell to write CRAM files and inspects them in two ways.
// roundTrip() has samtools decode the file and compares the records with those of the input BAM;
// walk() has a Python script print the container, slice and codec structure as text, which the
// tests search or parse with slices(). kitBam() and firstRecords() prepare the input BAMs, and
// some tests write small SAM files of their own. Files live in each test's ScratchDir, where a
// repeated output name is overwritten, so a file has to be inspected before the next write under
// that name.
std::string tool()
{
    return std::string(TV_BINARY_DIR) + "/tests/readdata/cram/tool/bam2cram";
}

std::string walk(const std::string& cmd, const std::string& cram)
{
    // The command picks the report: "headers", "series" and "containers" are the ones used here,
    // each returned as lines of text.
    return cramkit::sh(std::string(cramkit::python()) + " " + cramkit::script("cram_walk.py") + " " + cmd + " " + cram);
}

// Writes `bam` as CRAM with `options` and checks that samtools reads it
// back as the input (samcompare.h); the written path is returned.
std::string roundTrip(ScratchDir& d, const std::string& bam, const std::string& ref, const std::string& options,
                      const std::string& name = "out.cram")
{
    std::string out = d.path(name);
    // Tells the comparison whether the file is older than version 3. Options that name no version
    // also count as older, so callers that write 3.0 have to say so.
    bool before3 = options.find("version=3") == std::string::npos;
    // The steps are joined by && so that a failed write or quickcheck stops the chain before
    // samtools prints records. Both record texts go to files beside the CRAM, as the comparison
    // takes paths.
    cramkit::sh(tool() + " " + bam + " " + ref + " " + out + " " + options + " && samtools quickcheck -v " + out +
                " && samtools view --no-PG -T " + ref + " " + out + " > " + out + ".sam && samtools view " + bam +
                " > " + out + ".in.sam");
    EXPECT_EQ(samtext::fileDifferences(out + ".in.sam", out + ".sam", before3), "") << out << " (" << options << ")";
    return out;
}

// A BAM of the header and the first n records of `bam`.
std::string firstRecords(ScratchDir& d, const std::string& bam, int n)
{
    // The name combines the count and the base name, such as first12000_gen.bam, so cuts of
    // different files do not collide. Without a slash, rfind gives npos, and npos + 1 wraps to 0,
    // which keeps the whole name.
    std::string out = d.path("first" + std::to_string(n) + "_" + bam.substr(bam.rfind('/') + 1));
    // In awk the right side of || runs only when the left is false, so header lines pass without
    // being counted and n counts records alone.
    cramkit::sh("samtools view -h " + bam + " | awk '/^@/ || ++n <= " + std::to_string(n) + "' | samtools view -b -o " +
                out + " -");
    return out;
}

std::string kitBam(ScratchDir& d, const std::string& sam)
{
    // The suffix is added to the full name, so main.sam becomes main.sam.bam.
    std::string bam = d.path(sam + ".bam");
    cramkit::sh("samtools view -b -o " + bam + " " + cramkit::path(sam));
    return bam;
}

TEST(CramWrite, KitFilesRoundTripThroughSamtools)
{
    ScratchDir d("cramwrite");
    std::string ref = cramkit::path("ref.fa");
    std::string main = kitBam(d, "main.sam");
    // samtools also reads 2.0.
    roundTrip(d, main, ref, "version=2.0");
    // Two versions with seven option strings make 14 round trips. Each option string starts with a
    // comma because it is appended to "version=...".
    for (const char* version : {"2.1", "3.0"}) {
        for (const char* opts : {",level=0", ",level=1", ",use_bzip2=1", ",level=9,use_bzip2=1,use_lzma=1,use_rans=1",
                                 ",embed_ref=1", ",no_ref=1", ",reads_per_slice=100,slices_per_container=3"}) {
            SCOPED_TRACE(std::string(version) + opts);
            roundTrip(d, main, ref, std::string("version=") + version + opts);
        }
    }
    for (const char* sam : {"multiref.sam", "qual_random.sam", "qual_walk.sam"})
        for (const char* version : {"2.1", "3.0"}) {
            SCOPED_TRACE(std::string(sam) + " " + version);
            roundTrip(d, kitBam(d, sam), ref, std::string("version=") + version);
        }
}

// A generated file: pairs, triplets, repeated names, unmapped mates and
// reads on two contigs.
TEST(CramWrite, GeneratedAndSampleFilesRoundTrip)
{
    ScratchDir d("cramwrite");
    std::string ref = cramkit::path("ref.fa");
    std::string gen = d.path("gen.bam");
    // The quoted 'EOF' keeps the shell from expanding the script, and the fixed seed 11 gives the
    // same 202,000 records on each run: 100,000 pairs and an extra record for every 50th pair.
    // Drawing 100,000 names from 80,000 makes names repeat. A read starts at most 401 bases before
    // its contig's end and its mate at most 299 after that, so a 100-base mate still ends inside
    // the contig. Records are sorted by contig in @SQ order and then by position, as the header
    // claims.
    cramkit::sh(std::string(cramkit::python()) + " - " + cramkit::path("ref.fa") + " > " + d.path("gen.sam") +
                " <<'EOF'\n"
                "import random, sys\n"
                "rng = random.Random(11)\n"
                "seqs = {}\n"
                "name = None\n"
                "for line in open(sys.argv[1]):\n"
                "    line = line.strip()\n"
                "    if line.startswith('>'):\n"
                "        name = line[1:].split()[0]; seqs[name] = []\n"
                "    else:\n"
                "        seqs[name].append(line)\n"
                "seqs = {k: ''.join(v).upper() for k, v in seqs.items()}\n"
                "print('@HD\\tVN:1.6\\tSO:coordinate')\n"
                "for k in seqs: print('@SQ\\tSN:%s\\tLN:%d' % (k, len(seqs[k])))\n"
                "print('@RG\\tID:a\\tSM:s')\n"
                "recs = []\n"
                "quals = [''.join(chr(33 + rng.randrange(2, 41)) for _ in range(100)) for _ in range(500)]\n"
                "def rec(n, flag, c, pos, mc, mpos, tlen):\n"
                "    s = list(seqs[c][pos - 1:pos + 99])\n"
                "    for _ in range(rng.randrange(3)): s[rng.randrange(100)] = rng.choice('ACGTN')\n"
                "    q = quals[rng.randrange(len(quals))]\n"
                "    recs.append((c, pos, '%s\\t%d\\t%s\\t%d\\t%d\\t100M\\t%s\\t%d\\t%d\\t%s\\t%s\\tRG:Z:a' % "
                "(n, flag, c, pos, rng.randrange(61), mc, mpos, tlen, ''.join(s), q)))\n"
                "for i in range(100000):\n"
                "    c = 'chr1' if i % 3 else 'chr2'\n"
                "    p = rng.randrange(1, len(seqs[c]) - 400)\n"
                "    m = p + rng.randrange(0, 300)\n"
                "    n = 'q%d' % rng.randrange(80000)\n"
                "    t = m + 100 - p\n"
                "    rec(n, 99, c, p, '=', m, t)\n"
                "    rec(n, 147 if rng.randrange(8) else 145, c, m, '=', p, -t)\n"
                "    if i % 50 == 0: rec(n, 2145, c, m, '=', p, -t)\n"
                "order = {k: i for i, k in enumerate(seqs)}\n"
                "recs.sort(key=lambda r: (order[r[0]], r[1]))\n"
                "for r in recs: print(r[2])\n"
                "EOF\n"
                "samtools view -b -o " +
                gen + " " + d.path("gen.sam"));
    // The slowest codecs at their slowest level (lzma at 9 takes over a
    // minute for the whole file, and each container tries every method on
    // every block) on the first 12,000 records: a full container of 10,000
    // and a short one after it, so every block of a container and the
    // record counter carried into the next are written and read at that
    // level, as on the whole file.
    roundTrip(d, gen, ref, "version=2.1");
    roundTrip(d, firstRecords(d, gen, 12000), ref, "version=3.0,level=9,use_bzip2=1,use_lzma=1");
    REQUIRE_KIT("ref.fa", "sample.bam");
    std::string small = cramkit::dataSmall("sample.bam");
    roundTrip(d, small, cramkit::dataSmall("ref.fa"), "version=3.0");
    roundTrip(d, firstRecords(d, small, 12000), cramkit::dataSmall("ref.fa"),
              "version=2.1,level=9,use_bzip2=1,use_lzma=1");
}

// One slice as the walker's "headers" report describes it. The fields are filled in the order the
// report prints them, so a change in the script has to be matched in slices(). The digest and the
// id list are kept as text and compared as such.
struct SliceLine {
    int container, ref, start, span, records;
    long counter;
    std::string md5, ids;
    int embedded;
};

std::vector<SliceLine> slices(const std::string& headers)
{
    std::vector<SliceLine> out;
    std::istringstream in(headers);
    std::string line;
    while (std::getline(in, line)) {
        // The report mixes container and slice lines; those of slices start with S.
        if (line[0] != 'S')
            continue;
        // Drops the S and the separator after it, leaving the fields split by whitespace. The id
        // list must therefore contain no blanks.
        std::istringstream f(line.substr(2));
        SliceLine s;
        f >> s.container >> s.ref >> s.start >> s.span >> s.records >> s.counter >> s.md5 >> s.ids >> s.embedded;
        out.push_back(s);
    }
    return out;
}

TEST(CramWrite, HeadersDigestsAndLandmarks)
{
    ScratchDir d("cramwrite");
    std::string ref = cramkit::path("ref.fa");
    std::string bam = kitBam(d, "main.sam");
    for (const char* version : {"2.1", "3.0"}) {
        SCOPED_TRACE(version);
        // With 300 reads per slice and two slices per container, a full container holds 600
        // records, small enough for the kit file to fill several.
        std::string out = roundTrip(d, bam, ref,
                                    std::string("version=") + version +
                                        ",reads_per_slice=300,slices_"
                                        "per_container=2");
        std::string h = walk("headers", out);
        std::istringstream in(h);
        std::string line;
        int containers = 0;
        while (std::getline(in, line)) {
            if (line[0] != 'C')
                continue;
            containers++;
            // These settings are expected in each container's header, not just the first: read
            // names are kept, the substitution matrix is the same, and positions are not stored as
            // differences.
            EXPECT_NE(line.find("RN=01"), std::string::npos) << line;
            EXPECT_NE(line.find("SM=1b1b1b1b1b"), std::string::npos) << line;
            EXPECT_NE(line.find(",AP=0"), std::string::npos) << line;
        }
        // Guards the loop above, which would pass without checking anything if the report had no
        // container lines.
        EXPECT_GT(containers, 2);
        EXPECT_EQ(h.find("RGZ"), std::string::npos);  // read groups are coded as RG
        // Each slice's digest is that of the reference over its span.
        std::vector<SliceLine> ss = slices(h);
        ASSERT_FALSE(ss.empty());
        std::map<int, std::string> names;
        std::istringstream fai(cramkit::sh("cut -f1 " + ref + ".fai"));
        std::string nm;
        // The n-th line of the .fai, counted from 0, names reference id n, which is how a slice
        // refers to its contig.
        for (int i = 0; fai >> nm; i++)
            names[i] = nm;
        int checked = 0;
        for (const SliceLine& s : ss) {
            // Negative ids stand for unplaced reads or several references, so there is no single
            // span to digest.
            if (s.ref < 0)
                continue;
            // Start is 1-based and the range includes its end, hence the - 1: start 101 with span
            // 300 asks for 101-400. The title line and newlines are removed and the bases put in
            // upper case, because the digest covers the bare sequence.
            std::string md5 = cramkit::sh("samtools faidx " + ref + " " + names[s.ref] + ":" + std::to_string(s.start) +
                                          "-" + std::to_string(s.start + s.span - 1) +
                                          " | grep -v '>' | tr -d '\\n' | tr a-z A-Z | md5sum | cut -c1-32");
            // The newline is added because the shell output still ends with one.
            EXPECT_EQ(s.md5 + "\n", md5) << names[s.ref] << ":" << s.start;
            checked++;
        }
        EXPECT_GT(checked, 2);
        // Landmarks and container lengths as samtools' index finds them.
        cramkit::sh("samtools index " + out);
        std::string crai = cramkit::sh("zcat " + out + ".crai | cut -f4,5 | sort -n -u");
        // The walker's ninth column lists landmarks separated by commas. The awk script prints one
        // line per landmark, each with its container's first column, to match the two columns cut
        // from the .crai. Both lists go through the same sort, so they can be compared as text.
        std::string ours =
            cramkit::sh(std::string(cramkit::python()) + " " + cramkit::script("cram_walk.py") + " containers " + out +
                        " | awk '$7 > 0 { n = split($9, l, \",\"); for (i = 1; i <= n; i++) print "
                        "$1 \"\\t\" l[i] }' | sort -n -u");
        EXPECT_EQ(crai, ours);
    }
}

TEST(CramWrite, TagMapBytes)
{
    ScratchDir d("cramwrite");
    {
        // The inner scope closes the stream, and so flushes it, before samtools opens the file.
        std::ofstream sam(d.path("t.sam"));
        // The integers are chosen so that each needs a different BAM type: -3 fits c, 200 needs C,
        // -300 needs s, 40000 needs S, -70000 needs i and 3000000000 needs I.
        sam << "@SQ\tSN:chr1\tLN:160000\n"
            << "r\t0\tchr1\t100\t9\t4M\t*\t0\t0\tACGT\tABCD\tXa:A:x\tXc:i:-3\tXC:i:200\tXs:i:-300\tXS:i:40000\tXi:i:-"
               "70000\tXI:i:3000000000\tXf:f:1.5\tXZ:Z:z\tXH:H:1F\tXB:B:c,1\tFZ:B:S,1\tOQ:Z:!!!!\tQ2:Z:!!!!\tBC:Z:AC\n";
    }
    std::string bam = d.path("t.bam");
    cramkit::sh("samtools view -b -o " + bam + " " + d.path("t.sam"));
    std::string out = roundTrip(d, bam, cramkit::path("ref.fa"), "version=3.0");
    std::string h = walk("headers", out);
    // Each entry is a tag's name and type followed by its encoding in hex, so Xc holding -3
    // appears as Xcc. FZ differs from XB, and OQ, Q2 and BC differ from XZ, although their types
    // are the same: the encoding depends on the name as well.
    for (const char* entry :
         {"XaA:0409030401010100010101", "Xcc:0409030401010100010101", "XCC:0409030401010100010101",
          "Xss:0409030401020100010101", "XSS:0409030401020100010101", "Xii:0409030401040100010101",
          "XII:0409030401040100010101", "Xff:0409030401040100010101", "XZZ:05020909", "XHH:05020909",
          "XBB:0406010101010101", "FZB:0406010106010106", "OQZ:05020902", "Q2Z:05020907", "BCZ:05020908"})
        EXPECT_NE(h.find(entry), std::string::npos) << entry << " in " << h;
}

TEST(CramWrite, CodecChoice)
{
    ScratchDir d("cramwrite");
    std::string ref = cramkit::path("ref.fa");
    {
        // One mapping quality for all, no deletions: MQ is HUFFMAN with one
        // symbol and no block of its own; DL is absent.
        std::ofstream sam(d.path("one.sam"));
        // Reads of N without qualities, one base apart from 1000 to 1399, each with mapping
        // quality 60.
        sam << "@SQ\tSN:chr1\tLN:160000\n";
        for (int i = 0; i < 400; i++)
            sam << "r" << i << "\t0\tchr1\t" << 1000 + i << "\t60\t4M\t*\t0\t0\tNNNN\t*\n";
    }
    std::string bam = d.path("one.bam");
    cramkit::sh("samtools view -b -o " + bam + " " + d.path("one.sam"));
    std::string out = roundTrip(d, bam, ref, "version=3.0");
    std::string series = walk("series", out);
    // The codec number 3 is HUFFMAN, and the byte 3c in its parameters is 60, the one quality
    // written above.
    EXPECT_NE(series.find("1\tMQ\t3\t013c0100\n"), std::string::npos) << series;
    EXPECT_EQ(series.find("\tDL\t"), std::string::npos);
    // The id list is searched as plain text, so another id containing the digits 19 would fail
    // this check too.
    EXPECT_EQ(slices(walk("headers", out))[0].ids.find("19"), std::string::npos);

    // Several references in one container: -2, 0, 0 everywhere, RI coded,
    // AP absolute (BETA).
    std::string multi = roundTrip(d, kitBam(d, "multiref.sam"), ref, "version=3.0,multi_ref_per_slice=1", "m.cram");
    std::string mh = walk("headers", multi);
    for (const SliceLine& s : slices(mh)) {
        EXPECT_EQ(s.ref, -2);
        EXPECT_EQ(s.start, 0);
        EXPECT_EQ(s.span, 0);
        EXPECT_EQ(s.md5, std::string(32, '0'));
    }
    std::string ms = walk("series", multi);
    EXPECT_NE(ms.find("\tRI\t"), std::string::npos);
    // Codec number 6 is BETA.
    EXPECT_NE(ms.find("\tAP\t6\t"), std::string::npos) << ms;
    EXPECT_NE(walk("containers", multi).find("\t-2\t0\t0\t"), std::string::npos);

    // Unplaced unmapped reads: reference -1, start 0, span 1, zero digest.
    {
        std::ofstream sam(d.path("u.sam"));
        sam << "@SQ\tSN:chr1\tLN:160000\n";
        // Flag 4 with * as the contig and position 0 makes these reads unplaced as well as
        // unmapped.
        for (int i = 0; i < 5; i++)
            sam << "u" << i << "\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tABCD\n";
    }
    cramkit::sh("samtools view -b -o " + d.path("u.bam") + " " + d.path("u.sam"));
    std::string un = roundTrip(d, d.path("u.bam"), ref, "version=3.0", "u.cram");
    std::vector<SliceLine> us = slices(walk("headers", un));
    // Has to stop the test on failure, since the lines below read the first element.
    ASSERT_EQ(us.size(), 1u);
    EXPECT_EQ(us[0].ref, -1);
    EXPECT_EQ(us[0].start, 0);
    EXPECT_EQ(us[0].span, 1);
    EXPECT_EQ(us[0].md5, std::string(32, '0'));
}

TEST(CramWrite, CompressionPlan)
{
    ScratchDir d("cramwrite");
    std::string ref = cramkit::path("ref.fa");
    std::string bam = kitBam(d, "qual_random.sam");
    std::string out = d.path("p.cram");
    // Writes p.cram afresh on each call and returns the tool's compression messages. The
    // redirections are read from left to right: stderr goes to the pipe first and stdout is then
    // discarded. grep exits with 1 when nothing matches, which is the expected result at level 0,
    // so || true keeps that from counting as a failure.
    auto methods = [&](const std::string& opts) {
        return cramkit::sh(tool() + " " + bam + " " + ref + " " + out + " " + opts +
                           ",verbose=1 2>&1 >/dev/null | grep '^Compressed block ID' || true");
    };
    // The methods of the core blocks (content type 5) as the walker finds them.
    auto coreMethods = [&]() {
        std::set<int> m;
        for (const cramkit::WalkedBlock& b : cramkit::walkBlocks(out, d.path("blocks")))
            if (b.contentType == 5)
                m.insert(b.method);
        return m;
    };
    EXPECT_EQ(methods("version=2.1,level=0"), "");
    EXPECT_EQ(coreMethods(), std::set<int>{0});
    std::string l1 = methods("version=3.0,level=1,use_bzip2=1,use_lzma=1");
    std::istringstream in(l1);
    std::string line;
    int qs = 0;
    while (std::getline(in, line)) {
        // The space after 12 keeps ids such as 120 from matching.
        if (line.rfind("Compressed block ID 12 ", 0) == 0) {
            qs++;
            // bzip2 and lzma are switched on for this file, yet at level 1 neither they nor gzip
            // may be reported for this block.
            EXPECT_EQ(line.find("GZIP"), std::string::npos) << line;
            EXPECT_EQ(line.find("BZIP2"), std::string::npos) << line;
            EXPECT_EQ(line.find("LZMA"), std::string::npos) << line;
        }
    }
    // Without a single matching message the checks in the loop would not have run.
    EXPECT_GT(qs, 0);
    EXPECT_EQ(coreMethods(), std::set<int>{0});
    // The core block only above level 5 and above 500 bytes, with gzip.
    methods("version=3.0,level=9");
    int gz = 0;
    for (const cramkit::WalkedBlock& b : cramkit::walkBlocks(out, d.path("blocks")))
        if (b.contentType == 5) {
            // A block of 500 raw bytes must stay at method 0, and one of 501 must be method 1.
            EXPECT_EQ(b.method, b.rawSize > 500 ? 1 : 0) << b.rawSize;
            gz += b.method == 1;
        }
    // Makes sure that at least one core block was large enough to reach the gzip branch.
    EXPECT_GT(gz, 0);
}

TEST(CramWrite, SliceAndContainerCuts)
{
    ScratchDir d("cramwrite");
    std::string ref = cramkit::path("ref.fa");
    std::string bam = kitBam(d, "multiref.sam");
    // Automatic: small slices in a row switch the file to multi-reference
    // containers; never with an embedded reference; never when off.
    auto containers = [&](const std::string& opts) {
        std::string out = roundTrip(d, bam, ref, "version=3.0," + opts, "c.cram");
        return walk("containers", out);
    };
    std::string autoMode = containers("reads_per_slice=10000,slices_per_container=10");
    // The searched text is reference -2 followed by start 0 and span 0, the mark of a container
    // with several references.
    EXPECT_NE(autoMode.find("\t-2\t0\t0\t"), std::string::npos);
    EXPECT_EQ(containers("embed_ref=1,slices_per_container=10").find("\t-2\t0\t0\t"), std::string::npos);
    std::string off = containers("multi_ref_per_slice=0,slices_per_container=10");
    EXPECT_EQ(off.find("\t-2\t0\t0\t"), std::string::npos);
    // One container per reference (20 contigs) plus the header and EOF ones.
    EXPECT_EQ(std::count(off.begin(), off.end(), '\n'), 22);
}

}  // namespace
