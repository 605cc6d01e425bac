#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/kit.h"
#include "common/peers.h"
#include "e2e/e2eutil.h"

// Damaged and hostile inputs run as a user runs them. Each damaged BAM is
// made from the bundled example by damage_bam.py, which patches one record
// and keeps the index, as a bad disk or an attacker would. A run must end
// with one error naming the file and the cause, a failing status and no
// output: never exit 0 with reads missing, never copy a record that other
// readers refuse.

namespace {

const std::string kExamples = std::string(TV_SOURCE_DIR) + "/examples";

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The lines of `err` that report an error, each with the line after it
// (where a cause added to the error's own text is).
std::vector<std::string> errorLines(const std::string& err, std::vector<std::string>* next = nullptr)
{
    std::vector<std::string> out;
    const std::vector<std::string> all = lines(err);
    for (size_t k = 0; k < all.size(); ++k)
        if (all[k].compare(0, 7, "Error: ") == 0) {
            out.push_back(all[k]);
            if (next)
                next->push_back(k + 1 < all.size() ? all[k + 1] : "");
        }
    return out;
}

// One error line naming the file and holding `cause` (or followed by a line
// that holds it), the status (255: found while running, 1: at set-up), and
// no output left behind.
void expectOneError(const DriverRun& r, const std::string& file, const std::string& cause, const std::string& out,
                    int status = 255)
{
    EXPECT_EQ(r.status, status) << r.err;
    std::vector<std::string> next;
    std::vector<std::string> errors = errorLines(r.err, &next);
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_NE(errors[0].find(file), std::string::npos) << errors[0];
    EXPECT_TRUE(errors[0].find(cause) != std::string::npos || next[0].find(cause) != std::string::npos) << r.err;
    EXPECT_FALSE(exists(out)) << out;
    EXPECT_FALSE(exists(out + ".bai")) << out;
}

TEST(DamagedInput, EveryDamagedRecordEndsTheRunNamingFileAndRead)
{
    ScratchDir d;
    const struct Case {
        const char* damage;
        const char* cause;
        bool namesRead;  // the message names the damaged record
    } cases[] = {
        {"tid=99", "has out of bound tid 99", true},
        {"tid=-2", "has out of bound tid -2", true},
        {"mtid=99", "has out of bound mate tid 99", true},
        {"pos=past", ": position past the end of its contig", true},
        {"mpos=past", ": mate position past the end of its contig", true},
        {"name=empty", ": bad read name", false},
        {"name=nonul", ": bad read name", false},
        {"cigar=op", ": bad CIGAR operation", true},
        {"aux=type", ": bad aux type", true},
        {"aux=nonul", ": unterminated aux text", true},
        {"aux=array", ": bad aux data", true},
        // Out of coordinate order: the record after it is the one found out
        // of place, so the read is not named here.
        {"pos=back", " is not sorted: ", true},
        {"tid=1", " is not sorted: ", false},
        {"tid=-1", " is not sorted: ", false},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        std::string bam = d.path("damaged" + std::to_string(k) + ".bam");
        std::string out = d.path("out" + std::to_string(k++) + ".bam");
        std::string name = damageBam(kExamples + "/sample.bam", bam, c.damage);
        ASSERT_FALSE(name.empty());
        for (const char* threads : {"1", "4"}) {
            DriverRun r = driver(std::string("-t ") + threads + " -r " + quote(kExamples + "/ref.fa") + " -i " +
                                 quote(bam) + " --algo ReadWriter " + quote(out));
            expectOneError(r, bam, c.cause, out);
            if (c.namesRead) {
                EXPECT_NE(r.err.find(" " + name + " "), std::string::npos) << r.err;
            }
        }
    }
}

// The same damage on a larger real input: before the checks, 37,895 of its
// 196,468 reads vanished and the run exited 0.
TEST(DamagedInput, ContigNumberPastTheHeaderOnRealData)
{
    REQUIRE_KIT("ref.fa", "sample.bam");
    const std::string top = kitDir();
    ScratchDir d;
    std::string bam = d.path("sample.bam");
    std::string out = d.path("out.bam");
    std::string name = damageBam(top + "/sample.bam", bam, "tid=99");
    ASSERT_FALSE(name.empty());
    DriverRun r =
        driver("-t 4 -r " + quote(top + "/ref.fa") + " -i " + quote(bam) + " --algo ReadWriter " + quote(out));
    expectOneError(r, bam, "read " + name + " has out of bound tid 99", out);
}

// A file cut short, or an index of another file, is named as such: not
// "Cannot skip to unmapped reads", not an intact BAM blamed for its index.
TEST(DamagedInput, TruncatedFileAndStaleIndexNameTheCause)
{
    ScratchDir d;
    const std::string sample = kExamples + "/sample.bam";
    runCommand("head -c 150000 " + quote(sample) + " > " + quote(d.path("cut.bam")) + " && cp " +
               quote(sample + ".bai") + " " + quote(d.path("cut.bam.bai")));
    runCommand("samtools view -b -s 0.5 -o " + quote(d.path("half.bam")) + " " + quote(sample) + " && samtools index " +
               quote(d.path("half.bam")) + " && cp " + quote(sample) + " " + quote(d.path("stale.bam")) + " && cp " +
               quote(d.path("half.bam.bai")) + " " + quote(d.path("stale.bam.bai")));
    // The reads without coordinates in blocks of their own, then the file cut
    // where they begin: a clean block boundary, and no offset of the index
    // points there (only its count of those reads knows them).
    runCommand("cd " + quote(d.path("")) + " && samtools view -b -o mapped.bam " + quote(sample) +
               " chr1 chr2 && samtools view -b -o unplaced.bam " + quote(sample) +
               " '*' && samtools cat -o whole.bam mapped.bam unplaced.bam && samtools index whole.bam && "
               "cp whole.bam.bai tail.bam.bai && python3 - whole.bam tail.bam <<'EOF'\n"
               "import struct, sys\n"
               "d = open(sys.argv[1], 'rb').read()\n"
               "starts, p = [], 0\n"
               "while p < len(d):\n"
               "    starts.append(p)\n"
               "    p += struct.unpack_from('<H', d, p + 16)[0] + 1\n"
               "open(sys.argv[2], 'wb').write(d[:starts[-2]])\n"
               "EOF\n");
    ASSERT_EQ(runCommand("samtools view -c " + quote(d.path("tail.bam")) + " '*'"), "0\n");
    const struct Case {
        const char* file;
        const char* cause;
        int status;
        const char* options;
    } cases[] = {
        // The index points past the cut: found when the file is opened.
        {"cut.bam", "truncated", 1, ""},
        {"stale.bam", "the index does not match the file", 255, ""},
        // Cut at a block boundary: its end-of-file block is missing.
        {"tail.bam", "EOF marker is absent: the file is truncated", 1, ""},
        // Taken as it is, found when the reads without coordinates are read.
        {"tail.bam",
         "truncated or not matching its index: the index counts 80 reads without coordinates, the file holds 0", 255,
         "--allow_missing_eof "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string out = d.path("out.bam");
        DriverRun r = driver(std::string(c.options) + "-t 2 -r " + quote(kExamples + "/ref.fa") + " -i " +
                             quote(d.path(c.file)) + " --algo ReadWriter " + quote(out));
        expectOneError(r, d.path(c.file), c.cause, out, c.status);
    }
}

// A bgzipped input read through the tabix index of another file: an index
// of a shorter file (the data grew after it was made) would leave the
// records past its last chunk unread with exit 0, one of a longer file
// points past the data, and one of a file of the same length whose record
// moved to another contig (a few bytes edited, not indexed again) would
// never lead to it. Each ends the run at set-up naming file and index;
// each file with its own index runs.
TEST(DamagedInput, TabixIndexOfAnotherFileIsRefused)
{
    ScratchDir d;
    const std::string data = std::string(TV_SOURCE_DIR) + "/tests/e2e/data";
    const std::string ref = data + "/ref.fa", bam = data + "/sample.bam", dbsnp = data + "/dbsnp.vcf.gz";
    // grown: the index of all but its last ten records. cut: the index of a
    // file of many blocks.
    runCommand("cd " + quote(d.path("")) + " && zcat " + quote(dbsnp) +
               " > full.vcf && head -n -10 full.vcf | bgzip > grown.vcf.gz && tabix -p vcf grown.vcf.gz && "
               "bgzip -c full.vcf > grown.vcf.gz && (grep '^#' full.vcf; for c in chr1 chr2 chr3; do seq 1 8000 | "
               "awk -v c=$c '{printf \"%s\\t%d\\trs%d\\tA\\tC\\t.\\t.\\tN=%08d\\n\", c, $1, $1, $1}'; "
               "done) | bgzip > cut.vcf.gz && tabix -p vcf cut.vcf.gz && bgzip -c full.vcf > cut.vcf.gz && "
               // moved: chr1's last record becomes chr2's first, its ID
               // longer by the digits its position lost, chosen so that the
               // compressed file keeps its size (tabix's index ends at the
               // end-of-file block).
               "bgzip -c full.vcf > moved.vcf.gz && tabix -p vcf moved.vcf.gz && want=$(wc -c < moved.vcf.gz) && "
               "n=$(grep -n '^chr1\t' full.vcf | tail -n 1 | cut -d: -f1) && for s in $(seq 10 99); do "
               "awk -F '\\t' -v OFS='\\t' -v n=$n -v s=$s "
               "'NR == n { $1 = \"chr2\"; $3 = $3 s; $2 = substr($2, 1, 3) } 1' full.vcf | bgzip > moved.vcf.gz; "
               "[ $(wc -c < moved.vcf.gz) = $want ] && break; done && "
               "samtools view -b -o part.bam " +
               quote(bam) + " chr1 chr2 && samtools index part.bam");
    const std::string score = d.path("score.txt.gz"), part = d.path("part.txt.gz");
    ASSERT_EQ(driver("-i " + quote(bam) + " --algo LocusCollector " + quote(score)).status, 0);
    ASSERT_EQ(driver("-i " + quote(d.path("part.bam")) + " --algo LocusCollector " + quote(part)).status, 0);
    runCommand("cp " + quote(score + ".tbi") + " " + quote(d.path("own.tbi")) + " && cp " + quote(part + ".tbi") + " " +
               quote(score + ".tbi"));
    const std::string out = d.path("out"), run = "-r " + quote(ref) + " -i " + quote(bam) + " --algo ";
    const struct Case {
        std::string words, file, cause;
        int status;  // the caller opens its -d file when the run starts
    } cases[] = {
        {run + "QualCal -k " + quote(d.path("grown.vcf.gz")) + " " + quote(out), d.path("grown.vcf.gz"),
         "where the file's data does not end", 1},
        {run + "Zozivezazo -d " + quote(d.path("cut.vcf.gz")) + " " + quote(out), d.path("cut.vcf.gz"),
         "the index points at byte ", 255},
        {"-i " + quote(bam) + " --algo Dedup --score_info " + quote(score) + " " + quote(out), score,
         "the file goes on after the last record the index lists", 1},
        {"-r " + quote(ref) + " -i " + quote(bam) + " --interval chr2:1-2000 --algo QualCal -k " +
             quote(d.path("moved.vcf.gz")) + " " + quote(out),
         d.path("moved.vcf.gz"), "the index does not lead to the record at chr2:119 (byte 0, offset ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        DriverRun r = driver(c.words);
        expectOneError(r, "Failed to read " + c.file + ": truncated or not matching its index " + c.file + ".tbi: ",
                       c.cause, out, c.status);
    }
    // The same runs with each file's own index.
    runCommand("cd " + quote(d.path("")) +
               " && cp own.tbi score.txt.gz.tbi && tabix -f -p vcf grown.vcf.gz && "
               "tabix -f -p vcf cut.vcf.gz && tabix -f -p vcf moved.vcf.gz");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        DriverRun r = driver(c.words);
        EXPECT_EQ(r.status, 0) << r.err;
        runCommand("rm -f " + quote(out) + "*");
    }
}

// A reference that cannot serve a span (cut short, or changed after it was
// indexed) ends every algorithm that reads it with one message naming the
// algorithm, the span, the FASTA file and why, not one line from the reader
// and another from its caller.
TEST(DamagedInput, UnreadableReferenceIsOneMessageFromEveryCaller)
{
    ScratchDir d;
    const std::string text = readWhole(kExamples + "/ref.fa"), fai = readWhole(kExamples + "/ref.fa.fai");
    const std::string cut = d.path("cut.fa"), changed = d.path("changed.fa");
    // Cut inside chr2; one base moved from chr1's first line to its last,
    // so every header line stays where the index has it (a header line
    // out of place is refused as the reference opens).
    writeWhole(cut, text.substr(0, text.size() * 2 / 3));
    writeWhole(cut + ".fai", fai);
    const size_t chr2 = text.find("\n>chr2");
    writeWhole(changed, text.substr(0, 20) + text.substr(21, chr2 - 21) + "A" + text.substr(chr2));
    writeWhole(changed + ".fai", fai);
    const std::string withDigests = d.path("digests.bam");
    runCommand("samtools view -b -T " + quote(kExamples + "/ref.fa") + " -o " + quote(withDigests) + " " +
               quote(kExamples + "/sample.cram") + " && samtools index " + quote(withDigests));
    const struct {
        std::string ref, cause;
    } refs[] = {
        {cut, ": the file ends at byte " + std::to_string(text.size() * 2 / 3) + ", "},
        // Lines off inside a contig.
        {changed, ": the file does not match its index: "},
    };
    const struct {
        std::string algo, words, output;
    } algos[] = {
        {"GCBias", "--summary " + quote(d.path("summary.txt")), "gc.txt"},
        {"QualCal", "", "recal.txt"},
        {"Realigner", "", "realigned.bam"},
        {"Genotyper", "", "calls.vcf.gz"},
        {"Zozivezazo", "", "calls.vcf.gz"},
    };
    for (const auto& r : refs) {
        for (const auto& a : algos) {
            SCOPED_TRACE(a.algo + " " + r.ref);
            const std::string out = d.path(a.output);
            DriverRun run = driver("-t 2 -r " + quote(r.ref) + " -i " + quote(kExamples + "/sample.bam") + " --algo " +
                                   a.algo + " " + a.words + " " + quote(out));
            EXPECT_EQ(run.status, 255) << run.err;
            std::vector<std::string> errors = errorLines(run.err);
            ASSERT_EQ(errors.size(), 1u) << run.err;
            // GCBias gives its own text first and the reference's cause on
            // the next line.
            std::string cause = errors[0];
            if (a.algo == "GCBias") {
                EXPECT_EQ(errors[0].rfind("Error: cannot fetch ref in contig chr", 0), 0u) << errors[0];
                size_t next = run.err.find(errors[0] + "\n");
                ASSERT_NE(next, std::string::npos) << run.err;
                cause = "Error: " + lines(run.err.substr(next + errors[0].size() + 1)).at(0);
            }
            EXPECT_EQ(cause.rfind("Error: " + a.algo + ": cannot fetch chr", 0), 0u) << cause;
            EXPECT_NE(cause.find(" from reference " + r.ref + r.cause), std::string::npos) << cause;
            EXPECT_FALSE(exists(out)) << out;
        }
        // A CRAM output reads the reference for its header's digests on
        // threads of its own, and (when the input's header has them) while
        // it encodes containers: the reader's cause reaches the message, on
        // the error's line ("Failed to write to cram file OUT: CAUSE") or,
        // as the codec reported it, on the line before the writer's own
        // "CramWriter: Failed to encode container".
        for (const std::string& in : {kExamples + "/sample.bam", withDigests}) {
            SCOPED_TRACE("CRAM from " + in + " " + r.ref);
            const std::string out = d.path("out.cram");
            DriverRun run = driver("-t 2 -r " + quote(r.ref) + " -i " + quote(in) + " --algo ReadWriter " + quote(out));
            EXPECT_EQ(run.status, 255) << run.err;
            std::vector<std::string> errors = errorLines(run.err);
            ASSERT_EQ(errors.size(), 1u) << run.err;
            std::string cause = errors[0];
            if (in == withDigests) {
                EXPECT_EQ(errors[0], "Error: CramWriter: Failed to encode container");
                const std::vector<std::string> all = lines(run.err);
                ASSERT_GE(all.size(), 2u);
                cause = all[all.size() - 2];
                EXPECT_EQ(cause.rfind("Failed to read reference chr", 0), 0u) << cause;
            } else {
                EXPECT_NE(cause.find(": Failed to read reference chr"), std::string::npos) << cause;
            }
            EXPECT_NE(cause.find(" from " + r.ref + r.cause), std::string::npos) << cause;
            EXPECT_FALSE(exists(out)) << out;
        }
    }
}

// A .crai that misses a slice or a container, or lists them out of file
// order, and a gzip block whose check value fails, end the run with one
// message: before, the records they hid were dropped and the run exited 0.
TEST(DamagedInput, CramIndexOrBlockThatWouldLoseRecordsIsRefused)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir d;
    const std::string ref = kExamples + "/ref.fa", bam = kExamples + "/sample.bam";
    // Three slices of 200 records per container; and CRAM 2.1 (gzip blocks,
    // no block CRC) for the check value.
    const std::string multi = d.path("multi.cram"), v21 = d.path("v21.cram");
    runCommand("set -o pipefail; export REF_PATH=" + quote(d.path("no-ref-path")) +
               " REF_CACHE=" + quote(d.path("no-ref-path")) + "; samtools view -C -T " + quote(ref) +
               " --output-fmt-option seqs_per_slice=200 --output-fmt-option slices_per_container=3 -o " + quote(multi) +
               " " + quote(bam) + " && samtools index " + quote(multi) + " && samtools view -C -T " + quote(ref) +
               " --output-fmt-option version=2.1 -o " + quote(v21) + " " + quote(bam) + " && samtools index " +
               quote(v21));
    const std::vector<std::string> entries = lines(runCommand("gzip -dc " + quote(multi + ".crai")));
    ASSERT_GE(entries.size(), 6u);
    auto craiOf = [&](const std::string& name, std::vector<std::string> keep) {
        const std::string cram = d.path(name + ".cram");
        std::string text;
        for (const std::string& l : keep)
            text += l + "\n";
        writeWhole(d.path(name + ".txt"), text);
        runCommand("cp " + quote(multi) + " " + quote(cram) + " && gzip -c " + quote(d.path(name + ".txt")) + " > " +
                   quote(cram + ".crai"));
        return cram;
    };
    std::vector<std::string> noFirst(entries.begin() + 1, entries.end());
    std::vector<std::string> noLast(entries.begin(), entries.end() - 1);
    std::vector<std::string> noSecond = entries, swapped = entries;
    noSecond.erase(noSecond.begin() + 1);
    std::swap(swapped[0], swapped[1]);
    runCommand("/usr/bin/python3 " + quote(sourcePath("tests/e2e/damage_cram.py")) + " " + quote(v21) + " " +
               quote(d.path("check.cram")) + " gzip-check && cp " + quote(v21 + ".crai") + " " +
               quote(d.path("check.cram.crai")));
    const struct {
        std::string cram, named, cause;
        int status;
    } cases[] = {
        {craiOf("nofirst", noFirst), "nofirst.cram.crai", "the slices of the container at byte ", 1},
        {craiOf("nosecond", noSecond), "nosecond.cram.crai", "the slices of the container at byte ", 1},
        {craiOf("nolast", noLast), "nolast.cram.crai", " holds records but has no entry", 1},
        {craiOf("swapped", swapped), "swapped.cram.crai", "line 2: slice before the previous line's", 1},
        {craiOf("junk", {"junk", "1 2"}), "junk.cram.crai", " holds records but has no entry", 1},
        {d.path("check.cram"), "check.cram", "Failed to read cram file", 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cram);
        const std::string out = d.path("out.bam");
        DriverRun r = driver("-t 2 -r " + quote(ref) + " -i " + quote(c.cram) + " --algo ReadWriter " + quote(out));
        expectOneError(r, d.path(c.named), c.cause, out, c.status);
    }
    // The intact index reads every record samtools reads.
    DriverRun r =
        driver("-t 2 -r " + quote(ref) + " -i " + quote(multi) + " --algo ReadWriter " + quote(d.path("whole.bam")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(runCommand("samtools view -c " + quote(d.path("whole.bam"))),
              runCommand("samtools view -c " + quote(bam)));
    // Without its end-of-file container every record is still there: a
    // warning, not an error line in a run that succeeds.
    const std::string noEof = d.path("noeof.cram");
    runCommand("head -c -38 " + quote(multi) + " > " + quote(noEof) + " && cp " + quote(multi + ".crai") + " " +
               quote(noEof + ".crai"));
    r = driver("-t 2 -r " + quote(ref) + " -i " + quote(noEof) + " --algo ReadWriter " + quote(d.path("noeof.bam")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
    EXPECT_NE(r.err.find("Warning: CRAM file " + noEof + " has no end-of-file container; it may be truncated\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(runCommand("samtools view -c " + quote(d.path("noeof.bam"))),
              runCommand("samtools view -c " + quote(bam)));
}

// Options and inputs that cannot mean what they say end the run at set-up
// with one message naming the option or file, instead of running the whole
// genome, replacing an input or failing only after the work.
TEST(DamagedInput, OptionsAndFilesThatYieldNothingOrClashAreRefused)
{
    ScratchDir d;
    // Copies: a failing case must not replace the repository's files.
    runCommand("cp " + quote(kExamples) + "/ref.fa* " + quote(kExamples) + "/sample.bam* " + quote(d.path("")));
    const std::string ref = d.path("ref.fa"), bam = d.path("sample.bam"), out = d.path("out.bam");
    writeWhole(d.path("empty.bed"), "");
    writeWhole(d.path("binary.bed"), std::string("\0\1\2\0\377\n\0\0\0", 9));
    writeWhole(d.path("header.interval_list"), "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:30000\n@SQ\tSN:chr2\tLN:20000\n");
    writeWhole(d.path("reversed.interval_list"),
               "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:30000\n@SQ\tSN:chr2\tLN:20000\nchr1\t500\t100\t+\tt\n");
    writeWhole(d.path("junk.bed"), "chr1\tabc\tdef\nchr1\t10\n");
    runCommand("mkdir " + quote(d.path("folder")) + " && mkfifo " + quote(d.path("fifo.bam")) +
               " && ln -s sample.bam " + quote(d.path("link.bam")));
    // Indexes that are FIFOs, beside a BAM and a reference: opened only once
    // the inputs are, and refused then instead of waiting for a writer.
    runCommand("cd " + quote(d.path("")) + " && cp sample.bam fifoindex.bam && mkfifo fifoindex.bam.bai && " +
               "cp ref.fa fifoindex.fa && mkfifo fifoindex.fa.fai");
    // A reference of other contig names; one whose index is empty; a BAM
    // whose header text holds a NUL byte (indexed anyway).
    runCommand("sed 's/^>chr1/>chrX/' " + quote(ref) + " > " + quote(d.path("other.fa")) + " && samtools faidx " +
               quote(d.path("other.fa")) + " && cp " + quote(ref) + " " + quote(d.path("empty.fa")) + " && : > " +
               quote(d.path("empty.fa.fai")));
    runCommand("bgzip -dc " + quote(bam) +
               " | python3 -c \"import sys; d = bytearray(sys.stdin.buffer.read()); "
               "i = d.find(b'@RG'); d[i + 5] = 0; sys.stdout.buffer.write(d)\" | bgzip > " +
               quote(d.path("nul.bam")) + " && samtools index " + quote(d.path("nul.bam")) + " 2>/dev/null");
    const std::string run = "-r " + quote(ref) + " -i " + quote(bam);
    const struct Case {
        std::string words;  // driver words before "--algo ReadWriter"
        std::string output;
        int status;
        std::string message;
    } cases[] = {
        {run + " --interval ''", out, 1, "Error: Empty input intervals"},
        {run + " --interval ,", out, 1, "Error: Empty input intervals"},
        // A device is refused before it is read, as every region file.
        {run + " --interval /dev/null", out, 1,
         "Error: Failed to open /dev/null: not a regular file, inputs must be seekable"},
        {run + " --interval " + quote(d.path("empty.bed")), out, 1, "Error: Empty input intervals"},
        {run + " --interval " + quote(d.path("binary.bed")), out, 1, "Error: Empty input intervals"},
        {run + " --interval " + quote(d.path("header.interval_list")), out, 1, "Error: Empty input intervals"},
        {run + " --shard ,", out, 1, "Error: Empty input intervals"},
        {run + " --interval " + quote(d.path("reversed.interval_list")), out, 1,
         "Picard: start > end for interval chr1:500-100 at line 4"},
        {run + " --interval chr1:-5", out, 1, "Failed to parse interval string chr1:-5"},
        {run + " --interval 'chr1:1-100;chr2'", out, 1, "Failed to parse interval string chr1:1-100;chr2"},
        {run + " --shard chrZ:1-100", out, 1, "Error: Interval: Contig chrZ is not present in reference"},
        {run + " --interval " + quote(d.path("missing.bed")), out, 1,
         "Failed to open file " + d.path("missing.bed") + ": No such file or directory"},
        {run + " --interval " + quote(d.path("folder")), out, 1,
         "Failed to open file " + d.path("folder") + ": Is a directory"},
        {run + " --interval_padding abc", out, 1, "Error: Invalid interval_padding abc"},
        {run + " --interval_padding 1.5", out, 1, "Error: Invalid interval_padding 1.5"},
        {run + " --interval_padding 10x", out, 1, "Error: Invalid interval_padding 10x"},
        {run + " --interval_padding ''", out, 1, "Error: Invalid interval_padding"},
        {run + " --interval_padding 4294967296", out, 1, "Error: Invalid interval_padding 4294967296"},
        {run + " --interval " + quote(d.path("junk.bed")), out, 1,
         "Error: Failed to load BED file " + d.path("junk.bed") +
             "\nBED: Invalid locus value abc at line 1\n(and 1 more problem)\n"},
        {run + " --read_filter MapQualFilter,min_map_qual=abc", out, 1, "MapQualFilter: Invalid min_map_qual abc\n"},
        {run + " --read_filter OverclippingFilter,min_align_len=xyz", out, 1,
         "OverclippingFilter: Invalid min_align_len xyz\n"},
        {"-r " + quote(d.path("other.fa")) + " -i " + quote(bam), out, 1,
         "Error: Contig chr1 from the bam files is not present in the reference\n(bam file " + bam + ", reference " +
             d.path("other.fa") + ")\n"},
        {"-r " + quote(d.path("empty.fa")) + " -i " + quote(bam), out, 1,
         "Error: Invalid input file " + d.path("empty.fa.fai") +
             "\nno contig in the index of a FASTA file that is not empty\n"},
        {"-r " + quote(ref) + " -i " + quote(d.path("nul.bam")), out, 1,
         "Error: Invalid BAM header from file " + d.path("nul.bam") + "\nNUL byte in the header text at byte "},
        {run, "''", 1, "ReadWriter: missing output file"},
        {run, quote(ref), 1, "Error: Output file " + ref + " is also an input of the run"},
        {run, quote(ref + ".fai"), 1, "Error: Output file " + ref + ".fai is also an input of the run"},
        {run, quote(bam + ".bai"), 1, "Error: Output file " + bam + ".bai is also an input of the run"},
        {run, quote(bam), 1, "Error: Output file " + bam + " is also an input of the run"},
        // A link is written through, not replaced: it would empty the input.
        {run, quote(d.path("link.bam")), 1,
         "Error: Output file " + d.path("link.bam") + " is also an input of the run (" + bam + ")"},
        {run, quote(d.path("none/out.bam")), 1,
         "Error: Failed to open file " + d.path("none/out.bam") + ", No such file or directory"},
        {run, quote(d.path("folder")), 1, "Error: Failed to open file " + d.path("folder") + ", Is a directory"},
        {run, "-", 1, "Don't support using \"-\" as output file name"},
        {run, "--output_format xyz " + quote(out), 1, "ReadWriter: Invalid output_format xyz"},
        {"-r " + quote(ref) + " -i " + quote(d.path("fifo.bam")), out, 1,
         "Error: Failed to open " + d.path("fifo.bam") + ": not a regular file, inputs must be seekable"},
        {"-r " + quote(ref) + " -i " + quote(d.path("fifoindex.bam")), out, 1,
         "Error: Failed to write load index file " + d.path("fifoindex.bam.bai") +
             ", not a regular file, inputs must be seekable\nNo index for BAM file "},
        {"-r " + quote(d.path("fifoindex.fa")) + " -i " + quote(bam), out, 1,
         "Error: Invalid input file " + d.path("fifoindex.fa.fai") + "\nnot a regular file, inputs must be seekable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words + " " + c.output);
        // Under a time limit: a case that waits on a FIFO fails, never hangs.
        DriverRun r = driver(c.words + " --algo ReadWriter " + c.output, "timeout 120");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_LE(errorLines(r.err).size(), 1u) << r.err;
        EXPECT_FALSE(exists(out)) << r.err;
        runCommand("rm -f " + quote(out) + " " + quote(out) + ".bai");
    }
    // The inputs are as they were.
    EXPECT_EQ(readWhole(ref), readWhole(kExamples + "/ref.fa"));
    EXPECT_EQ(readWhole(bam), readWhole(kExamples + "/sample.bam"));
    EXPECT_EQ(readWhole(bam + ".bai"), readWhole(kExamples + "/sample.bam.bai"));
}

// An output that is a file some algorithm reads (known sites, given
// alleles, a score file, an interval list) would replace it when
// the run ends; two outputs that are one file would keep only the last.
// Both end the run at set-up with one message, the files untouched.
TEST(DamagedInput, OutputThatIsAnAlgorithmInputOrAnotherOutputIsRefused)
{
    ScratchDir d;
    const std::string data = std::string(TV_SOURCE_DIR) + "/tests/e2e/data";
    runCommand("cp " + quote(data) + "/ref.fa* " + quote(data) + "/sample.bam* " + quote(data) + "/dbsnp.vcf.gz* " +
               quote(d.path("")));
    const std::string ref = d.path("ref.fa"), bam = d.path("sample.bam"), dbsnp = d.path("dbsnp.vcf.gz");
    const std::string list = d.path("targets.interval_list");
    writeWhole(list, "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:12000\n@SQ\tSN:chr2\tLN:12000\n@SQ\tSN:chr3\tLN:8000\n"
                     "chr1\t100\t2000\t+\tt1\n");
    const std::string score = d.path("score.txt.gz");
    ASSERT_EQ(driver("-i " + quote(bam) + " --algo LocusCollector " + quote(score)).status, 0);
    std::vector<std::pair<std::string, std::string>> kept;
    for (const std::string& f : {dbsnp, dbsnp + ".tbi", list, score})
        kept.emplace_back(f, readWhole(f));
    const std::string run = "-r " + quote(ref) + " -i " + quote(bam) + " ";
    const struct {
        std::string words, message;
    } cases[] = {
        {run + "--algo QualCal -k " + quote(dbsnp) + " " + quote(dbsnp),
         "Error: Output file " + dbsnp + " is also an input of the run (" + dbsnp + ")"},
        {run + "--algo Germlux --given " + quote(dbsnp) + " " + quote(d.path("./dbsnp.vcf.gz")),
         "Error: Output file " + d.path("./dbsnp.vcf.gz") + " is also an input of the run"},
        {run + "--algo Zozivezazo -d " + quote(dbsnp) + " " + quote(dbsnp + ".tbi"),
         "Error: Output file " + dbsnp + ".tbi is also an input of the run"},
        {run + "--algo HsMetricAlgo --targets_list " + quote(list) + " " + quote(list),
         "Error: Output file " + list + " is also an input of the run"},
        {"-i " + quote(bam) + " --algo Dedup --score_info " + quote(score) + " " + quote(score),
         "Error: Output file " + score + " is also an input of the run"},
        {run + "--algo QualityYield " + quote(d.path("qc.txt")) + " --algo MeanQualityByCycle " +
             quote(d.path("qc.txt")),
         "Error: Output file " + d.path("qc.txt") + " is also another output of the run (" + d.path("qc.txt") + ")"},
        {run + "--algo Germlux " + quote(d.path("calls.vcf.gz")) + " --algo Zozivezazo " +
             quote(d.path("./calls.vcf.gz")),
         "Error: Output file " + d.path("./calls.vcf.gz") + " is also another output of the run (" +
             d.path("calls.vcf.gz") + ")"},
        // An output where another's index goes, or where putting another
        // in place removes an old index, by the same algorithm or another.
        {run + "--algo ReadWriter " + quote(d.path("calls.bam")) + " --algo ReadWriter " +
             quote(d.path("calls.bam.bai")),
         "Error: Output file " + d.path("calls.bam.bai") + " is also an index file of another output of the run (" +
             d.path("calls.bam") + ")"},
        {run + "--algo QualityYield " + quote(d.path("calls.bai")) + " --algo ReadWriter " + quote(d.path("calls.bam")),
         "Error: Output file " + d.path("calls.bai") + " is also an index file of another output of the run (" +
             d.path("calls.bam") + ")"},
        {run + "--algo Zozivezazo --bam_output " + quote(d.path("calls.vcf.gz.tbi")) + " " +
             quote(d.path("calls.vcf.gz")),
         "Error: Output file " + d.path("calls.vcf.gz.tbi") + " is also an index file of another output of the run (" +
             d.path("calls.vcf.gz") + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        DriverRun r = driver(c.words);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(errorLines(r.err).size(), 1u) << r.err;
        EXPECT_FALSE(exists(d.path("qc.txt")));
        EXPECT_FALSE(exists(d.path("calls.vcf.gz")));
    }
    for (const auto& k : kept)
        EXPECT_EQ(readWhole(k.first), k.second) << k.first;
}

// Writing a device replaces nothing: standard output or /dev/null named
// by two algorithms, one of which lists it only among its words (Dedup's
// metrics), is no input of the run.
TEST(DamagedInput, OutputsToADeviceNamedTwiceAreAccepted)
{
    ScratchDir d;
    const std::string data = std::string(TV_SOURCE_DIR) + "/tests/e2e/data";
    const std::string ref = data + "/ref.fa", bam = data + "/sample.bam", score = d.path("score.txt.gz");
    ASSERT_EQ(driver("-i " + quote(bam) + " --algo LocusCollector " + quote(score)).status, 0);
    for (const std::string device : {"/dev/stdout", "/dev/null"}) {
        DriverRun r = driver("-r " + quote(ref) + " -i " + quote(bam) + " --algo QualityYield " + device +
                             " --algo Dedup --score_info " + quote(score) + " --metrics " + device + " " +
                             quote(d.path("d.bam")));
        EXPECT_EQ(r.status, 0) << device << "\n" << r.err;
    }
}

// An output that is a stream (a pipe here; /dev/null and /dev/stdout alike)
// keeps no data to index: no index file is made beside it, where a user may
// not write (/dev) or where it would describe nothing. The data read from
// the pipe is whole.
TEST(DamagedInput, StreamOutputsGetNoIndexBesideThem)
{
    ScratchDir d;
    const std::string run = "-t 2 -r " + quote(kExamples + "/ref.fa") + " -i " + quote(kExamples + "/sample.bam");
    const struct {
        std::string name, words, check;
    } cases[] = {
        {"out.bam", "--algo ReadWriter", "samtools view -c COPY"},
        {"out.cram", "--algo ReadWriter", "samtools view -c -T " + quote(kExamples + "/ref.fa") + " COPY"},
        {"out.vcf.gz", "--algo Genotyper", "bcftools view -H COPY | wc -l"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fifo = d.path(c.name), copy = d.path("copy-" + c.name);
        runCommand("mkfifo " + quote(fifo));
        DriverRun r = driver(run + " " + c.words + " " + quote(fifo) + " && wait",
                             "cat " + quote(fifo) + " > " + quote(copy) + " &");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string check = c.check;
        check.replace(check.find("COPY"), 4, quote(copy));
        EXPECT_NE(runCommand(check), "0\n");
        for (const char* index : {".bai", ".crai", ".tbi", ".idx"})
            EXPECT_FALSE(exists(fifo + index)) << index;
        // A descriptor's name (/dev/fd/N, /dev/stdout) is a stream whatever
        // it was opened on, here a regular file: nothing beside it in /proc.
        const std::string file = d.path("fd-" + c.name);
        r = driver(run + " " + c.words + (c.name == "out.cram" ? " --output_format CRAM" : "") + " /dev/fd/3 3> " +
                   quote(file));
        ASSERT_EQ(r.status, 0) << r.err;
        check = c.check;
        check.replace(check.find("COPY"), 4, quote(file));
        EXPECT_NE(runCommand(check), "0\n");
    }
    EXPECT_EQ(runCommand("samtools view -c " + quote(d.path("copy-out.bam"))),
              runCommand("samtools view -c " + quote(kExamples + "/sample.bam")));
}

// Threads that cannot be made (their stacks, 256 MB each, do not fit a
// small address space) are one message and status 1, before any work.
TEST(DamagedInput, ThreadsThatCannotStartEndTheRunAtSetUp)
{
    const std::string limit = "ulimit -s 262144 && ulimit -v 4000000 &&";
    // A build whose runtime reserves more than that (sanitizers) cannot run.
    if (driver("--version", limit).status != 0)
        GTEST_SKIP() << "the driver does not run under " << limit;
    ScratchDir d;
    // The most threads -t allows.
    const std::string most = std::to_string(16 * get_nprocs());
    DriverRun r = driver("-t " + most + " -r " + quote(kExamples + "/ref.fa") + " -i " +
                             quote(kExamples + "/sample.bam") + " --algo ReadWriter " + quote(d.path("out.bam")),
                         limit);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Error: Failed to start thread "), std::string::npos) << r.err;
    EXPECT_EQ(errorLines(r.err).size(), 1u) << r.err;
    EXPECT_FALSE(exists(d.path("out.bam")));
}

// An interval wholly past its contig's end is a warning naming it; the run
// goes on with the rest.
TEST(DamagedInput, IntervalPastTheContigEndIsNamed)
{
    ScratchDir d;
    std::string out = d.path("out.bam");
    DriverRun r = driver("-r " + quote(kExamples + "/ref.fa") + " -i " + quote(kExamples + "/sample.bam") +
                         " --interval chr1:40001-50000,chr2:1-2000 --algo ReadWriter " + quote(out));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Interval chr1:40001-50000 lies past the end of contig chr1 (30000 bases), ignored\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(runCommand("samtools view -c " + quote(out)),
              runCommand("samtools view -c " + quote(kExamples + "/sample.bam") + " chr2:1-2000"));
    // A shard past the end is said the same way, not left to look like a
    // region without reads.
    r = driver("-r " + quote(kExamples + "/ref.fa") + " -i " + quote(kExamples + "/sample.bam") +
               " --shard chr1:30001-30010 --algo ReadWriter " + quote(out));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Shard chr1:30001-30010 lies past the end of contig chr1 (30000 bases), ignored\n"),
              std::string::npos)
        << r.err;
}

// A file-size limit makes the output's write fail with its cause instead of
// killing the run without a word.
TEST(DamagedInput, FileSizeLimitIsAWriteFailure)
{
    ScratchDir d;
    std::string out = d.path("out.bam");
    DriverRun r = driver("-t 2 -r " + quote(kExamples + "/ref.fa") + " -i " + quote(kExamples + "/sample.bam") +
                             " --algo ReadWriter " + quote(out),
                         "ulimit -f 64 &&");
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(errorLines(r.err).size(), 1u) << r.err;
    EXPECT_FALSE(exists(out));
}

// An output written through a link to a regular file is staged beside the
// file the link names, like any other output: a failed run leaves that
// file as it was and no index beside the link or the file; a run that
// succeeds replaces the file, keeps the link, and puts the index beside
// the link (where readers look for it), the file's old index gone.
TEST(DamagedInput, OutputThroughALinkAppearsOnlyWhenTheRunSucceeds)
{
    const struct Case {
        const char* algo;
        const char* link;
        const char* target;
        const char* limit;  // a file-size limit (KiB) the output passes
        const char* index;
        const char* query;  // a peer's query of chr2 through the index
        const char* expected;
    } cases[] = {
        {"ReadWriter", "link.bam", "target.bam", "20", ".bai", "samtools view -T ", "1172\n"},
        {"ReadWriter", "link.cram", "target.cram", "20", ".crai", "samtools view -T ", "1172\n"},
        {"Germlux", "link.vcf.gz", "data/target.vcf.gz", "2", ".tbi", "tabix", "18\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        ScratchDir d;
        std::string link = d.path(c.link);
        std::string target = d.path(c.target);
        runCommand("mkdir -p " + quote(d.path("data")) + " && echo old > " + quote(target) + " && echo old > " +
                   quote(target + c.index) + " && ln -s " + quote(target) + " " + quote(link));
        const std::string run = "-t 2 -r " + quote(kExamples + "/ref.fa") + " -i " + quote(kExamples + "/sample.bam") +
                                " --algo " + c.algo + " " + quote(link);
        DriverRun r = driver(run, std::string("ulimit -f ") + c.limit + " &&");
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        for (const std::string& kept : {target, target + c.index})
            EXPECT_EQ(runCommand("head -c 8 " + quote(kept) + " | od -An -c"), "   o   l   d  \\n\n") << kept;
        for (const char* index : {".bai", ".crai", ".tbi"})
            EXPECT_FALSE(exists(link + index)) << index;
        EXPECT_EQ(runCommand("find " + quote(d.path("")) + " -mindepth 1 -printf '%P\\n' | sort"),
                  runCommand("printf '%s\\n' " + std::string(c.link) + " " + c.target + " " + c.target + c.index +
                             " data | sort"));

        r = driver(run);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(runCommand("readlink " + quote(link)), target + "\n");
        EXPECT_FALSE(exists(target + c.index));
        EXPECT_TRUE(exists(link + c.index));
        // Read through the index beside the link.
        std::string peer = c.query + (c.query[0] == 's' ? quote(kExamples + "/ref.fa") : std::string());
        EXPECT_EQ(runCommand(peer + " " + quote(link) + " chr2 | wc -l"), c.expected);
    }
    // A link made ahead of the run to a file not there yet: the file
    // appears only when the run succeeds.
    ScratchDir d;
    const std::string link = d.path("ahead.bam"), target = d.path("later.bam");
    runCommand("ln -s later.bam " + quote(link));
    const std::string run = "-t 2 -r " + quote(kExamples + "/ref.fa") + " -i " + quote(kExamples + "/sample.bam") +
                            " --algo ReadWriter " + quote(link);
    EXPECT_EQ(driver(run, "ulimit -f 20 &&").status, 255);
    EXPECT_EQ(runCommand("ls -A " + quote(d.path(""))), "ahead.bam\n");
    ASSERT_EQ(driver(run).status, 0);
    EXPECT_EQ(runCommand("ls -A " + quote(d.path(""))), "ahead.bam\nahead.bam.bai\nlater.bam\n");
    EXPECT_EQ(runCommand("readlink " + quote(link)), "later.bam\n");
    EXPECT_EQ(runCommand("samtools view -c " + quote(link) + " chr2"), "1172\n");
}

// Compression follows the name the output is given, not the name of the
// file its link leads to: a link calls.vcf.gz to data/blob holds BGZF that
// its index beside the link queries, a link calls.vcf to data/old.vcf.gz
// plain text; so does a link made ahead of its file.
TEST(DamagedInput, OutputThroughALinkIsWhatItsOwnNameSays)
{
    const struct Case {
        const char* words;
        const char* link;
        const char* target;
        const char* kind;   // what htsfile says the file is
        const char* query;  // a tabix query of chr2 through the link, or none
        bool ahead;         // the link made ahead of its file
    } cases[] = {
        {"-r EX/ref.fa --algo Genotyper", "calls.vcf.gz", "data/blob", "BGZF-compressed variant calling data", "tabix",
         false},
        {"-r EX/ref.fa --algo Genotyper", "calls.vcf", "data/old.vcf.gz", "variant calling text", nullptr, false},
        {"--algo LocusCollector", "score.txt.gz", "data/blob", "BGZF-compressed", nullptr, false},
        {"-r EX/ref.fa --algo Genotyper", "calls.vcf.gz", "data/later", "BGZF-compressed variant calling data", "tabix",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        ScratchDir d;
        std::string link = d.path(c.link);
        std::string target = d.path(c.target);
        runCommand("mkdir -p " + quote(d.path("data")) + (c.ahead ? "" : " && echo old > " + quote(target)) +
                   " && ln -s " + quote(target) + " " + quote(link));
        std::string words = c.words;
        if (words.find("EX/") != std::string::npos)
            words.replace(words.find("EX/"), 3, quote(kExamples) + "/");
        const std::string run = "-t 2 -i " + quote(kExamples + "/sample.bam") + " " + words + " ";
        DriverRun r = driver(run + quote(link));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(runCommand("readlink " + quote(link)), target + "\n");
        EXPECT_NE(runCommand("htsfile " + quote(link)).find(c.kind), std::string::npos)
            << runCommand("htsfile " + quote(link));
        if (!c.query)
            continue;
        // The same records as an output under a plain name of the same kind.
        std::string plain = d.path(std::string("plain-") + c.link);
        r = driver(run + quote(plain));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string count = runCommand(std::string(c.query) + " " + quote(plain) + " chr2 | wc -l");
        EXPECT_NE(count, "0\n");
        EXPECT_EQ(runCommand(std::string(c.query) + " " + quote(link) + " chr2 | wc -l"), count);
    }
}

// A loopback listener: answers every connection with `reply` and closes it,
// or, with no reply, never accepts (connections wait in the backlog).
class LoopbackServer {
public:
    // Answers every request with `reply` (none: accepts and stays silent),
    // all at once, or one byte every `dripMs` milliseconds.
    explicit LoopbackServer(const std::string& reply, int dripMs = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port = ntohs(address.sin_port);
        if (reply.empty())
            return;
        answering = std::thread([this, reply, dripMs] {
            for (;;) {
                int c = accept(fd, nullptr, nullptr);
                if (c < 0)
                    return;
                char request[4096];
                (void)!recv(c, request, sizeof request, 0);
                if (dripMs == 0)
                    (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                for (size_t at = 0; dripMs > 0 && at < reply.size() && !stopping; ++at) {
                    if (send(c, reply.data() + at, 1, MSG_NOSIGNAL) != 1)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(dripMs));
                }
                close(c);
            }
        });
    }
    ~LoopbackServer()
    {
        stopping = true;
        shutdown(fd, SHUT_RDWR);
        if (answering.joinable())
            answering.join();
        close(fd);
    }
    int port = 0;

private:
    int fd;
    std::atomic<bool> stopping{false};
    std::thread answering;
};

// A port nothing listens on while the object lives: bound here and never
// listened on, so connections are refused and no other program can take it.
class RefusingPort {
public:
    RefusingPort()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin_port);
    }
    ~RefusingPort() { close(fd); }
    int port = 0;

private:
    int fd;
};

// A remote input that cannot be read ends the run with one message naming
// the URL (secrets redacted, control characters escaped) and the cause. A
// server that accepts and never answers holds no run: the read timeout
// (shortened here) ends it; nor does one that sends a byte well within every
// read timeout: the exchange's own limit ends it (`timeout` only guards the
// test).
TEST(DamagedInput, RemoteFailuresNameTheirCause)
{
    LoopbackServer silent(""), notFound("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    LoopbackServer drip(
        "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nAccept-Ranges: bytes\r\n\r\n" + std::string(100000, 'x'), 100);
    ASSERT_NE(silent.port, 0);
    ASSERT_NE(notFound.port, 0);
    ASSERT_NE(drip.port, 0);
    const std::string dripAt = "127.0.0.1:" + std::to_string(drip.port);
    RefusingPort closed;
    ASSERT_NE(closed.port, 0);
    const std::string refused = "127.0.0.1:" + std::to_string(closed.port);
    const std::string silentAt = "127.0.0.1:" + std::to_string(silent.port);
    const std::string notFoundAt = "127.0.0.1:" + std::to_string(notFound.port);
    ScratchDir home;
    const struct Case {
        std::string url;
        std::string shown;  // the URL as the message shows it
        std::string cause;
        // The trickle may run out at the data's open or at its index's
        // (which step gets there first depends on the machine's load).
        bool anyStep = false;
    } cases[] = {
        {"http://" + silentAt + "/x.bam", "", "no reply from 127.0.0.1 within 1 s (timed out)"},
        {"http://" + dripAt + "/x.bam", "", "the exchange with 127.0.0.1 was not complete within 2 s (timed out)",
         true},
        {"http://" + refused + "/x.bam", "", "connection refused by 127.0.0.1 port " + refused.substr(10)},
        {"http://no-such-host.invalid/x.bam", "", "host name no-such-host.invalid not resolved"},
        {"http://" + notFoundAt + "/x.bam", "", "HTTP status 404 Not Found"},
        {"https://" + notFoundAt + "/x.bam", "", "TLS handshake with 127.0.0.1 failed"},
        {"http://user:secret@" + refused + "/x.bam", "http://REDACTED@" + refused + "/x.bam", "connection refused"},
        {"http://" + refused + "/a\x1b[31mb.bam", "http://" + refused + "/a\\x1b[31mb.bam",
         "blanks or control characters in the URL"},
        {"s3:///x.bam", "", "no bucket in the URL"},
        {"s3://bucket/x.bam", "", "No aws credential configured"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        DriverRun r = driver("-r " + quote(kExamples + "/ref.fa") + " -i " + quote(c.url) + " --algo ReadWriter " +
                                 quote(home.path("out.bam")),
                             "env -u AWS_ACCESS_KEY_ID -u AWS_SECRET_ACCESS_KEY HOME=" + quote(home.path("")) +
                                 " TARVESIM_AWS_METADATA_HOST=" + refused +
                                 " TARVESIM_HTTP_CONNECT_TIMEOUT=1 TARVESIM_HTTP_READ_TIMEOUT=1"
                                 " TARVESIM_HTTP_TRANSFER_TIMEOUT=2 timeout 300");
        EXPECT_EQ(r.status, 1) << r.err;
        std::vector<std::string> errors = errorLines(r.err);
        ASSERT_EQ(errors.size(), 1u) << r.err;
        const std::string shown = c.shown.empty() ? c.url : c.shown;
        if (c.anyStep) {
            EXPECT_NE(errors[0].find(shown), std::string::npos) << errors[0];
            EXPECT_NE(errors[0].find(c.cause), std::string::npos) << errors[0];
        } else {
            EXPECT_NE(errors[0].find("Failed to open " + shown + ": " + c.cause), std::string::npos) << errors[0];
        }
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        EXPECT_FALSE(exists(home.path("out.bam")));
    }
}

}  // namespace

namespace {

// A server that accepts and never answers, and one that trickles its reply
// (50 bytes a second), end the run with one line naming the URL and the
// cause, no dump of the exchange, within the bound set: a silence of the
// read timeout or under 1 KB/s over the stall window ends the exchange, and
// the server is not tried again in the run (before, 9 tries of 60 s and
// 600 s per exchange). Both bounds are shortened to 5 s here (the default of
// 30 s, for both, is checked by HttpOpener.LimitsWithNoSetting), the
// transfer limit keeps its default. The two runs share the wait; `timeout`
// only guards the test.
TEST(DamagedInput, RemoteStallsEndWithinTheirBound)
{
    LoopbackServer silent(""),
        drip("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nAccept-Ranges: bytes\r\n\r\n" + std::string(100000, 'x'),
             20);
    ASSERT_NE(silent.port, 0);
    ASSERT_NE(drip.port, 0);
    ScratchDir home;
    // `within`: one try's seconds and some slack for a busy machine, under
    // those of a second try (the silent server: 5 s a try; the trickling
    // one: three opens whose headers do come whole, a second and a half
    // each, then 5 s and another header per try).
    const struct Case {
        std::string url, shown, cause;
        double within;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(silent.port) + "/x.bam", "",
         "no reply from 127.0.0.1 within 5 s (timed out)", 9},
        {"http://user:secret@127.0.0.1:" + std::to_string(drip.port) + "/x.bam?X-Amz-Signature=abc",
         "http://REDACTED@127.0.0.1:" + std::to_string(drip.port) + "/x.bam?X-Amz-Signature=REDACTED",
         "the exchange with 127.0.0.1 brought under 1024 bytes a second for 5 s (timed out)", 13},
    };
    DriverRun runs[2];
    double seconds[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            const auto start = std::chrono::steady_clock::now();
            runs[i] = driver("-r " + quote(kExamples + "/ref.fa") + " -i " + quote(cases[i].url) +
                                 " --algo ReadWriter " + quote(home.path("out" + std::to_string(i) + ".bam")),
                             "env -u TARVESIM_HTTP_CONNECT_TIMEOUT -u TARVESIM_HTTP_TRANSFER_TIMEOUT"
                             " TARVESIM_HTTP_READ_TIMEOUT=5 TARVESIM_HTTP_STALL_SECONDS=5 timeout 300");
            seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.url);
        const DriverRun& r = runs[i];
        EXPECT_EQ(r.status, 1) << r.err;
        std::vector<std::string> errors = errorLines(r.err);
        ASSERT_EQ(errors.size(), 1u) << r.err;
        const std::string shown = c.shown.empty() ? c.url : c.shown;
        EXPECT_NE(errors[0].find("Failed to open " + shown + ": " + c.cause), std::string::npos) << errors[0];
        for (const char* dump : {"Request ", "Response ", "HOST: ", "secret"})
            EXPECT_EQ(r.err.find(dump), std::string::npos) << dump << "\n" << r.err;
        EXPECT_LT(seconds[i], c.within) << r.err;
        EXPECT_FALSE(exists(home.path("out" + std::to_string(i) + ".bam")));
    }
}

}  // namespace

namespace {

// Messages whose text is ours say what to mend: the line feed of a URL
// escaped (as the cmdline line does), a port out of range, an unusable
// proxy setting named as such, a skipped AWS credentials file named, a
// compressed reference and a CSI-only index told apart from damage,
// conflicting CRAM options refused before any work, an output under a
// regular file, and a partial file cut short. Each is one error line (two
// where a line of advice follows a fixed text) and status 1.
TEST(DamagedInput, MessagesSayWhatToMend)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bgzip");
    ScratchDir d;
    const std::string ref = quote(kExamples + "/ref.fa"), bam = quote(kExamples + "/sample.bam");
    // A gzip-compressed reference under a plain name, with a usable index.
    runCommand("bgzip -c " + ref + " > " + quote(d.path("zipped.fa")) + " && cp " + ref + ".fai " +
               quote(d.path("zipped.fa.fai")));
    // A BAM with a CSI index only.
    runCommand("cp " + bam + " " + quote(d.path("csi.bam")) + " && samtools index -c " + quote(d.path("csi.bam")));
    writeWhole(d.path("plain"), "a file, not a folder\n");
    // AWS credentials without a key = value line in their profile.
    runCommand("mkdir -p " + quote(d.path("home/.aws")));
    writeWhole(d.path("home/.aws/credentials"), "[default]\njunk line\n");
    // Two Genotyper parts, the second cut short.
    for (const char* shard : {"chr1", "chr2"})
        ASSERT_EQ(driver("-r " + ref + " -i " + bam + " --shard " + shard + " --algo Genotyper " +
                         quote(d.path(std::string(shard) + ".vcf.gz")))
                      .status,
                  0);
    runCommand("head -c 1000 " + quote(d.path("chr2.vcf.gz")) + " > " + quote(d.path("cut.vcf.gz")) + " && cp " +
               quote(d.path("chr2.vcf.gz.tbi")) + " " + quote(d.path("cut.vcf.gz.tbi")));
    RefusingPort closed;
    ASSERT_NE(closed.port, 0);
    const std::string out = quote(d.path("out.bam"));
    const struct Case {
        std::string words, env;
        std::vector<std::string> expected;  // the error line, then any line after it
    } cases[] = {
        {"-r " + ref + " -i " + quote("http://127.0.0.1:1/a\nb.bam") + " --algo ReadWriter " + out,
         "",
         {"Error: Failed to open http://127.0.0.1:1/a\\x0ab.bam: blanks or control characters in the URL"}},
        {"-r " + ref + " -i " + quote(d.path("a\nb.bam")) + " --algo ReadWriter " + out,
         "",
         {"Error: Failed to open " + d.path("a\\x0ab.bam") + ": No such file or directory"}},
        {"-r " + ref + " -i http://127.0.0.1:70000/x.bam --algo ReadWriter " + out,
         "",
         {"Error: Failed to open http://127.0.0.1:70000/x.bam: port 70000 of 127.0.0.1 is outside 1-65535"}},
        {"-r " + ref + " -i http://127.0.0.1:" + std::to_string(closed.port) + "/x.bam --algo ReadWriter " + out,
         "http_proxy='garbage::://'",
         {"Error: Failed to open http://127.0.0.1:" + std::to_string(closed.port) +
          "/x.bam: the proxy setting http_proxy=garbage:::// is not usable: not a URL"}},
        {"-r " + ref + " -i http://127.0.0.1:" + std::to_string(closed.port) + "/x.bam --algo ReadWriter " + out,
         "http_proxy=http://u:secret@127.0.0.1:99999",
         {"Error: Failed to open http://127.0.0.1:" + std::to_string(closed.port) +
          "/x.bam: the proxy setting http_proxy=http://REDACTED@127.0.0.1:99999 is not usable: port 99999 is "
          "outside 1-65535"}},
        {"-r " + quote(d.path("zipped.fa")) + " -i " + bam + " --algo ReadWriter " + out,
         "",
         {"FASTA: Invalid header at line 1 in " + d.path("zipped.fa"), "Error: Invalid input file",
          "The reference is gzip-compressed; it must be an uncompressed FASTA file with its .fai index (gunzip it, "
          "then samtools faidx)."}},
        {"-r " + ref + " -i " + quote(d.path("csi.bam")) + " --interval chr1:1-1000 --algo ReadWriter " + out,
         "",
         {"Error: Failed to write load index file " + d.path("csi.bai") + ", No such file or directory",
          "No index for BAM file " + d.path("csi.bam") + ": looked for " + d.path("csi.bam.bai") + " or " +
              d.path("csi.bai"),
          d.path("csi.bam") +
              ".csi is a CSI index, which is not supported: make a BAI index beside it (samtools index without -c)."}},
        {"-r " + ref + " -i " + bam + " --algo ReadWriter --cram_write_options embed_ref,no_ref " +
             quote(d.path("out.cram")),
         "",
         {"Error: cram_write_options: embed_ref and no_ref conflict: a CRAM embeds its reference or has none"}},
        {"-r " + ref + " -i " + bam + " --algo ReadWriter " + quote(d.path("plain/out.bam")),
         "",
         {"Error: Failed to open file " + d.path("plain/out.bam") + ", Not a directory"}},
        {"--algo Genotyper " + quote(d.path("joined.vcf.gz")) + " --merge " + quote(d.path("chr1.vcf.gz")) + " " +
             quote(d.path("cut.vcf.gz")),
         "",
         {"Genotyper: Failed to open partial file " + d.path("cut.vcf.gz") +
          ", EOF marker is absent: the file is truncated (--allow_missing_eof reads it anyway)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        DriverRun r = driver(c.words, c.env.empty() ? "" : "env " + c.env);
        EXPECT_EQ(r.status, 1) << r.err;
        // The algorithms' own refusals name the algorithm instead of
        // starting with "Error: ".
        std::vector<std::string> all = lines(r.err);
        EXPECT_LE(errorLines(r.err).size(), 1u) << r.err;
        size_t at = std::find(all.begin(), all.end(), c.expected[0]) - all.begin();
        ASSERT_LT(at, all.size()) << r.err;
        for (size_t i = 1; i < c.expected.size(); ++i) {
            ASSERT_LT(at + i, all.size()) << r.err;
            EXPECT_EQ(all[at + i], c.expected[i]) << r.err;
        }
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
        for (const char* o : {"out.bam", "out.cram", "joined.vcf.gz"})
            EXPECT_FALSE(exists(d.path(o))) << o;
    }

    // A name set cut short (8 KB of its 10 MB) is refused at open, named,
    // instead of ending the run with SIGBUS at its first lookup.
    const std::string score = quote(d.path("score.txt.gz")), names = d.path("names.db");
    ASSERT_EQ(driver("-i " + bam + " --algo LocusCollector " + score).status, 0);
    ASSERT_EQ(
        driver("-i " + bam + " --algo Dedup --score_info " + score + " --output_dup_read_name " + quote(names)).status,
        0);
    runCommand("head -c 8192 " + quote(names) + " > " + quote(d.path("cut.db")));
    DriverRun cut = driver("-i " + bam + " --algo Dedup --dup_read_name " + quote(d.path("cut.db")) + " " + out);
    EXPECT_EQ(cut.status, 1) << cut.err;
    EXPECT_NE(cut.err.find("Error: ReadNameFilter: Failed to open file " + d.path("cut.db") +
                           ", a damaged name set: 8192 bytes where its pages need "),
              std::string::npos)
        << cut.err;
    EXPECT_FALSE(exists(d.path("out.bam")));

    // A name set that cannot be written (its map does not fit under a file
    // size limit, as on a full disk) is named as the output, not as the
    // staged file or a line of our sources.
    DriverRun full = driver("-i " + bam + " --algo Dedup --score_info " + score + " --output_dup_read_name " +
                                quote(d.path("big.db")),
                            "ulimit -f 2000 &&");
    EXPECT_NE(full.status, 0) << full.err;
    EXPECT_NE(full.err.find("Error: name set " + d.path("big.db") + ": "), std::string::npos) << full.err;
    EXPECT_NE(full.err.find("File too large"), std::string::npos) << full.err;
    EXPECT_EQ(full.err.find(".cpp:"), std::string::npos) << full.err;
    EXPECT_FALSE(exists(d.path("big.db")));

    // A junk credentials file is named when it is passed over (once).
    DriverRun r = driver("-r " + ref + " -i s3://bucket/x.bam --algo ReadWriter " + out,
                         "env -u AWS_ACCESS_KEY_ID -u AWS_SECRET_ACCESS_KEY HOME=" + quote(d.path("home")) +
                             " TARVESIM_AWS_METADATA_HOST=127.0.0.1:" + std::to_string(closed.port));
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string warning = "Warning: AWS credentials file " + d.path("home/.aws/credentials") +
                                " skipped: not a file of [profile] sections and key = value lines\n";
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
    EXPECT_NE(r.err.find("Error: Failed to open s3://bucket/x.bam: No aws credential configured"), std::string::npos)
        << r.err;
}

}  // namespace
