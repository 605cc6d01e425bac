#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "e2e/e2eutil.h"

// CRAM outputs of the "ReadWriter" algorithm run as a user runs them: the
// built driver writes CRAM, samtools reads it back with the reference, and
// the records are compared with the input's by samcompare.py (CRAM keeps
// matches, not how they were written, and readers regenerate MD/NM).

namespace {

const std::string kData = kitDir();

// Per container of a CRAM: "contig start records" lines, and whether every
// slice's record counter continues the count of the slices before it.
std::vector<std::string> containers(const std::string& cram)
{
    return lines(runCommand(cramScript("cram_walk.py") + " containers " + quote(cram) +
                            " | awk -F'\\t' '$7>0{print $4, $5, $7}'"));
}

std::string countersRunOn(const std::string& cram)
{
    return runCommand(
        cramScript("cram_walk.py") + " headers " + quote(cram) +
        " | awk -F'\\t' '$1==\"S\"{if ($7!=n) bad=bad\" \"$7\"!=\"n; n+=$6} END{print bad ? \"bad\" bad : "
        "\"ok\"}'");
}

TEST(CramOutputRun, SmallKitRoundTripsAtEveryThreadCount)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_KIT("ref.fa", "sample.bam");
    ScratchDir d;
    const std::string ref = kData + "/ref.fa", in = kData + "/sample.bam";
    const std::string flags = runCommand("samtools flagstat " + quote(in));
    const struct Case {
        const char* options;
        bool rebuilt;  // before 3.0 readers rebuild the bases of records stored without them
    } cases[] = {
        {"-t 1", true},
        {"-t 2", true},
        {"-t 8", true},
        {"-t 8 | --output_format CRAM --cram_write_options version=3.0,compressor=rans", false},
        {"-t 1 | --cram_write_options version=3.0,compressor=rans", false},
    };
    // The input's records as every output must hold them, written once.
    const std::string expectedSam = d.path("expected.sam");
    writeExpectedSam(in, expectedSam);
    std::string first21, first30, header21, header30, body21, body30;
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // Driver options | the algorithm's.
        std::string options = c.options, algoOptions;
        if (options.find('|') != std::string::npos) {
            algoOptions = options.substr(options.find('|') + 1);
            options.resize(options.find('|'));
        }
        bool cramName = algoOptions.find("--output_format") == std::string::npos;
        std::string out = d.path("out" + std::to_string(k++) + (cramName ? ".cram" : ".bin"));
        DriverRun r = driver(options + " -r " + quote(ref) + " -i " + quote(in) + " --algo ReadWriter" + algoOptions +
                             " " + quote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(runCommand("head -c 6 " + quote(out) + " | od -An -tu1"),
                  c.rebuilt ? "  67  82  65  77   2   1\n" : "  67  82  65  77   3   0\n");
        // The records as samtools reads them: the first output of each
        // version is compared with the input record by record; the others
        // must read back as the same text, so the comparison would repeat
        // itself.
        const std::string actualSam = out + ".actual.sam";
        auto records = [&]() {
            if (!std::ifstream(actualSam))
                runCommand("samtools view --no-PG -T " + quote(ref) + " " + quote(out) + " > " + quote(actualSam));
            return runCommand("md5sum < " + quote(actualSam));
        };
        std::string& same = c.rebuilt ? first21 : first30;
        if (same.empty()) {
            expectSameCramRecordsAs(expectedSam, out, actualSam, ref, c.rebuilt);
            same = records();
        } else {
            int status = 0;
            std::string qc = runCommand("samtools quickcheck -v " + quote(out) + " 2>&1", &status);
            EXPECT_EQ(status, 0) << qc;
        }
        EXPECT_EQ(runCommand("samtools flagstat " + quote(out)), flags);
        EXPECT_EQ(countersRunOn(out), "ok\n");
        // The same header but for the program lines (which name the command
        // line), and the same bytes past it: block methods are chosen per
        // output in cut order, not as the threads happen to finish. The
        // records then read back the same whatever the thread count; they
        // are read and compared when the bytes differ, to show how.
        std::string header = runCommand("samtools view -H --no-PG " + quote(out) + " | grep -v '^@PG' | md5sum"),
                    body = runCommand("tail -c +$(( $(" + cramScript("cram_walk.py") + " containers " + quote(out) +
                                      " | awk -F'\\t' 'NR==2{print $1}') + 1 )) " + quote(out) + " | md5sum");
        std::string& sameHeader = c.rebuilt ? header21 : header30;
        std::string& sameBody = c.rebuilt ? body21 : body30;
        if (sameBody.empty()) {
            sameHeader = header;
            sameBody = body;
        }
        EXPECT_EQ(header, sameHeader);
        EXPECT_EQ(body, sameBody);
        if (header != sameHeader || body != sameBody) {
            EXPECT_EQ(records(), same);
        }
    }
    // The run directory and its parts are gone.
    EXPECT_EQ(runCommand("find " + quote(d.path("")) + " -mindepth 1 ! -name 'out*' ! -name expected.sam"), "");
}

