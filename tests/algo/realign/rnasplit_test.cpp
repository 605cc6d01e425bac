// RNASplitReadsAtJunction end to end on generated spliced alignments: a
// valid sorted output without N, pieces that put their reads back together,
// invariance over threads and steps, the mapping-quality mapping, the
// histograms, bad use, and DNA reads copied as ReadWriter copies them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "../metrics/metrictestkit.h"
#include "common/files.h"
#include "common/kit.h"
#include "algo/realign/rnasplitreadsatjunction.h"

namespace {

// The generated alignments and their reference, shared by the tests of this process. Making them
// takes a Python run, so it is done once, and tests must leave the files as they are.
struct RnaData {
    ScratchDir dir;
    std::string error;
    std::string ref() const { return dir.path("ref.fa"); }
    std::string bam() const { return dir.path("rna.bam"); }
    static RnaData& get()
    {
        // A function-local static is built at the first call, so the script runs then, and the
        // ScratchDir object lives until the process exits.
        static RnaData d;
        return d;
    }

private:
    RnaData()
    {
        int status = 0;
        std::string out =
            shell("/usr/bin/python3 " + shellQuote(std::string(TV_SOURCE_DIR) + "/tests/algo/realign/make_rna.py") +
                      " " + shellQuote(dir.path("")),
                  &status);
        // gtest's ASSERT macros return from the function and cannot be used in a constructor, so
        // the script's output is kept for SetUp to report.
        if (status != 0)
            error = out;
    }
};

class RnaSplit : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(RnaData::get().error, ""); }

    // Runs the algorithm into out.bam; `samtools view` of it.
    std::string split(const std::vector<std::string>& options, const std::vector<std::string>& driverOptions = {},
                      RunResult* result = nullptr)
    {
        const RnaData& data = RnaData::get();
        std::vector<std::string> args = driverOptions;
        // Order matters on this command line: driver options stand before --algo, the algorithm's
        // own options after it, and the output path comes last.
        args.insert(args.end(), {"-r", data.ref(), "-i", data.bam(), "--algo", "RNASplitReadsAtJunction"});
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(d.path("out.bam"));
        RunResult r = runDriver(args);
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_EQ(r.status, 0) << r.err;
        if (result)
            *result = r;
        // The next call in the same test writes out.bam again, so the returned text is what lets a
        // test compare two runs.
        return view(d.path("out.bam"));
    }

    std::string view(const std::string& bam)
    {
        int status = 0;
        std::string out = shell("samtools view " + shellQuote(bam), &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    ScratchDir d;
};

// Splits SAM text into cells. The tests use these columns: 0 name, 1 flag, 2 contig, 3 position
// (1-based), 4 mapping quality, 5 CIGAR, 9 bases, 10 qualities.
std::vector<std::vector<std::string>> rows(const std::string& sam)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(sam);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream cells(line);
        for (std::string c; std::getline(cells, c, '\t');)
            f.push_back(c);
        out.push_back(f);
    }
    return out;
}

// Counts the junctions of a read: 10M100N20M gives 1, and a read with n of them is expected to
// come out as n + 1 pieces.
int countN(const std::string& cigar)
{
    int n = 0;
    for (char c : cigar)
        n += c == 'N';
    return n;
}

