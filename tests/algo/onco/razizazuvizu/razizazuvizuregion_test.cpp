// RAzizazuvizu's region pipeline: the haplotypes kept for each called region
// carry the somatic truth and CIGARs that reproduce the reference (the
// germline callers' checker, candidate_check.py), the same for any thread
// count, and traced regions print only where asked.

#include <algorithm>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/haplotype.h"
#include "algo/onco/razizazuvizu/razizazuvizu.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "driver/driverchild.h"
#include "readdata/scratchfiles.h"

namespace {

// Set in the driver's child before the engine starts; writeKept reads it for every region, so it
// must not change while the driver runs.
std::string gKeptPath;
// Taken by both hooks below, writeKept and writeGiven, so that worker threads finishing regions
// together append their blocks whole and one after the other.
std::mutex gKeptLock;

// candidate_check.py's lines: "R" per called piece, "H" per kept haplotype,
// with the padded window and the piece.
void writeKept(const RAzizazuvizu::Engine&, const Interval& region, const Haplotype& ref, const Interval&,
               const Interval&, const std::vector<Haplotype*>& haplotypes)
{
    // Repeated on the R line and on each H line: sorting the dump separates a haplotype from its
    // region, so every line has to name its own.
    const std::string window = std::string(region.contig) + "\t" + std::to_string(ref.loc.start) + "\t" +
                               std::to_string(ref.loc.stop) + "\t" + std::to_string(region.start) + "\t" +
                               std::to_string(region.end);
    std::string text = "R\t" + window + "\n";
    std::vector<Event> events;
    for (const Haplotype* h : haplotypes) {
        events.clear();
        h->getEvents(ref, events);
        std::string ev;
        // Events are written POS:REF>ALT, with + 1 turning the 0-based start into a VCF position.
        // With ref.loc.start 100, an event at 104-105 takes its REF from ref.bases + 4, one base
        // long, and prints as 105:C>T. The ALT comes from the haplotype's own bases at e.offset,
        // since an earlier insertion or deletion shifts them against the reference.
        for (const Event& e : events)
            ev += (ev.empty() ? "" : ",") + std::to_string(e.loc.start + 1) + ":" +
                  std::string(ref.bases + (e.loc.start - ref.loc.start), e.loc.stop - e.loc.start) + ">" +
                  std::string(h->bases + e.offset, e.length);
        // A haplotype without events gets "." so that the last column is never empty.
        text += "H\t" + window + "\t" + std::to_string(h->loc.start) + "\t" + std::to_string(h->loc.stop) + "\t" +
                std::string(h->bases, h->len) + "\t" + cigarToString(h->cigar) + "\t" + (ev.empty() ? "." : ev) + "\n";
    }
    // The text is complete by now, so the lock is held only for the write.
    std::lock_guard<std::mutex> lock(gKeptLock);
    // Opened for appending once per region, so each run needs a path of its own: a second run on
    // the same path would add to the first one's lines.
    FILE* f = fopen(gKeptPath.c_str(), "a");
    if (!f)
        throw std::runtime_error("cannot write " + gKeptPath);
    fputs(text.c_str(), f);
    fclose(f);
}

// Runs the driver with writeKept installed and `kept` as its dump. The assignments are made in the
// callback, which runs in the child, so one run's hook and path do not carry over to the next. A
// null dbgloc leaves the environment as it is.
ChildResult runKept(const std::vector<std::string>& args, const std::string& kept, const char* dbgloc = nullptr)
{
    return runDriver(args, [&]() {
        gKeptPath = kept;
        RAzizazuvizu::Engine::trimmedHook = writeKept;
        if (dbgloc)
            setenv("dbgloc", dbgloc, 1);
    });
}

// The kept lines sorted: the same set whatever the order the threads wrote.
std::string sortedLines(const std::string& path)
{
    std::vector<std::string> lines = splitLines(readWhole(path));
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

TEST(RAzizazuvizuRegion, KeptHaplotypesCarryTheSomaticTruth)
{
    REQUIRE_PROGRAM("bcftools");
    // The full kit is used where it is readable, otherwise the repository's slice; the choice also
    // decides which limits apply at the end. `data` is a plain prefix to file names, so it has to
    // end in a slash.
    const bool kit = access(kitPath("tumor.bam").c_str(), R_OK) == 0;
    const std::string data = kit ? kitPath("") : sourcePath("tests/algo/onco/data/");
    ScratchDir dir;
    // The somatic small variants of fraction 0.2 or more.
    const std::string truth = dir.path("truth.vcf.gz");
    // The single quotes keep the shell from taking the expression's && and > as its own operators.
    runCommand("bcftools view -i 'INFO/AF>=0.2 && INFO/SVTYPE=\"\"' -Oz -o " + truth + " " + data +
               "truth.somatic.vcf.gz && tabix -p vcf " + truth);
    const int total = std::stoi(runCommand("bcftools view -H " + truth + " | wc -l"));
    std::vector<std::string> kept;
    // Both runs overwrite the same o.vcf.gz, as only the dumps are compared; those get one file
    // per thread count.
    for (const char* threads : {"1", "8"}) {
        kept.push_back(dir.path(std::string("kept") + threads + ".tsv"));
        ChildResult c = runKept({"-t", threads, "-r", data + "ref.fa", "-i", data + "tumor.bam", "-i",
                                 data + "normal.bam", "--algo", "RAzizazuvizu", "--tumor_sample", "TUMOR",
                                 "--normal_sample", "NORMAL", dir.path("o.vcf.gz")},
                                kept.back());
        ASSERT_EQ(c.status, 0) << c.err;
    }
    // Once the two dumps are shown equal, checking the first against the truth covers both.
    EXPECT_EQ(sortedLines(kept[0]), sortedLines(kept[1])) << "-t 1 and -t 8 kept other haplotypes";
    const std::string report = runCommand("/usr/bin/python3 " + sourcePath("tests/algo/vcall/candidate_check.py") +
                                          " " + data + "ref.fa " + truth + " " + kept[0]);
    std::istringstream in(report);
    // Takes the report's two labels in turn, which are not used. A report that does not parse
    // leaves the counts at 0, and the lower bounds below then fail for any total above 0.
    std::string kind;
    int snps = 0, snpsFound = 0, indels = 0, indelsFound = 0;
    in >> kind >> snps >> snpsFound >> kind >> indels >> indelsFound;
    if (kit) {
        // Measured against all truth records, including those no region holds: of 100, at least 95
        // must be found.
        EXPECT_GE(snpsFound + indelsFound, 0.95 * total) << report;
    } else {
        // The repository's slice is shallow: two of its 17 truth records
        // (one at depth 9, one at fraction 0.2) start no active region.
        // Every record a region holds is carried, and the regions hold
        // most of them.
        EXPECT_EQ(snpsFound + indelsFound, snps + indels) << report;
        // With 17 truth records the bound is 14.45, so at least 15 must lie in regions, which is
        // just what the two named above leave.
        EXPECT_GE(snps + indels, 0.85 * total) << report;
    }
    EXPECT_EQ(report.find("bad cigar"), std::string::npos) << report;
}

// Only regions overlapping the traced locus print, and tracing changes no
// haplotype.
TEST(RAzizazuvizuRegion, TracesOnlyWhereAsked)
{
    const std::string data = sourcePath("tests/algo/onco/data/");
    ScratchDir dir;
    const std::vector<std::string> args = {
        "-r",           data + "ref.fa",  "-i",    data + "tumor.bam", "-i",     data + "normal.bam", "--algo",
        "RAzizazuvizu", "--tumor_sample", "TUMOR", "--normal_sample",  "NORMAL", dir.path("o.vcf.gz")};
    ChildResult plain = runKept(args, dir.path("plain.tsv"));
    ASSERT_EQ(plain.status, 0) << plain.err;
    ChildResult traced = runKept(args, dir.path("traced.tsv"), "w06:600-800#4");
    ASSERT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(sortedLines(dir.path("plain.tsv")), sortedLines(dir.path("traced.tsv")));
    int regions = 0;
    for (const std::string& line : splitLines(traced.err)) {
        // Of the driver's messages only lines starting with "@" count as traces, and progress
        // lines share that mark.
        if (line.empty() || line[0] != '@' || line.compare(0, 9, "@progress") == 0)
            continue;
        ++regions;
        // The colon is part of the comparison, so a contig whose name merely begins with w06 would
        // not match.
        EXPECT_EQ(line.compare(0, 5, "@w06:"), 0) << line;
    }
    // Without this the loop above would also pass when nothing was traced at all.
    EXPECT_GT(regions, 0) << traced.err.substr(0, 2000);
}

}  // namespace

namespace {

std::string gGivenPath;

// "G" lines: each called piece's given alleles; "P" the piece itself.
void writeGiven(const RAzizazuvizu::Engine& engine, const Interval& region, const Haplotype&, const Interval&,
                const Interval&, const std::vector<Haplotype*>&)
{
    std::string text = "P\t" + std::string(region.contig) + "\t" + std::to_string(region.start) + "\t" +
                       std::to_string(region.end) + "\n";
    // The map's key is the position alone, so the contig comes from the region. An empty ALT is
    // written "-", which keeps the column filled.
    for (const auto& site : engine.givenMap)
        for (const VarMapEntry& e : site.second)
            text += "G\t" + std::string(region.contig) + "\t" + std::to_string(site.first) + "\t" +
                    std::string(e.ref.bases, static_cast<size_t>(e.ref.length)) + "\t" +
                    (e.alt.length ? std::string(e.alt.bases, static_cast<size_t>(e.alt.length)) : "-") + "\n";
    std::lock_guard<std::mutex> lock(gKeptLock);
    FILE* f = fopen(gGivenPath.c_str(), "a");
    if (!f)
        throw std::runtime_error("cannot write " + gGivenPath);
    fputs(text.c_str(), f);
    fclose(f);
}

// Feeds six hand-made records to the engine and compares the alleles its regions hold with the
// expected set.
TEST(RAzizazuvizuRegion, GivenAllelesOfARegion)
{
    REQUIRE_PROGRAM("bgzip");
    const std::string data = sourcePath("tests/algo/onco/data/");
    ScratchDir dir;
    // Header and line breaks are removed so that an index into seq is the 0-based position on w16.
    const std::string seq = runCommand("samtools faidx " + data + "ref.fa w16 | tail -n +2 | tr -d '\\n'");
    ASSERT_GT(seq.size(), 1400u);
    auto base = [&](size_t p) { return std::string(1, seq[p]); };
    // Gives a base that differs from the reference whatever stands there: C for A, and A for
    // anything else.
    auto other = [&](size_t p) { return std::string(1, seq[p] == 'A' ? 'C' : 'A'); };
    // 1-based VCF positions of 0-based p are p + 1.
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=w16,length=1500>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    auto record = [&](size_t p, const std::string& ref, const std::string& alt, const char* filter) {
        vcf += "w16\t" + std::to_string(p + 1) + "\t.\t" + ref + "\t" + alt + "\t.\t" + filter + "\t.\n";
    };
    record(200, base(200), base(200) + "T,*", "PASS");                                  // keeps the insertion
    // Of the four bases only the second differs, so the allele is expected trimmed at both ends to
    // a single base at 501.
    record(500, seq.substr(500, 4), base(500) + other(501) + seq.substr(502, 2), ".");  // one base right
    record(800, seq.substr(800, 2), base(800), "PASS");                                 // a deletion as it is
    record(1000, base(1000), other(1000), "LowQual");                                   // not PASS
    record(1200, base(1200), "<DEL>", "PASS");                                          // symbolic
    record(1350, base(1350), "R", "PASS");                                              // not a base
    writeWhole(dir.path("given.vcf"), vcf);
    runCommand("bgzip -f " + dir.path("given.vcf") + " && tabix -p vcf " + dir.path("given.vcf.gz"));
    const std::string dump = dir.path("given.tsv");
    const std::string given = dir.path("given.vcf.gz");
    // givenAllelesForTests keeps a bare pointer into `given`, which therefore has to outlive the
    // run.
    ChildResult c =
        runDriver({"-t", "2", "-r", data + "ref.fa", "-i", data + "tumor.bam", "-i", data + "normal.bam", "--algo",
                   "RAzizazuvizu", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", dir.path("o.vcf.gz")},
                  [&]() {
                      gGivenPath = dump;
                      RAzizazuvizu::givenAllelesForTests = given.c_str();
                      RAzizazuvizu::Engine::trimmedHook = writeGiven;
                  });
    ASSERT_EQ(c.status, 0) << c.err;
    // A set, because threads write in any order and pieces may repeat an allele.
    std::set<std::string> alleles;
    std::vector<std::pair<Locus, Locus>> pieces;
    for (const std::string& line : splitLines(readWhole(dump))) {
        std::istringstream in(line);
        std::string kind, contig;
        in >> kind >> contig;
        if (kind == "G") {
            // Dropping "G" and its tab leaves the very form used in `want`.
            alleles.insert(line.substr(2));
        } else {
            Locus s, e;
            in >> s >> e;
            pieces.push_back({s, e});
        }
    }
    // Positions here are 0-based, as the engine holds them: the record written at POS 201 is
    // expected at 200. The LowQual record at 1000 has no entry, while the symbolic and non-base
    // ALTs stay as sites with "-".
    const std::set<std::string> want = {
        "w16\t200\t" + base(200) + "\t" + base(200) + "T",
        "w16\t501\t" + base(501) + "\t" + other(501),
        "w16\t800\t" + seq.substr(800, 2) + "\t" + base(800),
        "w16\t1200\t" + base(1200) + "\t-",
        "w16\t1350\t" + base(1350) + "\t-",
    };
    EXPECT_EQ(alleles, want);
    // Every piece that reached trimming holds a given record: active stretches
    // elsewhere produce nothing.
    for (const auto& piece : pieces) {
        bool holds = false;
        // Pieces are half-open: 150-200 does not hold 200, but 200-250 does. The list has all six
        // records, also the one at 1000 that yields no allele.
        for (Locus p : {200u, 500u, 800u, 1000u, 1200u, 1350u})
            holds = holds || (piece.first <= p && p < piece.second);
        EXPECT_TRUE(holds) << piece.first << "-" << piece.second;
    }
}

}  // namespace