// Every version the writer offers reads back, by samtools and by this
// driver, whole and as a slice of three records. 1.x has no end-of-file
// container (readers of 1.x take the 2.x one for a broken container) and
// its flag table holds no 0x800, so supplementary records come back
// without that bit. samtools decodes every 1.x record through the read
// features, unmapped ones too, while the format stores an unmapped 1.x
// record's bases as "BA" values: it fails on the first 1.x slice holding an
// unmapped record, so it checks the 1.x slice of mapped records only.
TEST(CramOutputRun, EveryVersionReadsBack)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_KIT("ref.fa", "sample.bam");
    ScratchDir d;
    const std::string ref = kData + "/ref.fa", whole = kData + "/sample.bam", slice = d.path("slice.bam");
    runCommand("samtools view -h " + quote(whole) + " | awk '/^@/ || n++ < 3' | samtools view -b -o " + quote(slice) +
               " - && samtools index " + quote(slice));
    ASSERT_EQ(runCommand("samtools view -c " + quote(slice)), "3\n");
    const std::string unmapped = runCommand("samtools view -c -f 4 " + quote(whole));
    ASSERT_NE(unmapped, "0\n");
    const struct Case {
        const char* version;
        const char* magic;  // the version bytes of the file definition
        bool eofContainer;
    } cases[] = {
        {"1.0", "1 0", false},
        {"2.0", "2 0", true},
        {"2.1", "2 1", true},
        {"3.0", "3 0", true},
    };
    // The records of each input as the outputs must hold them, written once.
    const std::map<std::string, std::string> expected = {{slice, d.path("slice.expected.sam")},
                                                         {whole, d.path("whole.expected.sam")}};
    for (const auto& e : expected)
        writeExpectedSam(e.first, e.second);
    for (const Case& c : cases) {
        for (const std::string& in : {slice, whole}) {
            SCOPED_TRACE(std::string(c.version) + " " + in);
            const bool v1 = c.version[0] == '1';
            const int clear = v1 ? 0x800 : 0;
            const std::string out = d.path(std::string("v") + c.version + ".cram"), back = d.path("back.bam");
            DriverRun r = driver("-t 2 -r " + quote(ref) + " -i " + quote(in) +
                                 " --algo ReadWriter --cram_write_options version=" + c.version + " " + quote(out));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(runCommand("head -c 6 " + quote(out) + " | tail -c 2 | od -An -tu1 | xargs"),
                      std::string(c.magic) + "\n");
            // The containers fill the file to its last byte; the last is the
            // end-of-file container, except in 1.x.
            std::string last = runCommand(cramScript("cram_walk.py") + " containers " + quote(out) +
                                          " | tail -n 1 | awk -F'\\t' '{print $1 + $2 + $3, $4, $5}'");
            std::string size = runCommand("stat -c %s " + quote(out));
            size.pop_back();
            EXPECT_EQ(last.compare(0, size.size() + 1, size + " "), 0) << last;
            EXPECT_EQ(last.find(" -1 4542278\n") != std::string::npos, c.eofContainer) << last;
            // This driver reads it back equal, without a warning.
            r = driver("-r " + quote(ref) + " -i " + quote(out) + " --algo ReadWriter " + quote(back));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
            const std::string backSam = back + ".actual.sam", outSam = out + ".actual.sam";
            int status = 0;
            std::string qc = runCommand("samtools quickcheck -v " + quote(back) + " 2>&1", &status);
            EXPECT_EQ(status, 0) << qc;
            runCommand("samtools view --no-PG " + quote(back) + " > " + quote(backSam));
            if (v1 && in == whole) {
                expectSameSamRecords(expected.at(in), backSam, false, clear);
                continue;
            }
            // And samtools reads it back equal. When both readings are the
            // same text, the one comparison without `rebuilt` (whatever
            // passes it passes with `rebuilt` too) answers for both.
            qc = runCommand("samtools quickcheck -v " + quote(out) + " 2>&1", &status);
            EXPECT_EQ(status, 0) << qc;
            runCommand("samtools view --no-PG -T " + quote(ref) + " " + quote(out) + " > " + quote(outSam));
            expectSameSamRecords(expected.at(in), backSam, false, clear);
            runCommand("cmp -s " + quote(backSam) + " " + quote(outSam), &status);
            if (status != 0)
                expectSameSamRecords(expected.at(in), outSam, c.version[0] != '3', clear);
        }
    }
}