TEST_F(RnaSplit, ValidSortedAndWhole)
{
    std::string input = view(RnaData::get().bam());
    auto in = rows(input);
    int skips = 0;
    std::map<std::string, std::pair<std::string, std::string>> whole;  // name/flag -> seq, qual
    for (const auto& r : in) {
        skips += countN(r[5]);
        // Mates share a name but differ in flag, so the flag is part of the key. Two input rows
        // with the same name and flag would overwrite each other here.
        whole[r[0] + "/" + r[1]] = {r[9], r[10]};
    }
    // Guards against an input with hardly any junctions, on which the checks below would pass
    // without testing much.
    ASSERT_GT(skips, 1000);
    RunResult run;
    // With overhangs left unclipped no base may be lost, which is what allows the pieces to be
    // joined and compared with the input read.
    std::string out = split({"--ignore_overhang"}, {"-t", "3"}, &run);
    // No histogram was asked for, so both maxima are reported as 0 although this run does split
    // reads.
    EXPECT_NE(run.err.find("max reads per step 0\nmax splices per step 0\n"), std::string::npos) << run.err;
    int status = 0;
    // samtools index refuses records out of position order, so besides the file's integrity this
    // checks the sorting, including the order across contigs.
    std::string checks = shell("samtools quickcheck " + shellQuote(d.path("out.bam")) + " && samtools index " +
                                   shellQuote(d.path("out.bam")) + " " + shellQuote(d.path("check.bai")),
                               &status);
    EXPECT_EQ(status, 0) << checks;
    auto o = rows(out);
    // Each N adds one record: a read with two junctions becomes three pieces, and a read without
    // any stays one.
    EXPECT_EQ(o.size(), in.size() + static_cast<size_t>(skips));
    // Pieces in position order put the reads back together.
    std::map<std::string, std::vector<std::pair<long, std::pair<std::string, std::string>>>> pieces;
    std::string lastContig;
    long lastPos = 0;
    for (const auto& r : o) {
        EXPECT_EQ(countN(r[5]), 0) << r[5];
        // Positions start again on a new contig, so they are compared only between neighbouring
        // rows of the same one.
        if (r[2] == lastContig) {
            EXPECT_GE(std::stol(r[3]), lastPos);
        }
        lastContig = r[2];
        lastPos = std::stol(r[3]);
        pieces[r[0] + "/" + r[1]].push_back({lastPos, {r[9], r[10]}});
    }
    for (auto& p : pieces) {
        // Only the position is compared; the stable sort keeps pieces at equal positions in output
        // order rather than ordering them by their bases.
        std::stable_sort(p.second.begin(), p.second.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string seq, qual;
        for (const auto& x : p.second) {
            seq += x.second.first;
            qual += x.second.second;
        }
        // A piece whose name or flag was changed finds no input read: operator[] then creates an
        // empty entry, and the comparison fails. Lost reads show in the record count above.
        EXPECT_EQ(seq, whole[p.first].first) << p.first;
        EXPECT_EQ(qual, whole[p.first].second) << p.first;
    }
}

TEST_F(RnaSplit, SameOutputForThreadsAndSteps)
{
    // The whole text is compared, unsorted, so the order of records at one position must not
    // depend on the thread count either.
    std::string one = split({}, {"-t", "1"});
    EXPECT_EQ(split({}, {"-t", "2"}), one);
    EXPECT_EQ(split({}, {"-t", "8"}), one);
    std::string ignoring = split({"--ignore_overhang"}, {"-t", "8", "--traverse_param", "1000000/1000"});
    EXPECT_EQ(split({"--ignore_overhang"}, {"-t", "8", "--traverse_param", "1000/100"}), ignoring);
    // Overhangs are clipped: some records carry a hard clip the input lacks.
    EXPECT_NE(one, ignoring);
}

// The reference end (0-based, exclusive) of a SAM row; start + 1 without
// an alignment.
long samEnd(const std::vector<std::string>& r)
{
    // SAM positions are 1-based, hence the - 1. For position 101 and 10M100N20M, start is 100,
    // span 130 and the returned end 230.
    long start = std::stol(r[3]) - 1, span = 0, n = 0;
    for (char c : r[5]) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + (c - '0');
            continue;
        }
        if (c == 'M' || c == 'D' || c == 'N' || c == '=' || c == 'X')
            span += n;
        // The count is cleared after operations that use no reference as well; otherwise 5S20M
        // would be read as 520M.
        n = 0;
    }
    return start + (span ? span : 1);
}

