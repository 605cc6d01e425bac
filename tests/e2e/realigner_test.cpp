#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/kit.h"
#include "common/peers.h"
#include "e2e/dedupfixture.h"

// "Realigner" run as a user runs it: every read written once, sorted and
// indexed, records unchanged where nothing moved, mates brought up to date
// (checked by pysam), the same output whatever the threads, shard lengths
// and shard runs, the targets of a model of target creation, and the
// failures a user meets.

namespace {

std::string checker(const std::string& words)
{
    return shell("/usr/bin/python3 " + quote(std::string(TV_SOURCE_DIR) + "/tests/e2e/realign_check.py") + " " + words);
}

// The synthetic fixture of make_realign_reads.py: reads around indels in
// repeats, special reads, and known sites of every kind.
struct RealignFixture {
    ScratchDir dir;
    std::string ref, bam, known, truth;

    static RealignFixture& get()
    {
        static RealignFixture f;
        return f;
    }

private:
    RealignFixture()
    {
        shell("/usr/bin/python3 " + quote(std::string(TV_SOURCE_DIR) + "/tests/e2e/make_realign_reads.py") + " " +
              quote(dir.path("")));
        ref = dir.path("ref.fa");
        bam = dir.path("reads.bam");
        known = dir.path("known.vcf.gz");
        truth = dir.path("truth.tsv");
    }
};

struct Input {
    std::string ref, bam, known;
    // Two --shard runs that partition the input.
    std::vector<std::string> shards;
};

std::vector<Input> inputs()
{
    std::string data = std::string(TV_SOURCE_DIR) + "/tests/e2e/data/";
    RealignFixture& f = RealignFixture::get();
    return {{data + "ref.fa",
             data + "sample.bam",
             data + "dbsnp.vcf.gz",
             {"--shard chr1:1-6000 --shard chr2", "--shard chr1:6001-12000 --shard chr3 --shard NO_COOR"}},
            {f.ref,
             f.bam,
             f.known,
             {"--shard chr1:1-14000 --shard chr2:9001-20000", "--shard chr1:14001-30000 --shard chr2:1-9000"}}};
}

std::string realign(const Input& in, const std::string& out, const std::string& driverOptions = "-t 8",
                    const std::string& algoOptions = "", const std::string& env = "")
{
    DriverRun r = driver(driverOptions + " -r " + quote(in.ref) + " -i " + quote(in.bam) + " --algo Realigner -k " +
                             quote(in.known) + " " + algoOptions + " " + quote(out),
                         env);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
}

// What every output must be: valid and indexed, our program line, every
// read once, unchanged where it did not move, mates consistent, sorted,
// no PG field, the same flag statistics.
void expectSoundOutput(const Input& in, const std::string& out)
{
    EXPECT_EQ(shell("samtools quickcheck -v " + quote(out) + " && echo ok"), "ok\n");
    shell("samtools index " + quote(out) + " " + quote(out + ".check.bai"));
    std::string header = shell("samtools view -H " + quote(out));
    EXPECT_NE(header.find("@PG\tID:tarvesim-Realigner\t"), std::string::npos) << header;
    EXPECT_NE(header.find("--algo Realigner -k"), std::string::npos) << header;
    checker("conserve " + quote(in.bam) + " " + quote(out) + " + same " + quote(in.bam) + " " + quote(out) +
            " + mates " + quote(out));
    EXPECT_EQ(shell("samtools flagstat " + quote(out)), shell("samtools flagstat " + quote(in.bam)));
    EXPECT_EQ(shell("samtools view " + quote(out) + " | grep -c PG:Z: || true"), "0\n");
    expectCoordinateOrder(out);
}

TEST(RealignerRun, EveryReadOnceWithItsMatesUpToDate)
{
    ScratchDir d;
    for (const Input& in : inputs()) {
        SCOPED_TRACE(in.bam);
        std::string out = d.path("out.bam");
        realign(in, out);
        expectSoundOutput(in, out);
    }
}

TEST(RealignerRun, SameOutputWhateverTheSeams)
{
    ScratchDir d;
    for (const Input& in : inputs()) {
        SCOPED_TRACE(in.bam);
        realign(in, d.path("t8.bam"));
        const std::string reference = view(d.path("t8.bam"));
        realign(in, d.path("t1.bam"), "-t 1");
        EXPECT_EQ(view(d.path("t1.bam")), reference);
        for (const char* param : {"3000/500", "5000/1000", "100000/1000", "1000000/100"}) {
            SCOPED_TRACE(param);
            realign(in, d.path("p.bam"), std::string("-t 4 --traverse_param ") + param);
            EXPECT_SAME_LINES(lines(view(d.path("p.bam"))), lines(reference));
        }
        // Scoring on the engine's thread or in pool tasks of any size.
        for (const char* chunk : {"0", "1", "50"}) {
            SCOPED_TRACE(chunk);
            realign(in, d.path("c.bam"), "-t 8", std::string("--chunk_size ") + chunk);
            EXPECT_EQ(view(d.path("c.bam")), reference);
        }
        // Two shard runs over a partition hold the output together.
        std::string joined;
        for (const std::string& shards : in.shards) {
            realign(in, d.path("s.bam"), std::string("-t 2 --traverse_param 3000/500 ") + shards);
            joined += view(d.path("s.bam"));
        }
        EXPECT_SAME_LINES(sortedLines(joined), sortedLines(reference));
    }
    EXPECT_EQ(shell("find " + quote(d.path("")) + " -mindepth 1 ! -name '*.bam' ! -name '*.bai'"), "");
}

// The dbglevel=4 lines, one per target of the shard.
std::vector<std::string> targetLines(const std::string& err)
{
    std::vector<std::string> out;
    for (const std::string& l : lines(err))
        if (l.compare(0, 3, "chr") == 0 && l.find(' ') == std::string::npos)
            out.push_back(l);
    return out;
}

// Reads drawn from haplotypes with indels in repeats, written as an aligner
// writes them (indels at either end of their repeat, ungapped near read
// ends): realigned, the reads that span an indel carry it, left-aligned.
TEST(RealignerRun, ReadsMoveOntoTheTrueIndel)
{
    RealignFixture& f = RealignFixture::get();
    ScratchDir d;
    Input in{f.ref, f.bam, f.known, {}};
    std::string out = d.path("o.bam");
    realign(in, out);
    std::string fractions = checker("truth " + quote(f.truth) + " " + quote(f.bam) + " " + quote(out));
    double before = 0, after = 0;
    int reads = 0;
    ASSERT_EQ(sscanf(fractions.c_str(), "before=%lf after=%lf reads=%d", &before, &after, &reads), 3) << fractions;
    RecordProperty("truth_fractions", fractions);
    EXPECT_GT(reads, 300);
    EXPECT_LT(before, 0.6) << fractions;
    EXPECT_GE(after, 0.9) << fractions;
    checker("nm " + quote(f.ref) + " " + quote(out));
    // Only the reads of the IONTORRENT read group never move.
    EXPECT_EQ(shell("samtools view -r it " + quote(out) + " | grep -c OC:Z: || true"), "0\n");
    EXPECT_NE(shell("samtools view -r il " + quote(out) + " | grep -c OC:Z: || true"), "0\n");
}

// A target reached by 20000 reads or more is written as it came, in the
// output order (position, strand, name, flag); the same reads less deep
// move.
TEST(RealignerRun, DeepTargetsAreWrittenUnchanged)
{
    RealignFixture& f = RealignFixture::get();
    ScratchDir d;
    // 38 reads cross the first site of chr1: 2 copies move, 600 do not.
    for (int copies : {2, 600}) {
        SCOPED_TRACE(copies);
        std::string in = d.path("in" + std::to_string(copies) + ".bam"),
                    out = d.path("out" + std::to_string(copies) + ".bam");
        shell("/usr/bin/python3 " + quote(std::string(TV_SOURCE_DIR) + "/tests/e2e/make_realign_reads.py") +
              " --copies " + quote(f.bam) + " " + quote(in) + " chr1 0 1200 " + std::to_string(copies));
        realign({f.ref, in, f.known, {}}, out);
        long moved = atol(shell("samtools view " + quote(out) + " | grep -c OC:Z: || true").c_str());
        if (copies == 2) {
            EXPECT_GT(moved, 0);
            continue;
        }
        EXPECT_EQ(moved, 0);
        checker("conserve " + quote(in) + " " + quote(out) + " + same " + quote(in) + " " + quote(out));
        shell("samtools view " + quote(out) +
              " | awk '{ print $4 \"\\t\" int($2 / 16) % 2 \"\\t\" $1 \"\\t\" $2 }'"
              " | LC_ALL=C sort -c -k1,1n -k2,2n -k3,3 -k4,4n");
    }
}

TEST(RealignerRun, TargetsFollowTheModel)
{
    RealignFixture& f = RealignFixture::get();
    ScratchDir d;
    Input in{f.ref, f.bam, f.known, {}};
    std::string err = realign(in, d.path("o.bam"), "-t 1", "", "dbglevel=4");
    std::vector<std::string> model = lines(checker("targets " + quote(f.bam) + " " + quote(f.known)));
    EXPECT_GT(model.size(), 40u);
    EXPECT_SAME_LINES(targetLines(err), model);
    // The known deletion of 601 bases makes no target; the two SNPs 5 bases
    // apart make one.
    auto knownAt = [&](const char* id) {
        return atoi(
            shell("zcat " + quote(f.known) + " | awk '$3 == \"" + std::string(id) + "\" { print $2 }'").c_str());
    };
    const std::string longdel = "chr2:" + std::to_string(knownAt("longdel"));
    for (const std::string& l : model)
        EXPECT_NE(l.rfind(longdel, 0), 0u) << l;
    int snp = knownAt("snpA");
    EXPECT_NE(std::find(model.begin(), model.end(), "chr2:" + std::to_string(snp) + "-" + std::to_string(snp + 5)),
              model.end());
    // Without known sites only the reads' indels count.
    DriverRun bare =
        driver("-t 1 -r " + quote(f.ref) + " -i " + quote(f.bam) + " --algo Realigner " + quote(d.path("b.bam")),
               "dbglevel=4");
    EXPECT_EQ(bare.status, 0) << bare.err;
    EXPECT_SAME_LINES(targetLines(bare.err), lines(checker("targets " + quote(f.bam) + " /dev/null")));
    // --interval_list confines them.
    writeWhole(d.path("t.bed"), "chr1\t2000\t6000\nchr2\t3400\t4100\n");
    err = realign(in, d.path("i.bam"), "-t 1", "--interval_list " + quote(d.path("t.bed")), "dbglevel=4");
    std::vector<std::string> confined =
        lines(checker("targets " + quote(f.bam) + " " + quote(f.known) + " " + quote(d.path("t.bed"))));
    EXPECT_GT(confined.size(), 3u);
    EXPECT_LT(confined.size(), model.size());
    EXPECT_SAME_LINES(targetLines(err), confined);
}

TEST(RealignerRun, HelpAndFailures)
{
    ScratchDir d;
    DriverRun help = driver("-h --algo Realigner");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.err.find("Usage for Realigner:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                            "         --algo Realigner [algo_options] output.bam\n\nOptions for Realigner:\n"),
              std::string::npos)
        << help.err;
    size_t rows = 0;
    for (const std::string& l : lines(help.err))
        rows += l.compare(0, 4, "  --") == 0 || l.compare(0, 4, "  -k") == 0 || l.compare(0, 8, "      --") == 0;
    EXPECT_EQ(rows, 5u) << help.err;
    for (const char* row :
         {"-k, --known_sites", "--bam_compression", "--output_format", "--cram_write_options", "--interval_list"})
        EXPECT_NE(help.err.find(row), std::string::npos) << row;

    std::string data = std::string(TV_SOURCE_DIR) + "/tests/e2e/data/";
    RealignFixture& f = RealignFixture::get();
    const std::string ref = "-r " + quote(data + "ref.fa"), in = "-i " + quote(data + "sample.bam");
    const std::string out = quote(d.path("o.bam"));
    writeWhole(d.path("other.bed"), "chrX\t10\t20\n");
    const struct Case {
        std::string words, env;
        int status;
        std::string message;
    } cases[] = {
        {ref + " " + in + " --algo Realigner --knwon x " + out, "", 1, "Realigner: unknown option"},
        {ref + " " + in + " --algo Realigner --bogus 1 " + out, "", 1, "Realigner: unknown option"},
        {ref + " " + in + " --algo Realigner", "", 1, "Realigner: missing output file"},
        {ref + " " + in + " --algo Realigner " + out + " more.bam", "", 1, "Realigner: extra argument after output"},
        {in + " --algo Realigner " + out, "", 1, "Realigner: missing reference\n"},
        {"--algo Realigner " + out, "", 1, "Realigner: missing reference and bam input"},
        {ref + " --algo Realigner " + out, "", 1, "Realigner: missing bam input"},
        {ref + " " + in + " --algo Realigner --known_sites " + quote(f.known) + " " + out, "", 1,
         "Realigner: Contigs in vcf " + f.known + " are not compatible with reference"},
        {ref + " " + in + " --algo Realigner -k " + quote(f.known) + " " + out, "", 1,
         "Realigner: Contigs in vcf " + f.known + " are not compatible with reference"},
        {ref + " " + in + " --algo Realigner --interval_list " + quote(d.path("none.bed")) + " " + out, "", 1,
         "Realigner: Failed to load interval list " + d.path("none.bed")},
        {ref + " " + in + " --algo Realigner --interval_list " + quote(d.path("other.bed")) + " " + out, "", 1,
         "Realigner: the contig lists in target list and reference file are not matched"},
        {ref + " " + in + " --interval chr1:1-100 --algo Realigner " + out, "", 1,
         "Realigner: interval is not supported"},
        // Found while the algorithm is built, as ReadWriter finds them.
        {ref + " " + in + " --algo Realigner --output_format SAM " + out, "", 1,
         "Realigner: Invalid output_format SAM"},
        {ref + " " + in + " --algo Realigner -", "", 1, "Realigner: Don't support using \"-\" as output file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        DriverRun r = driver(c.words, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(shell("ls " + quote(d.path(""))), "other.bed\n");
    }
    // With dbglevel set (0 traces nothing), --interval is taken; a region
    // far into its contig also writes the reads from the gap before it that
    // reach into the engine's span.
    for (const char* region : {"chr1:2001-4000", "chr1:5001-8000"}) {
        SCOPED_TRACE(region);
        DriverRun r = driver(ref + " " + in + " --interval " + region + " --algo Realigner " + out, "dbglevel=0");
        EXPECT_EQ(r.status, 0) << r.err;
        long inRegion = atol(shell("samtools view -c " + quote(data + "sample.bam") + " " + region).c_str());
        EXPECT_GE(atol(shell("samtools view -c " + out).c_str()), inRegion);
        EXPECT_EQ(shell("samtools view " + out + " | cut -f1,2 | sort | uniq -d"), "");
    }
    // A CRAM output holds the records of the same run's BAM output.
    const std::string cram = d.path("o.cram");
    DriverRun r =
        driver(ref + " " + in + " --algo Realigner " + out + " --algo Realigner --output_format CRAM " + quote(cram));
    ASSERT_EQ(r.status, 0) << r.err;
    expectSameCramRecords(d.path("o.bam"), cram, data + "ref.fa", true);
}

// The bench kit's small sample as a new user runs it.
TEST(RealignerRun, BenchSample)
{
    REQUIRE_KIT("ref.fa", "sample.bam", "dbsnp.vcf.gz");
    const std::string data = kitPath("");
    ScratchDir d;
    Input in{data + "ref.fa", data + "sample.bam", data + "dbsnp.vcf.gz", {}};
    std::string out = d.path("r.bam");
    realign(in, out);
    expectSoundOutput(in, out);
    realign(in, d.path("p.bam"), "-t 3 --traverse_param 100000/1000");
    EXPECT_EQ(view(d.path("p.bam")), view(out));
    // Variant callers on the realigned reads: no indel F1 lost, no more SNP
    // false positives within 10 bases of a true indel.
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("freebayes");
    const std::string truth = data + "truth.vcf.gz";
    shell("zcat " + quote(truth) + " | awk '!/^#/ && length($4) != length($5) { print $1 \"\\t\" $2 }' > " +
          quote(d.path("indels.txt")));
    // A caller's calls at a site come from the reads over it (and their
    // bases some tens of bases around): outside the spans of the records
    // the realignment changed, where they were and where they are, the two
    // BAMs give the same calls and the same scores. The callers and the
    // scores cover those spans (500 bases added on each side, merged), the
    // only place where the realigned reads can win or lose a call.
    const std::string moved = d.path("moved.bed");
    shell("cd " + quote(d.path("")) + " && samtools view " + quote(in.bam) +
          " | cut -f1-4,6 | sort > in.rows && samtools view " + quote(out) +
          " | cut -f1-4,6 | sort > out.rows && comm -3 in.rows out.rows | sed 's/^\\t//' | awk -F'\\t' -v p=500 "
          "'$3 != \"*\" { n = 0; c = $5; while (match(c, /^[0-9]+[MIDNSHP=X]/)) { "
          "if (substr(c, RLENGTH, 1) ~ /[MDN=X]/) n += substr(c, 1, RLENGTH - 1); c = substr(c, RLENGTH + 1) } "
          "s = $4 - 1 - p; print $3 \"\\t\" (s < 0 ? 0 : s) \"\\t\" ($4 - 1 + n + p) }' | sort -k1,1 -k2,2n "
          "| awk -F'\\t' '$1 == c && $2 <= e { if ($3 > e) e = $3; next } "
          "{ if (c != \"\") print c \"\\t\" s \"\\t\" e; c = $1; s = $2; e = $3 } "
          "END { if (c != \"\") print c \"\\t\" s \"\\t\" e }' > " +
          quote(moved));
    ASSERT_NE(shell("wc -l < " + quote(moved)), "0\n") << "the realignment moved no read";
    auto score = [&](const std::string& bam, const std::string& caller) {
        std::string calls = d.path(caller + ".vcf.gz"), prefix = d.path(caller);
        if (caller == "bcftools")
            shell("bcftools mpileup -R " + quote(moved) + " -f " + quote(in.ref) + " " + quote(bam) +
                  " 2>/dev/null | bcftools call -mv -Oz -o " + quote(calls));
        else
            shell("freebayes -t " + quote(moved) + " -f " + quote(in.ref) + " " + quote(bam) + " | bgzip > " +
                  quote(calls));
        std::string table =
            shell("/usr/bin/python3 " + std::string(TV_SOURCE_DIR) + "/../shared/bench/score-vcf " +
                  std::string(caller == "freebayes" ? "--min-qual 20 " : "") + "--out " + quote(prefix) + " " +
                  quote(truth) + " " + quote(calls) + " " + quote(in.ref) + " " + quote(moved) + " 2>&1");
        double f1 = -1;
        for (const std::string& l : lines(table))
            if (l.compare(0, 6, "INDEL ") == 0 && f1 < 0)
                f1 = atof(l.substr(l.rfind(' ') + 1).c_str());
        int near =
            atoi(shell("awk 'NR == FNR { a[$1] = a[$1] \" \" $2; next } $5 == \"SNP\" { n = split(a[$1], p, \" \"); "
                       "for (i = 1; i <= n; i++) if ($2 - p[i] <= 10 && p[i] - $2 <= 10) { c++; break } } "
                       "END { print c + 0 }' " +
                       quote(d.path("indels.txt")) + " " + quote(prefix + ".fp.tsv"))
                     .c_str());
        return std::make_pair(f1, near);
    };
    for (const char* caller : {"bcftools", "freebayes"}) {
        SCOPED_TRACE(caller);
        std::pair<double, int> before = score(in.bam, caller), after = score(out, caller);
        RecordProperty(std::string(caller) + "_indel_f1",
                       std::to_string(before.first) + " -> " + std::to_string(after.first));
        RecordProperty(std::string(caller) + "_snp_fp_near_indels",
                       std::to_string(before.second) + " -> " + std::to_string(after.second));
        EXPECT_GT(before.first, 0.5);
        EXPECT_GE(after.first, before.first);
        EXPECT_LE(after.second, before.second);
    }
    REQUIRE_PROGRAM("PicardCommandLine");
    // Error types (rows of the summary table) the input does not have.
    // ValidateSamFile ends with a non-zero status when it finds errors; it
    // ran when it printed its verdict. A run of some seconds gains nothing
    // from the JVM's optimizing compiler and parallel collector, whose
    // threads took half of its CPU; the validation is the same.
    auto errorTypes = [&](const std::string& bam) {
        int status = 0;
        std::string text = runCommand("JAVA_OPTIONS='-XX:TieredStopAtLevel=1 -XX:+UseSerialGC' PicardCommandLine "
                                      "ValidateSamFile I=" +
                                          quote(bam) + " MODE=SUMMARY 2>&1",
                                      &status);
        EXPECT_TRUE(text.find("No errors found") != std::string::npos || text.find("Error Type") != std::string::npos)
            << text;
        std::vector<std::string> types;
        for (const std::string& l : lines(text))
            if (l.compare(0, 6, "ERROR:") == 0 || l.compare(0, 8, "WARNING:") == 0)
                types.push_back(l.substr(0, l.find('\t')));
        return types;
    };
    std::vector<std::string> before = errorTypes(in.bam);
    for (const std::string& t : errorTypes(out))
        EXPECT_NE(std::find(before.begin(), before.end(), t), before.end()) << t << " is new";
}

}  // namespace
