#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/peers.h"
#include "e2e/e2eutil.h"

// Runs that must leave their inputs alone and refuse to read them short:
// an output named as an input (or as an input's index) is refused before
// anything is written, whatever the algorithm; a BGZF input cut at a block
// boundary (its end-of-file block missing) is refused as truncated; a
// padding that would narrow the intervals is refused. Each case checks the
// status, the message, that every input is byte for byte what it was (MD5)
// and that no output or partial file was left.

namespace {

const std::string kData = std::string(TV_SOURCE_DIR) + "/tests/e2e/data";
const std::string kExamples = std::string(TV_SOURCE_DIR) + "/examples";

// The MD5 sums of every file in the folder, and its listing: what a run
// must leave as it was.
std::string folderState(const std::string& dir)
{
    return runCommand("cd " + quote(dir) + " && ls -A && md5sum $(ls -A | sort)");
}

// The files a run may have left beside its inputs: none.
std::string leftovers(const std::string& before, const std::string& after)
{
    return before == after ? std::string() : "before:\n" + before + "after:\n" + after;
}

// Cuts a BGZF file at a block boundary about half-way (or just before its
// end-of-file block when `half` is false), as a copy cut short by a full
// disk or an interrupted transfer.
void cutAtBlock(const std::string& path, bool half)
{
    runCommand("/usr/bin/python3 - " + quote(path) + (half ? " half" : " eof") +
               " <<'EOF'\n"
               "import struct, sys\n"
               "data = open(sys.argv[1], 'rb').read()\n"
               "ends, at = [], 0\n"
               "while at < len(data):\n"
               "    at += struct.unpack('<H', data[at + 16:at + 18])[0] + 1\n"
               "    ends.append(at)\n"
               "assert ends[-1] == len(data) and len(ends) >= (3 if sys.argv[2] == 'half' else 2)\n"
               "cut = ends[len(ends) // 2 - 1] if sys.argv[2] == 'half' else ends[-2]\n"
               "open(sys.argv[1], 'wb').write(data[:cut])\n"
               "EOF");
}

struct Case {
    std::string words;
    int status;
    std::string message;
};

// Runs every case in `dir` and checks that each left the folder as it was.
void runCases(const std::string& dir, const std::vector<Case>& cases)
{
    const std::string before = folderState(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        DriverRun r = driver(c.words);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(leftovers(before, folderState(dir)), "");
    }
}

// LocusCollector's score file, and every other algorithm's output, named
// as a file the run reads: refused before anything is written. The score
// writer used to replace the input with its header and remove its index
// while the run ended with the refusal.
TEST(InputSafety, OutputNamedAsAnInputIsRefusedBeforeAnythingIsWritten)
{
    ScratchDir d;
    runCommand("cp " + quote(kData) + "/ref.fa* " + quote(kData) + "/sample.bam* " + quote(kData) + "/dbsnp.vcf.gz* " +
               quote(d.path("")));
    const std::string ref = d.path("ref.fa"), bam = d.path("sample.bam"), dbsnp = d.path("dbsnp.vcf.gz");
    // An input whose index is named without the ".bam" (sample.bai).
    runCommand("cp " + quote(bam) + " " + quote(d.path("alone.bam")) + " && cp " + quote(bam + ".bai") + " " +
               quote(d.path("alone.bai")));
    const std::string alone = d.path("alone.bam");
    // A recalibration table for -q, and score files of both kinds; made in
    // another folder, then brought in as inputs.
    ScratchDir made;
    for (const char* score : {"score.txt", "score.txt.gz"})
        ASSERT_EQ(driver("-i " + quote(bam) + " --algo LocusCollector " + quote(made.path(score))).status, 0);
    ASSERT_EQ(driver("-r " + quote(ref) + " -i " + quote(bam) + " --algo QualCal -k " + quote(dbsnp) + " " +
                     quote(made.path("recal.txt")))
                  .status,
              0);
    runCommand("cp " + quote(made.path("score.txt")) + "* " + quote(made.path("recal.txt")) + " " + quote(d.path("")));
    runCommand("cp " + quote(made.path("score.txt.gz")) + "* " + quote(d.path("")));
    const std::string table = d.path("recal.txt");
    const std::string in = "-r " + quote(ref) + " -i " + quote(bam) + " ";
    const std::string inQ = in + "-q " + quote(table) + " ";
    const std::string inAlone = "-r " + quote(ref) + " -i " + quote(alone) + " ";
    auto refused = [](const std::string& out) { return "Error: Output file " + out + " is also an input of the run"; };
    std::vector<Case> cases;
    // The reproduction and its neighbours: every file the run reads.
    for (const std::string& collector : {std::string("LocusCollector"), std::string("LocusCollector --fixmate")}) {
        cases.push_back({"-i " + quote(bam) + " --algo " + collector + " " + quote(bam), 1, refused(bam)});
        cases.push_back({in + "--algo " + collector + " " + quote(bam), 1, refused(bam)});
        cases.push_back({in + "--algo " + collector + " " + quote(bam + ".bai"), 1, refused(bam + ".bai")});
        cases.push_back({in + "--algo " + collector + " " + quote(ref), 1, refused(ref)});
        cases.push_back({in + "--algo " + collector + " " + quote(ref + ".fai"), 1, refused(ref + ".fai")});
        cases.push_back(
            {inAlone + "--algo " + collector + " " + quote(d.path("alone.bai")), 1, refused(d.path("alone.bai"))});
        cases.push_back({inQ + "--algo " + collector + " " + quote(table), 1, refused(table)});
    }
    // Score files as outputs of the second pass, and names of duplicates.
    for (const char* score : {"score.txt", "score.txt.gz"}) {
        const std::string s = d.path(score);
        cases.push_back(
            {"-i " + quote(bam) + " --algo Dedup --score_info " + quote(s) + " " + quote(s), 1, refused(s)});
        cases.push_back(
            {"-i " + quote(bam) + " --algo Dedup --score_info " + quote(s) + " --output_dup_read_name " + quote(bam), 1,
             refused(bam)});
        cases.push_back({"-i " + quote(bam) + " --algo LocusCollector " + quote(s) + " --algo Dedup --score_info " +
                             quote(s) + " " + quote(d.path("out.bam")),
                         1, refused(s)});
    }
    // Other algorithms beside a score writer that is refused: none of them
    // writes either.
    cases.push_back({inQ + "--algo ReadWriter " + quote(d.path("out.bam")) + " --algo LocusCollector " + quote(table),
                     1, refused(table)});
    cases.push_back({inQ + "--algo QualityYield " + quote(d.path("qy.txt")) + " --algo LocusCollector " + quote(table),
                     1, refused(table)});
    runCases(d.path(""), cases);
}

// A merge writes its output once the driver has checked it: an output
// named as one of the partial files is refused with every part as it was.
TEST(InputSafety, MergeOutputNamedAsAPartIsRefusedBeforeAnythingIsWritten)
{
    ScratchDir d;
    runCommand("cp " + quote(kData) + "/ref.fa* " + quote(kData) + "/sample.bam* " + quote(kData) + "/dbsnp.vcf.gz* " +
               quote(d.path("")));
    const std::string in = "-r " + quote(d.path("ref.fa")) + " -i " + quote(d.path("sample.bam"));
    ScratchDir made;
    for (const char* shard : {"chr1", "chr2"}) {
        const std::string s = shard;
        ASSERT_EQ(driver(in + " --shard " + s + " --algo Genotyper " + quote(made.path(s + ".vcf.gz")) +
                         " --algo QualCal -k " + quote(d.path("dbsnp.vcf.gz")) + " " + quote(made.path(s + ".recal")))
                      .status,
                  0);
    }
    runCommand("cp " + quote(made.path("")) + "/chr* " + quote(d.path("")));
    const std::string p1 = d.path("chr1.vcf.gz"), p2 = d.path("chr2.vcf.gz");
    const std::string t1 = d.path("chr1.recal"), t2 = d.path("chr2.recal");
    runCases(d.path(""), {
                             {"--algo Genotyper " + quote(p2) + " --merge " + quote(p1) + " " + quote(p2), 1,
                              "output file " + p2 + " is the partial file " + p2},
                             {"--algo QualCal --merge " + quote(t1) + " " + quote(t1) + " " + quote(t2), 1,
                              "Error: Output file " + t1 + " is also an input of the run"},
                         });
}

// The index a read writer is told to write (output_index_file) is an
// output like the reads: naming an input's index is refused, for a BAM
// input's .bai and a CRAM input's .crai, before the run reads anything.
TEST(InputSafety, NamedOutputIndexThatIsAnInputsIndexIsRefused)
{
    ScratchDir d;
    runCommand("cp " + quote(kExamples) + "/ref.fa* " + quote(kExamples) + "/sample.bam* " + quote(kExamples) +
               "/sample.cram* " + quote(d.path("")));
    const std::string ref = d.path("ref.fa"), bam = d.path("sample.bam"), cram = d.path("sample.cram");
    const std::string bamIn = "-r " + quote(ref) + " -i " + quote(bam),
                      cramIn = "-r " + quote(ref) + " -i " + quote(cram);
    const std::string out = d.path("out.cram");
    auto refused = [](const std::string& f) { return "Error: Output file " + f + " is also an input of the run"; };
    runCases(d.path(""), {
                             {bamIn + " --algo ReadWriter " + quote(out) +
                                  " --cram_write_options output_index_file=" + quote(bam + ".bai"),
                              1, refused(bam + ".bai")},
                             {cramIn + " --algo ReadWriter " + quote(out) +
                                  " --cram_write_options output_index_file=" + quote(cram + ".crai"),
                              1, refused(cram + ".crai")},
                             {bamIn + " --algo ReadWriter " + quote(d.path("out.bam")) +
                                  " --cram_write_options output_index_file=" + quote(bam + ".bai"),
                              1, refused(bam + ".bai")},
                             {cramIn + " --algo Realigner " + quote(out) +
                                  " --cram_write_options output_index_file=" + quote(cram + ".crai"),
                              1, refused(cram + ".crai")},
                             // Another output of the run.
                             {bamIn + " --algo ReadWriter " + quote(out) + " --cram_write_options output_index_file=" +
                                  quote(d.path("qy.bai")) + " --algo QualityYield " + quote(d.path("qy.bai")),
                              1, "Error: Output file " + d.path("qy.bai") + " is also another output of the run"},
                         });
    // The index named for the run's own output is written there, and only
    // that one.
    const std::string named = d.path("named.crai");
    DriverRun r =
        driver(bamIn + " --algo ReadWriter " + quote(out) + " --cram_write_options output_index_file=" + quote(named));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(access(named.c_str(), F_OK), 0);
    EXPECT_NE(access((out + ".crai").c_str(), F_OK), 0);
}

// BGZF inputs cut at a block boundary read as whole files but for their
// missing end-of-file block: reads, known sites, score files and gVCFs
// are refused naming the file, unless --allow_missing_eof says the user
// takes them as they are (then with a warning).
TEST(InputSafety, BgzfInputWithoutItsEndOfFileBlockIsRefused)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("tabix");
    ScratchDir d;
    runCommand("cp " + quote(kData) + "/ref.fa* " + quote(kData) + "/sample.bam* " + quote(kData) + "/dbsnp.vcf.gz* " +
               quote(d.path("")));
    const std::string ref = d.path("ref.fa"), bam = d.path("sample.bam"), dbsnp = d.path("dbsnp.vcf.gz");
    ScratchDir made;
    const std::string gvcf = d.path("s.g.vcf.gz"), score = d.path("score.txt.gz");
    ASSERT_EQ(driver("-r " + quote(ref) + " -i " + quote(bam) + " --algo Zozivezazo --emit_mode gvcf " +
                     quote(made.path("s.g.vcf.gz")) + " --algo LocusCollector " + quote(made.path("score.txt.gz")))
                  .status,
              0);
    runCommand("cp " + quote(made.path("")) + "/s.g.vcf.gz* " + quote(made.path("")) + "/score.txt.gz* " +
               quote(d.path("")));
    // The reads cut half-way and indexed again, as the issue found them
    // read as complete; the others lose only their end-of-file block, so
    // their indexes still fit.
    const std::string cut = d.path("cut.bam");
    runCommand("cp " + quote(bam) + " " + quote(cut));
    cutAtBlock(cut, true);
    runCommand("samtools index " + quote(cut) + " 2>/dev/null");
    for (const std::string& f : {dbsnp, gvcf, score})
        cutAtBlock(f, false);
    const std::string out = d.path("out.bam");
    const std::string in = "-r " + quote(ref) + " -i " + quote(bam) + " ";
    auto absent = [](const std::string& f) { return f + ": EOF marker is absent"; };
    // A VCF's opening names it on its own line, the cause on the next.
    auto absentVcf = [](const std::string& f) { return "Failed to open vcf file " + f + "\nEOF marker is absent"; };
    runCases(
        d.path(""),
        {
            {"-r " + quote(ref) + " -i " + quote(cut) + " --algo ReadWriter " + quote(out), 1, absent(cut)},
            {"-i " + quote(cut) + " --algo LocusCollector " + quote(d.path("s2.txt")), 1, absent(cut)},
            // Files an algorithm opens as it starts: found once the run began.
            {in + "--algo Genotyper -d " + quote(dbsnp) + " " + quote(d.path("o.vcf.gz")), 255, absentVcf(dbsnp)},
            {in + "--algo Genotyper --given " + quote(dbsnp) + " " + quote(d.path("o.vcf.gz")), 1, absentVcf(dbsnp)},
            {in + "--algo QualCal -k " + quote(dbsnp) + " " + quote(d.path("recal.txt")), 1, absentVcf(dbsnp)},
            {"-i " + quote(bam) + " --algo Dedup --score_info " + quote(score) + " " + quote(out), 1, absentVcf(score)},
            {"-r " + quote(ref) + " --algo DOZUzerad " + quote(d.path("j.vcf.gz")) + " " + quote(gvcf), 255,
             absentVcf(gvcf)},
        });
    // Taken as it is when the user says so: read with one warning.
    DriverRun r =
        driver("--allow_missing_eof -r " + quote(ref) + " -i " + quote(cut) + " --algo ReadWriter " + quote(out));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: " + cut + ": EOF marker is absent"), std::string::npos) << r.err;
    EXPECT_EQ(runCommand("samtools view -c " + quote(out)),
              runCommand("samtools view -c " + quote(cut) + " 2>/dev/null"));
}