// "A new container starts new metrics": each container chooses its block
// methods from its own trials. Two containers of one shard whose
// qualities differ in kind (random in the first, one string repeated in the
// second) get different methods for the quality blocks of every slice:
// rANS for the first, gzip, whose matches find the repeats, for the second.
TEST(CramOutputRun, EachContainerChoosesItsBlockMethods)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_KIT("ref.fa", "sample.bam");
    ScratchDir d;
    const std::string ref = kData + "/ref.fa", in = d.path("in.bam"), out = d.path("out.cram");
    // 3,000 reads of 150 bases per container.
    runCommand("(samtools view -H " + quote(kData + "/sample.bam") + "; samtools view " + quote(kData + "/sample.bam") +
               " chr1 | awk 'NR <= 6000' | perl -F'\\t' -lane 'BEGIN { srand(1); $q = join(\"\", map { chr(33 + "
               "int(rand(40))) } 1..400) } $F[10] = $. <= 3000 ? join(\"\", map { chr(33 + int(rand(40))) } "
               "1..length($F[9])) : substr($q, 0, length($F[9])); print join(\"\\t\", @F)') | samtools view -b -o " +
               quote(in) + " - && samtools index " + quote(in));
    ASSERT_EQ(runCommand("samtools view " + quote(in) + " | awk '{n += length($10)} NR == 3000 {print n}'"),
              "450000\n");
    DriverRun r = driver("-t 2 -r " + quote(ref) + " -i " + quote(in) +
                         " --algo ReadWriter --cram_write_options "
                         "version=3.0,compressor=rans,reads_per_slice=500,bases_per_container=450000 " +
                         quote(out));
    ASSERT_EQ(r.status, 0) << r.err;
    expectSameCramRecords(in, out, ref, false);
    // Per container: the stored methods of its quality blocks (content id
    // 12), one per slice.
    std::string methods = runCommand(cramScript("cram_walk.py") + " blocks " + quote(out) + " " + quote(d.path("")) +
                                     " | awk -F'\\t' '$5 == 4 && $6 == 12 {m[$2] = m[$2] $4} END {for (c in m) "
                                     "print c, m[c]}' | sort -n");
    EXPECT_EQ(methods, "1 444444\n2 111111\n");
}

TEST(CramOutputRun, ShardsAreJoinedContainerByContainer)
{
    REQUIRE_PROGRAM("samtools");
    E2EFixture& f = E2EFixture::get();
    ScratchDir d;
    const std::string out = d.path("out.cram");
    const std::string words = "-t 8 --traverse_param 1000/100 --temp_dir " + quote(d.path("")) + " -r " + quote(f.ref) +
                              " -i " + quote(f.one) + " --algo ReadWriter " + quote(out);
    DriverRun r = driver(words);
    ASSERT_EQ(r.status, 0) << r.err;
    expectSameCramRecords(f.one, out, f.ref, true);
    EXPECT_EQ(countersRunOn(out), "ok\n");
    // Shards of 1,000 bases hold far fewer reads than a container: every
    // shard's reads make one container of their own, so consecutive
    // containers of a contig start in different shards.
    std::vector<std::string> list = containers(out);
    ASSERT_GT(list.size(), 5u);
    std::string lastContig;
    long lastShard = -1;
    for (const std::string& line : list) {
        std::string contig = line.substr(0, line.find(' '));
        long start = atol(line.c_str() + contig.size() + 1);
        long shard = start > 0 ? (start - 1) / 1000 : -1;
        if (contig == lastContig && contig != "-1") {
            EXPECT_GT(shard, lastShard) << line;
        }
        lastContig = contig;
        lastShard = shard;
    }
    EXPECT_EQ(runCommand("find " + quote(d.path("")) + " -mindepth 1 ! -name 'out.cram*'"), "");
    // Equal runs write equal bytes, however the threads ran: the file id is
    // the name given, not the staged one, and containers come in cut order.
    runCommand("mv " + quote(out) + " " + quote(out + ".first"));
    r = driver(words);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(runCommand("cmp " + quote(out) + " " + quote(out + ".first") + " && echo same"), "same\n");
}