TEST_F(RnaSplit, IntervalsAbuttingAndWithAGap)
{
    // BED intervals are half-open, so the two in two.bed meet at 15000 without sharing a base. A
    // piece across that border must still come out once, as with the single interval.
    writeWhole(d.path("whole.bed"), "chr1\t0\t30000\n");
    writeWhole(d.path("two.bed"), "chr1\t0\t15000\nchr1\t15000\t30000\n");
    writeWhole(d.path("gap.bed"), "chr1\t0\t14000\nchr1\t16000\t30000\n");
    std::string whole = split({"--ignore_overhang"}, {"--interval", d.path("whole.bed")});
    EXPECT_EQ(split({"--ignore_overhang"}, {"--interval", d.path("two.bed")}), whole);
    // A piece in the gap is written once when it reaches the second
    // interval, not at all when it ends before it.
    std::vector<std::string> expected, got;
    for (const auto& r : rows(whole)) {
        long start = std::stol(r[3]) - 1;
        // A piece over [14500, 15200) is left out, one over [15900, 16050) stays. An end of
        // exactly 16000 does not reach the second interval, whose first base is 16000, hence the
        // strict comparison.
        if (start < 14000 || samEnd(r) > 16000)
            expected.push_back(r[0] + " " + r[1] + " " + r[3] + " " + r[5]);
    }
    for (const auto& r : rows(split({"--ignore_overhang"}, {"--interval", d.path("gap.bed")})))
        got.push_back(r[0] + " " + r[1] + " " + r[3] + " " + r[5]);
    // Sorting removes order from the comparison but keeps duplicates, so a piece written for both
    // intervals would make the lists differ.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    // Makes sure that some pieces really lie in the gap, so that the equality below tests their
    // removal.
    EXPECT_LT(expected.size(), rows(whole).size());
    EXPECT_EQ(got, expected);
}

TEST_F(RnaSplit, ShardsPartitionTheRun)
{
    std::string whole = split({"--ignore_overhang"});
    std::vector<std::string> all;
    // The two chr1 shards meet between bases 30000 and 30001, and NO_COOR takes the reads without
    // a position. Together they must give each record of the full run once.
    for (const char* shard : {"chr1:1-30000", "chr1:30001-60000", "chr2", "NO_COOR"}) {
        // The shard's text is collected before the next call replaces out.bam.
        std::istringstream part(split({"--ignore_overhang"}, {"--shard", shard}));
        for (std::string line; std::getline(part, line);)
            all.push_back(line);
    }
    std::vector<std::string> expected;
    std::istringstream in(whole);
    for (std::string line; std::getline(in, line);)
        expected.push_back(line);
    // The comparison is of sorted lines, duplicates included: a record written by two shards fails
    // as surely as one written by none.
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
}

TEST_F(RnaSplit, ReassignsMappingQuality)
{
    auto in = rows(view(RnaData::get().bam()));
    long predicted = 0, mapped255 = 0;
    for (const auto& r : in) {
        // Rows without a contig are left out of the count here and in the output loop below, so
        // both sides cover the same reads.
        if (r[2] == "*")
            continue;
        // Reads already at 60 keep it and those at 255 move to it, and the pieces inherit the
        // value. A read at 255 with two junctions therefore adds 3.
        if (r[4] == "255" || r[4] == "60")
            predicted += 1 + countN(r[5]);
        mapped255 += r[4] == "255";
    }
    // Without a mapped read at 255 the mapping would have nothing to change.
    ASSERT_GT(mapped255, 0);
    auto o = rows(split({"--ignore_overhang", "--reassign_mapq", "255:60"}));
    long sixty = 0;
    for (const auto& r : o) {
        if (r[2] == "*")
            continue;
        EXPECT_NE(r[4], "255");
        sixty += r[4] == "60";
    }
    EXPECT_EQ(sixty, predicted);
}