// Inputs that are not BGZF at all (SAM text or plain gzip named .bam, a CRAM
// whose magic was damaged, a VCF or a name list compressed with gzip) are
// said to be what they are, not truncated: --allow_missing_eof could not
// help them; a BAM cut inside its first block header is truncated BGZF, not
// plain gzip. A header or an index that cannot serve is named as such.
TEST(InputSafety, InputsThatAreNotBgzfAreNamedForWhatTheyAre)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("bcftools");
    ScratchDir d;
    runCommand("cp " + quote(kExamples) + "/ref.fa* " + quote(kExamples) + "/sample.bam* " + quote(kExamples) +
               "/sample.cram " + quote(d.path("")));
    const std::string ref = d.path("ref.fa"), bam = d.path("sample.bam");
    const std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=30000>\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t100\t.\tA\tC\t.\t.\t.\n";
    writeWhole(d.path("s.vcf"), vcf);
    runCommand(
        "cd " + quote(d.path("")) +
        " && samtools view -h sample.bam > sam.bam && gzip -c < sam.bam > gzip.bam && head -c 10 sample.bam > ten.bam"
        " && cp sample.cram magic.cram && printf CRAN | dd of=magic.cram conv=notrunc 2>/dev/null"
        " && gzip -c s.vcf > gzip.vcf.gz && bgzip -c s.vcf > csi.vcf.gz && bcftools index -c csi.vcf.gz"
        " && samtools view sample.bam | awk 'NR <= 50 { print $1 }' > names.txt && gzip -c names.txt > gzip.txt.gz"
        " && bgzip -c names.txt | head -c -28 > cut.txt.gz && rm s.vcf names.txt");
    // The header's binary contig list emptied (n_ref 0) under its @SQ text,
    // with the file's own index beside it.
    runCommand("cd " + quote(d.path("")) +
               " && /usr/bin/python3 -c \"import gzip, struct, sys; d = gzip.open('sample.bam').read(); "
               "o = 8 + struct.unpack('<i', d[4:8])[0]; n = struct.unpack('<i', d[o:o + 4])[0]; p = o + 4\n"
               "for _ in range(n): p += 8 + struct.unpack('<i', d[p:p + 4])[0]\n"
               "sys.stdout.buffer.write(d[:o] + bytes(4) + d[p:])\" | bgzip > nref0.bam && cp sample.bam.bai "
               "nref0.bam.bai");
    const std::string run = "-r " + quote(ref) + " -i ";
    auto opened = [&d](const char* name, const std::string& what) {
        return "Failed to open " + d.path(name) + ": " + what;
    };
    runCases(
        d.path(""),
        {
            {run + quote(d.path("sam.bam")) + " --algo ReadWriter out.bam", 1,
             opened("sam.bam", "not BGZF: it begins with the text \"@HD\\x09VN:1.6\\x09SO:coordinate\"")},
            {"--allow_missing_eof " + run + quote(d.path("gzip.bam")) + " --algo ReadWriter out.bam", 1,
             opened("gzip.bam", "not BGZF but plain gzip (recompress it with bgzip)")},
            {"--allow_missing_eof " + run + quote(d.path("ten.bam")) + " --algo ReadWriter out.bam", 1,
             opened("ten.bam", "truncated BGZF: the file ends after 10 bytes, inside its first block header")},
            {run + quote(d.path("magic.cram")) + " --algo ReadWriter out.bam", 1,
             opened("magic.cram", "not BGZF: it begins with the bytes \"CRAN\\x03\\x00")},
            {run + quote(bam) + " --algo Genotyper -d " + quote(d.path("gzip.vcf.gz")) + " out.vcf.gz", 255,
             "Failed to open vcf file " + d.path("gzip.vcf.gz") +
                 "\nnot BGZF but plain gzip (recompress it with bgzip)"},
            {run + quote(bam) + " --algo Genotyper -d " + quote(d.path("csi.vcf.gz")) + " out.vcf.gz", 255,
             "Error: Failed to open tabix file " + d.path("csi.vcf.gz.tbi") + ": No such file or directory\n" +
                 d.path("csi.vcf.gz") + ".csi is a CSI index, which is not supported"},
            {run + quote(bam) + " --algo Dedup --dup_read_name " + quote(d.path("gzip.txt.gz")) + " out.bam", 1,
             "Failed to open file " + d.path("gzip.txt.gz") + ", not BGZF but plain gzip (recompress it with bgzip)"},
            {run + quote(bam) + " --algo Dedup --dup_read_name " + quote(d.path("cut.txt.gz")) + " out.bam", 1,
             "Failed to open file " + d.path("cut.txt.gz") + ", EOF marker is absent: the file is truncated"},
            {run + quote(d.path("nref0.bam")) + " --algo ReadWriter out.bam", 1,
             "Error: Invalid BAM header from file " + d.path("nref0.bam") +
                 "\nits text has @SQ lines but its binary contig list is empty (n_ref 0)\n"},
        });
}