TEST(CramOutputRun, BasesPerContainerCutsContainers)
{
    REQUIRE_PROGRAM("samtools");
    E2EFixture& f = E2EFixture::get();
    ScratchDir d;
    const std::string out = d.path("out.cram");
    DriverRun r = driver("-t 2 -r " + quote(f.ref) + " -i " + quote(f.one) +
                         " --algo ReadWriter --cram_write_options bases_per_container=1000,version=3.0 " + quote(out));
    ASSERT_EQ(r.status, 0) << r.err;
    expectSameCramRecords(f.one, out, f.ref, false);
    // Containers of a contig hold at most as many records as it takes to
    // reach 1,000 bases.
    std::string shortest =
        runCommand("samtools view " + quote(f.one) + " | awk 'NR==1 || length($10)<m{m=length($10)} END{print m}'");
    long perContainer = (1000 + atol(shortest.c_str()) - 1) / atol(shortest.c_str());
    for (const std::string& line : containers(out)) {
        if (line.compare(0, 2, "-1") != 0) {
            EXPECT_LE(atol(line.substr(line.rfind(' ') + 1).c_str()), perContainer) << line;
        }
    }
}

// Our .crai and .bai answer regions as the input's index does: samtools
// through our .crai, our driver through either, single- and
// multi-reference slices alike; samtools' own index of the file is our
// .crai line for line.
TEST(CramOutputRun, IndexesAnswerRegionsLikeTheInput)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_KIT("ref.fa", "sample.bam");
    ScratchDir d;
    const std::string ref = kData + "/ref.fa", in = kData + "/sample.bam";
    // 1,000 regions of up to 20 kb spread over the contigs, seeded.
    const std::string bed = d.path("regions.bed");
    runCommand(
        "awk -v OFS='\t' 'BEGIN{srand(7)} {len[NR]=$2; name[NR]=$1} END{for (i=0; i<1000; i++) {c=1+int(rand()*NR); "
        "s=int(rand()*len[c]); print name[c], s, s+1+int(rand()*20000)}}' " +
        quote(ref + ".fai") + " > " + quote(bed));
    auto keys = [&](const std::string& cmd) {
        int status = 0;
        std::string text = runCommand("set -o pipefail; " + cmd + " | cut -f1-4 | sort | md5sum", &status);
        EXPECT_EQ(status, 0) << cmd;
        return text;
    };
    const std::string expected = keys("samtools view -M -L " + quote(bed) + " " + quote(in));
    const std::string flags = runCommand("samtools flagstat " + quote(in));
    const std::string perContig = runCommand("samtools idxstats " + quote(in));
    const char* const options[] = {"", " --cram_write_options version=3.0,compressor=rans,multi_ref_per_slice=1"};
    int k = 0;
    for (const char* o : options) {
        SCOPED_TRACE(o);
        const std::string out = d.path("out" + std::to_string(k++) + ".cram");
        DriverRun r =
            driver("-t 8 -r " + quote(ref) + " -i " + quote(in) + " --algo ReadWriter" + o + " " + quote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        // (The four fields compared and those a range is decided on: samtools
        // decodes no bases, qualities or tags.)
        EXPECT_EQ(keys("samtools view --input-fmt-option required_fields=0x3f -T " + quote(ref) + " -M -L " +
                       quote(bed) + " " + quote(out)),
                  expected);
        // Our driver through our .crai, then through our .bai.
        for (const char* env : {"", "cram_index_crai_first=0"}) {
            SCOPED_TRACE(env);
            const std::string back = out + ".back.bam";
            r = driver("-t 4 -r " + quote(ref) + " -i " + quote(out) + " --interval " + quote(bed) +
                           " --algo ReadWriter " + quote(back),
                       env);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(keys("samtools view " + quote(back)), expected);
        }
        // The whole file through our .bai: every record once, unplaced ones
        // too.
        const std::string whole = out + ".whole.bam";
        r = driver("-t 4 -r " + quote(ref) + " -i " + quote(out) + " --algo ReadWriter " + quote(whole),
                   "cram_index_crai_first=0");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(runCommand("samtools flagstat " + quote(whole)), flags);
        EXPECT_EQ(runCommand("samtools idxstats " + quote(out)), perContig);
        const std::string ours = runCommand("zcat " + quote(out + ".crai"));
        ASSERT_EQ(runCommand("mv " + quote(out + ".crai") + " " + quote(out + ".ours.crai") + " && samtools index " +
                             quote(out) + " && echo ok"),
                  "ok\n");
        EXPECT_EQ(ours, runCommand("zcat " + quote(out + ".crai")));
    }
}