TEST_F(RnaSplit, Histograms)
{
    RunResult run;
    split({"--reads_hist", d.path("r.txt"), "--splices_hist", d.path("s.txt")}, {}, &run);
    for (const char* f : {"r.txt", "s.txt"}) {
        std::string text = readWhole(d.path(f));
        ASSERT_FALSE(text.empty());
        std::istringstream in(text);
        int a = 0, b = 0, lines = 0;
        std::string line;
        while (std::getline(in, line)) {
            // Each line must hold two integers, the value and its count.
            ASSERT_EQ(sscanf(line.c_str(), "%d %d", &a, &b), 2) << line;
            ++lines;
        }
        EXPECT_GT(lines, 0);
    }
    // Once the histograms are requested, the splice maximum is counted and must not be 0.
    EXPECT_EQ(run.err.find("max splices per step 0\n"), std::string::npos) << run.err;
    // Largest count 1000: bins of 50, 21 lines; below 10: bins of 1.
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    // The values 3 and 49 share the first bin, so their counts 7 and 1 give "0 8"; 50 opens the
    // second bin. Bins from 0 to 1000 in steps of 50 make 21 lines.
    RNASplitReadsAtJunction::writeHistogram({{3, 7}, {49, 1}, {50, 2}, {1000, 1}}, f);
    // The stream's buffer and size may be read only after a flush or close, and the buffer is the
    // caller's to free.
    fclose(f);
    std::string out(text, size);
    free(text);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 21);
    // The inner find gives the end of the first line and the outer one that of the second, so the
    // first two lines are compared.
    EXPECT_EQ(out.substr(0, out.find('\n', out.find('\n') + 1) + 1), "0 8\n50 2\n");
    f = open_memstream(&text, &size);
    RNASplitReadsAtJunction::writeHistogram({{0, 4}, {2, 1}}, f);
    fclose(f);
    // The value 1 is not in the map, yet its bin is printed with count 0.
    EXPECT_EQ(std::string(text, size), "0 4\n1 0\n2 1\n");
    free(text);
}