// A negative padding narrows every interval and empties the short ones;
// with all of them empty the run used to cover the whole genome.
TEST(InputSafety, NegativeIntervalPaddingIsRefused)
{
    ScratchDir d;
    runCommand("cp " + quote(kData) + "/ref.fa* " + quote(kData) + "/sample.bam* " + quote(d.path("")));
    const std::string run = "-r " + quote(d.path("ref.fa")) + " -i " + quote(d.path("sample.bam"));
    const std::string out = " --algo ReadWriter " + quote(d.path("out.bam"));
    runCases(d.path(""), {
                             {run + " --interval chr1:1000-1100 --interval_padding -100" + out, 1,
                              "Error: Invalid interval_padding -100: intervals are widened, never narrowed"},
                             {run + " --interval_padding -5 --interval chr1:1000-5000" + out, 1,
                              "Error: Invalid interval_padding -5"},
                             {run + " --interval chr1:1000-5000,chr2 --interval_padding -1" + out, 1,
                              "Error: Invalid interval_padding -1"},
                         });
    DriverRun r = driver(run + " --interval chr1:1000-1100 --interval_padding 50" + out);
    ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace

namespace {

// Shard runs over the committed slice, each writing the partial files of
// several algorithms at once into `dir`: NAME.vcf.gz (Genotyper),
// NAME.recal (QualCal), NAME.dedup (Dedup metrics).
void shardRun(const std::string& dir, const std::string& name, const std::string& ref, const std::string& bam,
              const std::string& shards, const std::string& callerWords = "")
{
    const std::string d = dir + "/";
    const std::string score = d + name + ".score.txt";
    ASSERT_EQ(driver("-i " + quote(bam) + " --algo LocusCollector " + quote(score)).status, 0);
    DriverRun r = driver("-r " + quote(ref) + " -i " + quote(bam) + " " + shards + " --algo Genotyper " + callerWords +
                         " " + quote(d + name + ".vcf.gz") + " --algo QualCal -k " + quote(kData + "/dbsnp.vcf.gz") +
                         " " + quote(d + name + ".recal") + " --algo Dedup --score_info " + quote(score) +
                         " --metrics " + quote(d + name + ".dedup") + " " + quote(d + name + ".bam"));
    ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace

// A merge joins the parts of one sharded run. Each part's header says which
// run wrote it (its command line, contigs, GQ bands): a part of another
// algorithm, reference, input set, emit mode or GQ bands is refused before
// anything is written, for the callers, the recalibration tables and the
// duplicate metrics alike; a set that leaves a region uncovered is named in
// a warning (the parts cannot say how many there were).
TEST(InputSafety, MergeRefusesPartsOfAnotherRun)
{
    ScratchDir made;
    const std::string ref = made.path("ref.fa"), bam = made.path("sample.bam");
    runCommand("cp " + quote(kData) + "/ref.fa* " + quote(kData) + "/sample.bam* " + quote(made.path("")));
    // The same reads and reference under other names: another input set,
    // another reference.
    runCommand("cp " + quote(bam) + " " + quote(made.path("other.bam")) + " && cp " + quote(bam + ".bai") + " " +
               quote(made.path("other.bam.bai")) + " && cp " + quote(ref) + " " + quote(made.path("ref2.fa")) +
               " && cp " + quote(ref + ".fai") + " " + quote(made.path("ref2.fa.fai")));
    const std::string parts = made.path("parts");
    runCommand("mkdir " + quote(parts));
    shardRun(parts, "a1", ref, bam, "--shard chr1");
    shardRun(parts, "a2", ref, bam, "--shard chr2 --shard chr3 --shard NO_COOR");
    shardRun(parts, "input2", ref, made.path("other.bam"), "--shard chr2 --shard chr3 --shard NO_COOR");
    shardRun(parts, "ref2", made.path("ref2.fa"), bam, "--shard chr2 --shard chr3 --shard NO_COOR");
    shardRun(parts, "all2", ref, bam, "--shard chr2 --shard chr3", "--emit_mode all");
    for (const std::string& s : {std::string("chr1"), std::string("chr2,chr3")}) {
        for (const std::string& bands : {std::string(), std::string(" --gq_bands 10,20,30")}) {
            const std::string out = parts + "/z" + s.substr(0, 4) + (bands.empty() ? "" : "b") + ".g.vcf.gz";
            DriverRun r = driver("-r " + quote(ref) + " -i " + quote(bam) + " --shard " + s +
                                 " --algo Zozivezazo --emit_mode gvcf" + bands + " " + quote(out));
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    ASSERT_EQ(driver("-r " + quote(ref) + " -i " + quote(bam) + " --shard chr2 --algo Germlux " +
                     quote(parts + "/germlux2.vcf.gz"))
                  .status,
              0);
    auto p = [&](const std::string& name) { return quote(parts + "/" + name); };
    auto msg = [&](const std::string& caller, const std::string& part, const std::string& what) {
        return caller + ": partial file " + parts + "/" + part + " " + what;
    };
    const std::string out = quote(parts + "/merged");
    runCases(parts,
             {
                 {"--algo Genotyper " + out + ".vcf.gz --merge " + p("a1.vcf.gz") + " " + p("germlux2.vcf.gz"), 1,
                  msg("Genotyper", "germlux2.vcf.gz", "was written by Germlux, not Genotyper")},
                 {"--algo Germlux " + out + ".vcf.gz --merge " + p("a1.vcf.gz") + " " + p("germlux2.vcf.gz"), 1,
                  msg("Germlux", "a1.vcf.gz", "was written by Genotyper, not Germlux")},
                 {"--algo Genotyper " + out + ".vcf.gz --merge " + p("a1.vcf.gz") + " " + p("input2.vcf.gz"), 1,
                  msg("Genotyper", "input2.vcf.gz", "was made from the inputs other.bam (sample.bam)")},
                 {"--algo Genotyper " + out + ".vcf.gz --merge " + p("a1.vcf.gz") + " " + p("ref2.vcf.gz"), 1,
                  msg("Genotyper", "ref2.vcf.gz", "was made against " + made.path("ref2.fa"))},
                 {"--algo Genotyper " + out + ".vcf.gz --merge " + p("a1.vcf.gz") + " " + p("all2.vcf.gz"), 1,
                  msg("Genotyper", "all2.vcf.gz", "was made with --emit_mode all (variant)")},
                 {"--algo Zozivezazo " + out + ".g.vcf.gz --merge " + p("zchr1.g.vcf.gz") + " " + p("zchr2b.g.vcf.gz"),
                  1, msg("Zozivezazo", "zchr2b.g.vcf.gz", "has other GQ bands than")},
                 {"--algo QualCal --merge " + out + ".recal " + p("a1.recal") + " " + p("input2.recal"), 1,
                  msg("QualCal", "input2.recal", "was made from the inputs other.bam (sample.bam)")},
                 {"--algo QualCal --merge " + out + ".recal " + p("a1.recal") + " " + p("ref2.recal"), 1,
                  msg("QualCal", "ref2.recal", "was made against")},
                 {"--algo Dedup --merge " + out + ".dedup " + p("a1.dedup") + " " + p("input2.dedup"), 1,
                  msg("Dedup", "input2.dedup", "was made from the inputs other.bam (sample.bam)")},
             });
    // The parts of one run join; a set that leaves a region out still joins,
    // with the region named.
    const struct {
        std::string words, warning;
    } joins[] = {
        {"--algo Genotyper " + out + ".vcf.gz --merge " + p("a1.vcf.gz") + " " + p("a2.vcf.gz"), ""},
        {"--algo Zozivezazo " + out + ".g.vcf.gz --merge " + p("zchr1.g.vcf.gz") + " " + p("zchr2.g.vcf.gz"), ""},
        {"--algo QualCal --merge " + out + ".recal " + p("a1.recal") + " " + p("a2.recal"), ""},
        {"--algo Dedup --merge " + out + ".dedup " + p("a1.dedup") + " " + p("a2.dedup"), ""},
        {"--algo Genotyper " + out + ".vcf.gz --merge " + p("a2.vcf.gz"),
         "Warning: Genotyper: no partial file covers chr1: a partial file may be missing"},
        {"--algo QualCal --merge " + out + ".recal " + p("a1.recal"),
         "Warning: QualCal: no partial file covers chr2, chr3: a partial file may be missing"},
        {"--algo Dedup --merge " + out + ".dedup " + p("a2.dedup"),
         "Warning: Dedup: no partial file covers chr1: a partial file may be missing"},
    };
    for (const auto& j : joins) {
        SCOPED_TRACE(j.words);
        DriverRun r = driver(j.words);
        EXPECT_EQ(r.status, 0) << r.err;
        if (j.warning.empty())
            EXPECT_EQ(r.err.find("Warning:"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find(j.warning), std::string::npos) << r.err;
        runCommand("rm -f " + out + "*");
    }
}