// A CRAM input copied to CRAM 3.0 with the index named on its own: the
// same records as samtools reads from the input, no index at the default
// names, and our driver reads the copy back through that index.
TEST(CramOutputRun, CramToCramWithANamedIndex)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_KIT("ref.fa", "sample.cram");
    ScratchDir d;
    const std::string ref = kData + "/ref.fa", in = kData + "/sample.cram";
    const std::string out = d.path("out.cram"), named = d.path("named.crai");
    DriverRun r = driver("-t 8 -r " + quote(ref) + " -i " + quote(in) +
                         " --algo ReadWriter --cram_write_options version=3.0,output_index_file=" + quote(named) + " " +
                         quote(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(runCommand("cd " + quote(d.path("")) + " && ls"), "named.crai\nout.cram\n");
    auto records = [&](const std::string& cmd) {
        int status = 0;
        std::string text = runCommand("set -o pipefail; " + cmd + " | cut -f1-11 | sort | md5sum", &status);
        EXPECT_EQ(status, 0) << cmd;
        return text;
    };
    const std::string expected = records("samtools view -T " + quote(ref) + " " + quote(in));
    EXPECT_EQ(records("samtools view -T " + quote(ref) + " " + quote(out)), expected);
    // The input named with that index is read through it; an index name of
    // neither kind is refused.
    const std::string viaNamed = d.path("via-named.bam");
    r = driver("-t 4 -r " + quote(ref) + " -i " + quote(out + "##idx##" + named) +
               " --interval chr2 --algo ReadWriter " + quote(viaNamed));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records("samtools view " + quote(viaNamed)),
              records("samtools view -T " + quote(ref) + " " + quote(in) + " chr2"));
    r = driver("-r " + quote(ref) + " -i " + quote(out + "##idx##" + out) + " --algo ReadWriter " +
               quote(d.path("never.bam")));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Error: Invalid cram index file name " + out + "\n"), std::string::npos) << r.err;
    ASSERT_EQ(runCommand("mv " + quote(named) + " " + quote(out + ".crai") + " && echo ok"), "ok\n");
    const std::string back = d.path("back.bam");
    r = driver("-t 4 -r " + quote(ref) + " -i " + quote(out) + " --algo ReadWriter " + quote(back));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records("samtools view " + quote(back)), expected);
}