TEST_F(RnaSplit, BadUse)
{
    const RnaData& data = RnaData::get();
    std::vector<std::string> base = {"-r", data.ref(), "-i", data.bam(), "--algo", "RNASplitReadsAtJunction"};
    // The words follow the algorithm's name, so they are read as its options and output; a later
    // --algo among them starts another algorithm.
    auto with = [&](std::vector<std::string> words) {
        std::vector<std::string> args = base;
        args.insert(args.end(), words.begin(), words.end());
        return args;
    };
    // The index is read beforehand because one case below names it as a histogram output.
    const std::string out = d.path("o.bam"), fai = readWhole(data.ref() + ".fai");
    const std::string fromTo = "RNASplitReadsAtJunction: invalid reassign_mapq value, \"from:to\" expected";
    const std::string range = "RNASplitReadsAtJunction: invalid mapq values, [0,255] expected";
    expectFailures({
        {with({"--reassign_mapq", "255", out}), 1, fromTo},
        {with({"--reassign_mapq", "a:b", out}), 1, fromTo},
        {with({"--reassign_mapq", "256:60", out}), 1, range},
        {with({"--reassign_mapq", "-1:60", out}), 1, range},
        {with({"--readahead", "400", out}), 1, "RNASplitReadsAtJunction: readbehind must be at least twice readahead"},
        {with({"--readahead", "-5", out}), 1, "RNASplitReadsAtJunction: readahead must not be negative"},
        // The output's name, format and CRAM options are refused while the
        // algorithm is built, as ReadWriter refuses them.
        {with({"-"}), 1, "RNASplitReadsAtJunction: Don't support using \"-\" as output file name"},
        {with({"--output_format", "SAM", out}), 1, "RNASplitReadsAtJunction: Invalid output_format SAM"},
        {with({"--cram_write_options", "compressor=zstd", d.path("o.cram")}), 1,
         "cram_write_options: Invalid compressor value zstd"},
        // The histograms are outputs like the BAM: checked before the run
        // (a missing folder was found only after all the work), and one
        // that is the BAM or a file the run reads is refused (it replaced
        // the BAM, or the reference's index, with exit 0).
        {with({"--reads_hist", "/nonexistent/dir/r.txt", out}), 1,
         "Failed to open file /nonexistent/dir/r.txt, No such file or directory"},
        {with({"--reads_hist", out, out}), 1,
         "RNASplitReadsAtJunction: outputs " + out + " and " + out + " are the same file"},
        {with({"--reads_hist", d.path("h.txt"), "--splices_hist", d.path("./h.txt"), out}), 1,
         "RNASplitReadsAtJunction: outputs " + d.path("h.txt") + " and " + d.path("./h.txt") + " are the same file"},
        {with({"--splices_hist", data.ref() + ".fai", out}), 1,
         "Output file " + data.ref() + ".fai is also an input of the run"},
        {with({}), 1, "RNASplitReadsAtJunction: missing output file"},
        {{"-i", data.bam(), "--algo", "RNASplitReadsAtJunction", out}, 1, "RNASplitReadsAtJunction: missing reference"},
    });
    // The refused histogram must have left the reference's index as it was.
    EXPECT_EQ(readWhole(data.ref() + ".fai"), fai);
    // None of the failed runs may leave a BAM behind. This has to come before the successful runs
    // below, which write to the same path.
    EXPECT_FALSE(std::ifstream(out).good());
    // An unknown option word is reported and the run goes on.
    RunResult r = runDriver(with({"--no_such_option", out}));
    EXPECT_EQ(r.status, 0) << r.err;
    // Streams replace nothing: both histograms may go to one (discarded).
    RunResult rn = runDriver(with({"--reads_hist", "/dev/null", "--splices_hist", "/dev/null", out}));
    EXPECT_EQ(rn.status, 0) << rn.err;
    // CRAM outputs, by name or by format, hold the records of the same run's
    // BAM output.
    RunResult rc = runDriver(with({out, "--algo", "RNASplitReadsAtJunction", d.path("o.cram"), "--algo",
                                   "RNASplitReadsAtJunction", "--output_format", "CRAM", d.path("o2.bam")}));
    ASSERT_EQ(rc.status, 0) << rc.err;
    for (const std::string& cram : {d.path("o.cram"), d.path("o2.bam")}) {
        int status = 0;
        // The <( ) process substitution needs a shell such as bash. PG fields are stripped from
        // the BAM side only, and -T gives samtools the reference for decoding the CRAM.
        std::string diff = shell("/usr/bin/python3 " + shellQuote(sourcePath("tests/readdata/cram/samcompare.py")) +
                                     " --rebuilt <(samtools view --no-PG " + shellQuote(out) +
                                     " | sed -e 's/\\tPG:Z:[^\\t]*//g') <(samtools view --no-PG -T " +
                                     shellQuote(data.ref()) + " " + shellQuote(cram) + ")",
                                 &status);
        EXPECT_EQ(status, 0) << cram << "\n" << diff;
    }
}

TEST_F(RnaSplit, DnaReadsAsReadWriterCopies)
{
    REQUIRE_KIT("ref.fa", "sample.bam");
    const std::string data = kitDir();
    // Both algorithms run in one driver call on the same input, so the two files differ only in
    // which of them wrote the records.
    RunResult a =
        runDriver({"-t", "4", "-r", data + "/ref.fa", "-i", data + "/sample.bam", "--algo", "RNASplitReadsAtJunction",
                   d.path("split.bam"), "--algo", "ReadWriter", d.path("copy.bam")});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_NE(a.err.find("max splices per step 0\n"), std::string::npos) << a.err;
    // Reads at one position may come out in another order.
    int status = 0;
    // Sorting both sides leaves order out; cmp then exits with 0 only if the records agree byte
    // for byte, with nothing missing or added.
    std::string same = shell("cmp <(samtools view " + shellQuote(d.path("split.bam")) + " | sort) <(samtools view " +
                                 shellQuote(d.path("copy.bam")) + " | sort)",
                             &status);
    EXPECT_EQ(status, 0) << same;
}

}  // namespace