// Unmapped reads stored without bases (SEQ "*"), in slices of their own and
// beside reads with bases: CRAMs of samtools and of this driver, every
// version, read back by both as the input holds them.
TEST(CramOutputRun, UnmappedReadsWithoutBasesReadBack)
{
    REQUIRE_PROGRAM("samtools");
    E2EFixture& f = E2EFixture::get();
    ScratchDir d;
    const std::string rg =
        runCommand("samtools view -H " + quote(f.one) + " | awk -F'\\t' '/^@RG/{print substr($2, 4); exit}'");
    const std::string tag = "\tRG:Z:" + rg.substr(0, rg.size() - 1) + "\n";
    std::string records;
    for (int k = 0; k < 3; ++k)
        records += "u" + std::to_string(k) + "\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*" + tag;
    writeWhole(d.path("none.sam"), runCommand("samtools view -H " + quote(f.one)) + records);
    writeWhole(d.path("mixed.sam"), runCommand("samtools view -H " + quote(f.one)) + records +
                                        "v0\t4\t*\t0\t0\t*\t*\t0\t0\tACGTN\tIIIII" + tag);
    std::vector<std::string> crams;
    for (const char* in : {"none", "mixed"}) {
        const std::string bam = d.path(std::string(in) + ".bam");
        runCommand("samtools view -b -o " + quote(bam) + " " + quote(d.path(std::string(in) + ".sam")) +
                   " && samtools index " + quote(bam));
        for (const char* v : {"2.1", "3.0"}) {
            crams.push_back(d.path(std::string(in) + ".samtools" + v + ".cram"));
            runCommand("samtools view -O cram,version=" + std::string(v) + " -T " + quote(f.ref) + " -o " +
                       quote(crams.back()) + " " + quote(bam) + " && samtools index " + quote(crams.back()));
        }
        for (const char* v : {"2.0", "2.1", "3.0"}) {
            crams.push_back(d.path(std::string(in) + ".ours" + v + ".cram"));
            DriverRun r = driver("-r " + quote(f.ref) + " -i " + quote(bam) +
                                 " --algo ReadWriter --cram_write_options version=" + v + " " + quote(crams.back()));
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    for (const std::string& cram : crams) {
        SCOPED_TRACE(cram);
        const std::string in = cram.substr(0, cram.find('.', cram.rfind('/'))) + ".bam";
        const std::string expected = runCommand("samtools view " + quote(in));
        EXPECT_EQ(runCommand("samtools view -T " + quote(f.ref) + " " + quote(cram)), expected);
        const std::string back = d.path("back.bam");
        DriverRun r = driver("-r " + quote(f.ref) + " -i " + quote(cram) + " --algo ReadWriter " + quote(back));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(runCommand("samtools view " + quote(back)), expected);
    }
}

// A key named twice in one list takes the later value, with one warning
// naming both (both lists were refused); an empty compressor list, or a
// bare compressor key, is the default (it was refused).
TEST(CramOutputRun, OptionListsTakeTheLaterValueAndAnEmptyCompressor)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("htsfile");
    E2EFixture& f = E2EFixture::get();
    ScratchDir d;
    const std::string inputs = "-r " + quote(f.ref) + " -i " + quote(f.one);
    const std::string twice = "Warning: cram_write_options: version is given twice in one list (version=2.1, then "
                              "version=3.0): the later value counts\n";
    const struct Case {
        std::string words;
        const char* version;
        std::string warning;  // the one warning of the run, or none
    } cases[] = {
        {"--algo ReadWriter --cram_write_options version=2.1,version=3.0", "3.0", twice},
        {"--algo ReadWriter --cram_write_options version=3.0,version=3.0", "3.0", ""},
        {"--algo ReadWriter --cram_write_options compressor=", "2.1", ""},
        {"--algo Realigner --cram_write_options compressor,version=3.0", "3.0", ""},
    };
    const std::string count = runCommand("samtools view -c " + quote(f.one));
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        const std::string out = d.path("o" + std::to_string(k++) + ".cram");
        DriverRun r = driver(inputs + " " + c.words + " " + quote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(runCommand("htsfile " + quote(out)).find(std::string("CRAM version ") + c.version),
                  std::string::npos);
        const size_t at = r.err.find("Warning: cram");
        EXPECT_EQ(at == std::string::npos ? "" : r.err.substr(at, r.err.find('\n', at) + 1 - at), c.warning);
        if (c.words.find("ReadWriter") != std::string::npos) {
            EXPECT_EQ(runCommand("samtools view -c -T " + quote(f.ref) + " " + quote(out)), count);
        }
    }
    // The read options of a CRAM input: decode_md=0 last leaves out the MD
    // tags the codec would make.
    const std::string cram = d.path("in.cram");
    runCommand("samtools view -C -T " + quote(f.ref) + " -o " + quote(cram) + " " + quote(f.one) +
               " && samtools index " + quote(cram));
    const std::string bam = d.path("md.bam");
    DriverRun r = driver("-r " + quote(f.ref) + " -i " + quote(cram) +
                         " --cram_read_options decode_md=1,decode_md=0 --algo ReadWriter " + quote(bam));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: cram_read_options: decode_md is given twice in one list (decode_md=1, then "
                         "decode_md=0): the later value counts\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(runCommand("samtools view " + quote(bam) + " | grep -c MD:Z: || true"), "0\n");
}

TEST(CramOutputRun, RefusedOptionsAndFailures)
{
    REQUIRE_PROGRAM("samtools");
    E2EFixture& f = E2EFixture::get();
    ScratchDir d;
    const std::string out = d.path("out.cram");
    const std::string inputs = "-r " + quote(f.ref) + " -i " + quote(f.one) + " --algo ReadWriter ";
    // A record whose NM tag is text, or with a double ('d') tag, cannot be
    // coded: the codec's line, then the read and tag, then the writer's.
    const std::string bad = d.path("bad.bam"), dbl = d.path("dbl.bam");
    const auto tagged = [&](const std::string& path, const std::string& tag) {
        runCommand("(samtools view -H " + quote(f.one) + "; samtools view " + quote(f.one) +
                   " | awk 'BEGIN{OFS=\"\\t\"} NR==20{$0=$0\"\\t" + tag + "\"} NR<=50{print}') | samtools view -b -o " +
                   quote(path) + " - && samtools index " + quote(path));
    };
    tagged(bad, "NM:Z:x");
    tagged(dbl, "XD:d:1.5");
    // The name of the one record given the tag, the same in both.
    const std::string read = runCommand("samtools view " + quote(dbl) +
                                        " | awk '/\\tXD:d:1.5/{n++; printf \"%s\", $1} "
                                        "END{exit n != 1}'");
    const struct Case {
        std::string words;
        std::string env;
        int status;
        std::string message;
    } cases[] = {
        {"-i " + quote(f.one) + " --algo ReadWriter " + quote(out), "", 1,
         "CramWriter: cram output requires reference"},
        {inputs + "--cram_write_options foo=1,compressor=gzip,bar " + quote(out), "", 1,
         "supported cram write options as key/value pairs, separated by \",\":\n\tcompressor\n"},
        {inputs + "--cram_write_options foo=1,compressor=gzip,bar " + quote(out), "", 1,
         "cram_write_options: Unknown option keys: bar, foo\n"},
        {inputs + "--cram_write_options compressor=gzip+zstd " + quote(out), "", 1,
         "cram_write_options: Invalid compressor value zstd\n"},
        {inputs + "--cram_write_options version=2.5 " + quote(out), "", 1,
         "cram_write_options: Invalid version value 2.5\n"},
        {inputs + "--cram_write_options bases_per_container=1000x " + quote(out), "", 1,
         "cram_write_options: Invalid bases_per_container value 1000x\n"},
        {inputs + "--cram_write_options compression_level=12 " + quote(out), "", 1,
         "cram_write_options: Invalid compression_level value 12\n"},
        {inputs + "--cram_write_options output_index_file=out.idx " + quote(out), "", 1,
         "Invalid cram index file name out.idx\n"},
        // Slices of several contigs would be written without their bases,
        // and read back as '=' everywhere.
        {inputs + "--cram_write_options embed_ref,multi_ref_per_slice " + quote(out), "", 1,
         "cram_write_options: embed_ref and multi_ref_per_slice conflict: a slice of several contigs cannot embed its "
         "reference\n"},
        {inputs + "--cram_write_options embed_ref=1,multi_ref_per_slice=1,version=3.0 " + quote(out), "", 1,
         "cram_write_options: embed_ref and multi_ref_per_slice conflict"},
        {"-r " + quote(f.ref) + " -i " + quote(bad) + " --algo ReadWriter " + quote(out), "", 255,
         "\nUnhandled type code for NM tag\nread " + read +
             ", type 'Z'\nError: CramWriter: Failed to encode container\n"},
        {"-t 2 -r " + quote(f.ref) + " -i " + quote(dbl) + " --algo ReadWriter " + quote(out), "", 255,
         "\nUnsupported SAM aux type 'd'\nread " + read +
             ", tag XD: CRAM stores no double ('d') values; give the tag as type 'f' or 'Z', or write a BAM "
             "output\nError: CramWriter: Failed to encode container\n"},
        // A full disk: the parts cannot grow past 64 KiB.
        {"-t 2 -r " + quote(kData + "/ref.fa") + " -i " + quote(kData + "/sample.bam") + " --algo ReadWriter " +
             quote(out),
         "ulimit -f 64;", 255, "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        if (c.env == "ulimit -f 64;" && !kitCasesHere({"ref.fa", "sample.bam"}))
            continue;
        DriverRun r = driver(c.words, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Nothing stands at the output name after a failure.
        EXPECT_EQ(runCommand("ls -A " + quote(d.path(""))), "bad.bam\nbad.bam.bai\ndbl.bam\ndbl.bam.bai\n");
    }
}

}  // namespace
