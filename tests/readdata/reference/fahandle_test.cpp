/*
 * Drives FAHandle through real files: opening a FASTA with its .fai index, listing contigs,
 * fetching spans of bases, explaining a failed fetch and writing an index out. Expected results
 * come from samtools and pysam, from the sequences the tests generate themselves, or from small
 * files whose byte offsets are worked out by hand. Random sequences flow through fastaText and,
 * for CRLF files, faiText, which must agree on the header layout byte for byte. Each test writes
 * FASTA and index into a scratch folder before it constructs a handle, because the constructor
 * already reads both and throws std::invalid_argument when it refuses them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/peers.h"
#include "common/shell.h"
#include "readdata/reference/fahandle.h"
#include "readdata/scratchfiles.h"

namespace {

struct Sequence {
    std::string name;
    std::string bases;
    // Bases on each full line. It is the step of the loop in fastaText and a divisor in faiText,
    // so it must be above zero.
    int lineBases;
};

// FASTA text with the given line terminator.
std::string fastaText(const std::vector<Sequence>& seqs, const std::string& eol)
{
    std::string s;
    for (const Sequence& q : seqs) {
        // The header takes 13 bytes besides the name and terminator: '>' plus the 12 of "
        // description". faiText adds the same 13, so the two must change together.
        s += ">" + q.name + " description" + eol;
        // substr clips the last line, so 61 bases at width 60 become lines of 60 and 1. No empty
        // line is written when the length is a multiple of the width.
        for (size_t i = 0; i < q.bases.size(); i += q.lineBases)
            s += q.bases.substr(i, q.lineBases) + eol;
    }
    return s;
}

// Ten contigs whose lengths sit on the edges of the layout: at width 60, 5 is a partial line, 60
// and 120 fill their lines exactly, 61 spills one base and 119 lacks one. The lengths around 4096
// are paired with widths 50, 7 and 1, so line ends fall at many different places. mt19937 yields
// the same numbers for a given seed everywhere, so a failure can be repeated.
std::vector<Sequence> randomSequences(std::mt19937& rng)
{
    // Twelve letters, matching the modulus below; a larger modulus would pick up the terminating
    // NUL. Lower case is included because fetches are expected to return upper case.
    const char letters[] = "ACGTacgtNnRY";
    std::vector<Sequence> seqs;
    const int lengths[] = {5, 60, 61, 119, 120, 1000, 4095, 4096, 4097, 25000};
    const int widths[] = {60, 60, 60, 60, 60, 70, 50, 7, 1, 80};
    for (int i = 0; i < 10; ++i) {
        // The fourth contig is called chr4:x, a name that a region string such as name:start-end
        // could split in the wrong place.
        Sequence q{"chr" + std::to_string(i + 1) + (i == 3 ? ":x" : ""), "", widths[i]};
        for (int k = 0; k < lengths[i]; ++k)
            q.bases += letters[rng() % 12];
        seqs.push_back(q);
    }
    return seqs;
}

std::string upper(std::string s)
{
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(FAHandle, ContigsAndFetchesMatchSamtools)
{
    ScratchDir dir;
    std::mt19937 rng(11);
    std::vector<Sequence> seqs = randomSequences(rng);
    std::string fa = dir.path("ref.fa");
    writeWhole(fa, fastaText(seqs, "\n"));
    int status;
    // The index has to exist before the handle is opened, since a FASTA without one is refused.
    runCommand("samtools faidx " + fa, &status);
    ASSERT_EQ(status, 0);

    FAHandle ref(fa.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    ref.getContigs(contigs, index);
    std::string expected, got;
    std::istringstream fai(readWhole(fa + ".fai"));
    for (std::string line; std::getline(fai, line);) {
        // The second tab ends the length column, so the text before it is "name<tab>length", the
        // same form that is built from the contigs below.
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        expected += line.substr(0, t2) + "\n";
    }
    for (const Contig& c : contigs) {
        got += std::string(c.name) + "\t" + std::to_string(c.length) + "\n";
        EXPECT_EQ(c.start, 0u);
        // The map gives a contig's position in the vector, which is what the pointer difference
        // computes. This needs c to be a reference into contigs, not a copy.
        EXPECT_EQ(index[c.name], &c - contigs.data());
    }
    EXPECT_EQ(got, expected);

    // Random spans, many across line ends and past the contig end, against
    // pysam's reader upper-cased (samtools' own index and fetch code).
    std::vector<std::tuple<int, uint32_t, uint32_t>> spans;
    std::string regions;
    for (int i = 0; i < 10000; ++i) {
        int c = static_cast<int>(rng() % seqs.size());
        uint32_t len = static_cast<uint32_t>(seqs[c].bases.size());
        // Starts run up to 9 past the contig length, so some spans begin at or after the end: for
        // the 5-base contig, start is 0 to 14.
        uint32_t start = static_cast<uint32_t>(rng() % (len + 10));
        // One span in ten is up to 4999 bases long, the rest up to 149, and zero width occurs too.
        // The 6000-byte buffer below relies on these limits.
        uint32_t end = start + static_cast<uint32_t>(rng() % (i % 10 == 0 ? 5000 : 150));
        spans.emplace_back(c, start, end);
        regions += seqs[c].name + "\t" + std::to_string(start) + "\t" + std::to_string(end) + "\n";
    }
    writeWhole(dir.path("regions.txt"), regions);
    // The script prints an empty line for a span with no bases inside the contig, so its output
    // keeps one line per span and can be read in step with the spans. It takes contig, start and
    // end as separate fields, which keeps the colon in chr4:x harmless.
    writeWhole(dir.path("fetch.py"), "import sys, pysam\n"
                                     "fa = pysam.FastaFile(sys.argv[1])\n"
                                     "for line in open(sys.argv[2]):\n"
                                     "    c, s, e = line.rstrip('\\n').split('\\t')\n"
                                     "    s, e = int(s), int(e)\n"
                                     "    n = fa.get_reference_length(c)\n"
                                     "    print(fa.fetch(c, s, e).upper() if s < min(e, n) else '')\n");
    std::string peer =
        runCommand("/usr/bin/python3 " + dir.path("fetch.py") + " " + fa + " " + dir.path("regions.txt"), &status);
    ASSERT_EQ(status, 0);
    std::istringstream lines(peer);
    std::vector<char> buf(6000);
    int mismatches = 0;
    for (const auto& s : spans) {
        std::string want;
        std::getline(lines, want);
        int n = ref.fetch(seqs[std::get<0>(s)].name.c_str(), std::get<1>(s), std::get<2>(s), buf.data());
        // A negative count must stop the test here, because the string constructor below would
        // take it as a huge size.
        ASSERT_GE(n, 0);
        // The counter moves only on a mismatch, and the first four are reported by region; the
        // final check still shows the total.
        if (std::string(buf.data(), n) != want && ++mismatches < 5)
            ADD_FAILURE() << seqs[std::get<0>(s)].name << ":" << std::get<1>(s) << "-" << std::get<2>(s);
    }
    EXPECT_EQ(mismatches, 0);
}

// Our own .fai for a FASTA with the given terminator.
std::string faiText(const std::vector<Sequence>& seqs, const std::string& eol)
{
    std::string s;
    // Runs through the file as fastaText lays it out. With CRLF, chr1's header is 4 + 13 + 2 = 19
    // bytes, so its bases start at 19; its 5 bases and one terminator lead to 26, and chr2's bases
    // start at 26 + 19 = 45.
    uint64_t offset = 0;
    for (const Sequence& q : seqs) {
        offset += q.name.size() + 13 + eol.size();
        s += q.name + "\t" + std::to_string(q.bases.size()) + "\t" + std::to_string(offset) + "\t" +
             std::to_string(q.lineBases) + "\t" + std::to_string(q.lineBases + eol.size()) + "\n";
        // Rounds up, as a partial last line has a terminator too: 60 bases at width 60 give 119 /
        // 60 = 1 line, 61 give 120 / 60 = 2.
        size_t lines = (q.bases.size() + q.lineBases - 1) / q.lineBases;
        offset += q.bases.size() + lines * eol.size();
    }
    return s;
}

// Reads every contig whole from a CRLF file, then has four threads fetch at once through their own
// copies of one handle. A '\r' left among the bases would show up in either part.
TEST(FAHandle, CrlfLinesAndThreadCopies)
{
    ScratchDir dir;
    std::mt19937 rng(5);
    std::vector<Sequence> seqs = randomSequences(rng);
    std::string fa = dir.path("crlf.fasta");
    writeWhole(fa, fastaText(seqs, "\r\n"));
    // The index is named by replacing .fasta with .fai, the second of the two forms that the
    // opening cases below accept.
    writeWhole(dir.path("crlf.fai"), faiText(seqs, "\r\n"));
    FAHandle ref(fa.c_str());
    std::vector<char> buf(30000);
    for (const Sequence& q : seqs) {
        // The end lies beyond the longest contig (25000), so the count returned must be the
        // contig's own length, not the span asked for.
        ASSERT_EQ(ref.fetch(q.name.c_str(), 0, 30000, buf.data()), static_cast<int>(q.bases.size()));
        EXPECT_EQ(std::string(buf.data(), q.bases.size()), upper(q.bases)) << q.name;
    }

    // Copies share the index and read on their own positions.
    std::vector<std::thread> threads;
    // One counter per thread: each writes only its own element, so no lock is needed, and the main
    // thread reads them after the joins.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            FAHandle copy(ref);
            // Equal tables show that the copy did not load an index of its own.
            EXPECT_EQ(copy.table(), ref.table());
            std::mt19937 r(t);
            std::vector<char> b(200);
            for (int i = 0; i < 2000; ++i) {
                // The threads start on contigs 0, 3, 6 and 9 and step through all ten, so at any
                // one time they tend to read different parts of the file.
                const Sequence& q = seqs[(t * 3 + i) % seqs.size()];
                uint32_t s = static_cast<uint32_t>(r() % q.bases.size());
                int n = copy.fetch(q.name.c_str(), s, s + 150, b.data());
                // substr clips at the contig end just as fetch must, so spans running past the end
                // need no special case. The sign of n is tested first because it becomes a string
                // length.
                if (n < 0 || std::string(b.data(), n) != upper(q.bases.substr(s, 150)))
                    ++bad[t];
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST(FAHandle, FetchEdges)
{
    ScratchDir dir;
    std::string fa = dir.path("ref.fa");
    // The offsets in the index follow from this text: ">short\n" is 7 bytes, the line of bases 6
    // more, and ">long\n" another 6, which puts long's first base at byte 19.
    writeWhole(fa, ">short\nacgtn\n>long\n" + std::string(60, 'A') + "\n" + std::string(60, 'C') + "\n");
    writeWhole(fa + ".fai", "short\t5\t7\t5\t6\nlong\t120\t19\t60\t61\n");
    FAHandle ref(fa.c_str());
    char buf[200];
    // Spans are zero-based with an exclusive end. An empty or reversed span, or one starting at
    // the contig's end, gives 0, while an unknown contig gives -1. Span 55 to 65 crosses a line
    // end and must yield five A and five C without the newline; the largest 32-bit end must be
    // clipped without overflowing.
    struct Case {
        const char* contig;
        uint32_t start, end;
        int n;
        const char* bases;
    } cases[] = {
        {"short", 0, 10, 5, "ACGTN"},
        {"short", 5, 10, 0, ""},
        {"short", 3, 3, 0, ""},
        {"short", 4, 2, 0, ""},
        {"nope", 0, 10, -1, ""},
        {"long", 55, 65, 10, "AAAAACCCCC"},
        {"long", 119, 4294967295u, 1, "C"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        int n = ref.fetch(c.contig, c.start, c.end, buf);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(n, c.n) << c.contig << c.start;
        if (n > 0) {
            EXPECT_EQ(std::string(buf, n), c.bases);
        }
    }

    // A .fai that promises more than the file holds. Nothing is printed: the
    // caller's one message carries the cause.
    std::string cut = dir.path("cut.fa");
    // The file is 7 + 6 + 3 = 16 bytes long, the position named in the message, while its index
    // claims 50 bases.
    writeWhole(cut, ">short\nACGTN\nAC\n");
    writeWhole(cut + ".fai", "short\t50\t7\t5\t6\n");
    FAHandle truncated(cut.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(truncated.fetch("short", 0, 50, buf), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Messages give the region one-based and inclusive, so 0 to 50 reads as 1-50. The first
    // argument becomes a prefix, which is dropped when empty, as the next message shows.
    EXPECT_EQ(truncated.fetchFailure("GCBias", "short", 0, 50),
              "Error: GCBias: cannot fetch short:1-50 from reference " + cut +
                  ": the file ends at byte 16, inside the contig (truncated, or changed after it was indexed?)\n");
    EXPECT_EQ(truncated.fetch("other", 0, 5, buf), -1);
    EXPECT_EQ(truncated.fetchFailure("", "other", 0, 5),
              "Error: cannot fetch other:1-5 from reference " + cut + ": no such contig in its index\n");

    // A file changed after it was indexed: every base read by the old index
    // would be shifted or a line end; the fetch fails instead.
    const std::string faiOfLong = "long\t120\t6\t60\t61\n";
    const std::string sixty = std::string(60, 'A');
    // By the index, the first line's bases fill bytes 6 to 65 and its newline is byte 66. Removing
    // a base moves the newline to 65, among the bases; adding one, or joining the lines, leaves a
    // base at 66. The NUL replaces one base, so every line end is in place and only the byte
    // itself can give the change away.
    struct StaleCase {
        const char* what;
        std::string fasta;
    } stale[] = {
        {"a base removed", ">long\n" + sixty.substr(1) + "\n" + std::string(60, 'C') + "\n"},
        {"a base added", ">long\n" + sixty + "A\n" + std::string(60, 'C') + "\n"},
        {"lines made longer", ">long\n" + sixty + std::string(60, 'C') + "\n"},
        {"a NUL among the bases", ">long\n" + sixty.substr(0, 30) + std::string(1, '\0') + sixty.substr(31) + "\n" +
                                      std::string(60, 'C') + "\n"},
    };
    for (const StaleCase& c : stale) {
        SCOPED_TRACE(c.what);
        std::string changed = dir.path("changed.fa");
        writeWhole(changed, c.fasta);
        writeWhole(changed + ".fai", faiOfLong);
        FAHandle r(changed.c_str());
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.fetch("long", 0, 120, buf), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(r.fetchFailure("QualCal", "long", 0, 120),
                  "Error: QualCal: cannot fetch long:1-120 from reference " + changed +
                      ": the file does not match its index: its lines are not where the index has them (the file "
                      "changed after it was indexed?)\n");
    }
}

struct OpenCase {
    const char* name;
    std::string fasta;                                       // written as in.fa unless empty
    std::vector<std::pair<std::string, std::string>> files;  // other files
    std::string path;                                        // what is opened (relative)
    std::string error;                                       // exception text; empty: opens
    std::string printed;                                     // standard error
};

// Opens one small file set per case and compares both the exception text and the standard error
// output in full, so a message sent to the wrong channel fails as well.
TEST(FAHandle, OpeningAndIndexFailures)
{
    const std::string good = ">c\nACGT\n";
    const std::string fai = "c\t4\t3\t4\t5\n";
    // Contig b's first base at byte 132, after a header with a description.
    const std::string line(60, 'A');
    // Contig a takes 3 + 2 * 61 = 125 bytes and b's header 7, hence 132. The wrong offsets used
    // below are one 61-byte line later (193), one earlier (71), and contig a's own (3).
    const std::string twoContigs = ">a\n" + line + "\n" + line + "\n>b two\n" + line + "\n" + line + "\n" + line + "\n";
    auto twoFai = [](int b) { return "a\t120\t3\t60\t61\nb\t180\t" + std::to_string(b) + "\t60\t61\n"; };
    auto misplaced = [](int b) {
        return "Error: Invalid input file @/in.fa.fai\ncontig b: the file does not match its index: the contig's first "
               "base at byte " +
               std::to_string(b) + " does not follow its header line (the file changed after it was indexed?)\n";
    };
    // An '@' in the texts stands for the case's scratch folder. Offsets count everything before
    // the first base: in the first case 1 + 2 + 7 + 2 bytes of blank lines and comments plus 3 of
    // header make 15. The comment that just fits is 11 * 1023 bytes long with its newline; the
    // refused one is two bytes longer.
    const OpenCase cases[] = {
        {"blank lines and comments",
         "\n\r\n; note\n;\n>c\nACGT\n",
         {{"in.fa.fai", "c\t4\t15\t4\t5\n"}},
         "in.fa",
         "",
         ""},
        // The line that says where is printed, the refusal thrown.
        {"bases first",
         "ACGT\n",
         {{"in.fa.fai", fai}},
         "in.fa",
         "Error: Invalid input file",
         "FASTA: Invalid header at line 1 in @/in.fa\n"},
        {"lone CR",
         "\r>c\n",
         {{"in.fa.fai", fai}},
         "in.fa",
         "Error: Invalid input file",
         "FASTA: Invalid header at line 1 in @/in.fa\n"},
        {"long comment",
         ";" + std::string(11 * 1023, 'x') + "\n>c\n",
         {{"in.fa.fai", fai}},
         "in.fa",
         "Error: Invalid input file",
         "FASTA: Comment too long at line 1 in @/in.fa\n"},
        {"comment just fits",
         ";" + std::string(11 * 1023 - 2, 'x') + "\n>c\nACGT\n",
         {{"in.fa.fai", "c\t4\t" + std::to_string(11 * 1023 + 3) + "\t4\t5\n"}},
         "in.fa",
         "",
         ""},
        {"empty file", "", {{"in.fa.fai", ""}}, "in.fa", "", ""},
        {"missing", "", {}, "none.fa", "Error: Failed to open FASTA file @/none.fa: No such file or directory\n", ""},
        {"no index",
         good,
         {},
         "in.fa",
         "Error: Failed to find FASTA index file for @/in.fa\nIndex it: samtools faidx @/in.fa\n",
         ""},
        {"extension replaced", good, {{"in.fai", fai}}, "in.fa", "", ""},
        {"full name first", good, {{"in.fai", "bad\n"}, {"in.fa.fai", fai}}, "in.fa", "", ""},
        {"index as input", "", {{"ref.fai", good}}, "ref.fai", "Error: FASTA input @/ref.fai is an index file\n", ""},
        // Blank lines at the end are no entries; one between them is refused.
        {"blank lines at the end", good, {{"in.fa.fai", fai + "\n\r\n"}}, "in.fa", "", ""},
        {"blank line inside",
         good,
         {{"in.fa.fai", fai + "\n" + fai}},
         "in.fa",
         "Error: Invalid input file @/in.fa.fai\nFASTA: Malformed index entry at line 2\n",
         ""},
        {"duplicate",
         good,
         {{"in.fa.fai", fai + fai}},
         "in.fa",
         "Error: Invalid input file @/in.fa.fai\nFASTA: Duplicate index entry at line 2\n",
         ""},
        {"three numbers",
         good,
         {{"in.fa.fai", "c\t4\t3\t4\n"}},
         "in.fa",
         "Error: Invalid input file @/in.fa.fai\nFASTA: Malformed index entry at line 1\n",
         ""},
        {"empty index",
         good,
         {{"in.fa.fai", ""}},
         "in.fa",
         "Error: Invalid input file @/in.fa.fai\nno contig in the index of a FASTA file that is not empty\n",
         ""},
        {"sixth column", good, {{"in.fa.fai", "c\t4\t3\t4\t5\t9\n"}}, "in.fa", "", ""},
        {"compressed",
         "",
         {{"in.fa.gz", good}, {"in.fa.gz.fai", fai}},
         "in.fa.gz",
         "Error: Compressed FASTA file @/in.fa.gz is not supported\n",
         ""},
        {"no bases per line",
         good,
         {{"in.fa.fai", "c\t4\t3\t0\t5\n"}},
         "in.fa",
         "Error: Invalid input file @/in.fa.fai\nFASTA: Malformed index entry at line 1\n",
         ""},
        {"negative length",
         good,
         {{"in.fa.fai", "c\t-4\t3\t4\t5\n"}},
         "in.fa",
         "Error: Invalid input file @/in.fa.fai\nFASTA: Malformed index entry at line 1\n",
         ""},
        // Offsets that miss a contig's first base by whole lines (where a
        // fetch reads other lines' bases without crossing a line end
        // anywhere unusual), or name another contig's: refused on opening.
        {"offset a line late", twoContigs, {{"in.fa.fai", twoFai(193)}}, "in.fa", misplaced(193), ""},
        {"offset a line early", twoContigs, {{"in.fa.fai", twoFai(71)}}, "in.fa", misplaced(71), ""},
        {"offset of another contig", twoContigs, {{"in.fa.fai", twoFai(3)}}, "in.fa", misplaced(3), ""},
        {"offsets right", twoContigs, {{"in.fa.fai", twoFai(132)}}, "in.fa", "", ""},
        {"junk after a number",
         good,
         {{"in.fa.fai", "c\t4\t3x\t4\t5\n"}},
         "in.fa",
         "Error: Invalid input file @/in.fa.fai\nFASTA: Malformed index entry at line 1\n",
         ""},
    };
    for (const OpenCase& c : cases) {
        // A new folder per case keeps an index written for one case from being found by the next,
        // which the case without an index depends on.
        ScratchDir dir;
        auto fill = [&](std::string s) {
            // Each pass removes one '@', so the loop ends as long as the folder's path contains
            // none. The second loop merges the double slash left when that path ends in a slash.
            for (size_t p; (p = s.find('@')) != std::string::npos;)
                s.replace(p, 1, dir.path(""));
            for (size_t p; (p = s.find("//")) != std::string::npos;)
                s.replace(p, 2, "/");
            return s;
        };
        // The path decides, not the text: the empty-file case still gets a file of zero bytes,
        // while the missing case gets none.
        if (c.path == "in.fa")
            writeWhole(dir.path("in.fa"), c.fasta);
        for (const auto& f : c.files)
            writeWhole(dir.path(f.first), f.second);
        std::string path = dir.path(c.path);
        std::string error;
        // Capturing starts outside the try block and ends after the catch, so it is closed whether
        // or not the constructor throws.
        testing::internal::CaptureStderr();
        try {
            FAHandle ref(path.c_str());
            char b[4];
            // Only cases with this exact FASTA text are also fetched from; the others that open
            // are checked for opening alone. The buffer has room for the four bases and no
            // terminator.
            if (c.fasta == good) {
                EXPECT_EQ(ref.fetch("c", 0, 4, b), 4) << c.name;
            }
        } catch (const std::invalid_argument& e) {
            error = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), fill(c.printed)) << c.name;
        EXPECT_EQ(error, fill(c.error)) << c.name;
    }
}

// A reference compressed as references are often downloaded, bgzipped with
// its .fai and .gzi or plain gzip, is refused by its name, and the line
// after the refusal says what to do; done as said, the reference opens.
TEST(FAHandle, CompressedReferencesSayHowToUnpackThem)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bgzip");
    ScratchDir dir;
    writeWhole(dir.path("ref.fa"), ">c\nACGTACGTAC\nGT\n");
    const std::string top = shellQuote(dir.path(""));
    // Both compressors write to standard output and leave ref.fa for the next step. It is removed
    // at the end, so only the compressed files remain, with indexes for the bgzipped one alone.
    runCommand("cd " + top + " && gzip -c ref.fa > plain.fa.gz && bgzip -c ref.fa > bgzf.fa.gz && samtools faidx " +
               "bgzf.fa.gz && rm ref.fa");
    // The status of the commands is not read; the .gzi file shows that the chain got as far as
    // indexing.
    ASSERT_EQ(access(dir.path("bgzf.fa.gz.gzi").c_str(), F_OK), 0);
    for (const std::string name : {"plain", "bgzf"}) {
        const std::string path = dir.path(name + ".fa.gz");
        std::string error;
        try {
            FAHandle ref(path.c_str());
        } catch (const std::invalid_argument& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "Error: Compressed FASTA file " + path +
                             " is not supported\nThe reference is gzip-compressed; it must be an uncompressed FASTA "
                             "file with its .fai index (gunzip it, then samtools faidx).\n");
        // gunzip replaces the .gz file with name.fa, and faidx then writes the index for that new
        // name.
        runCommand("cd " + top + " && gunzip " + name + ".fa.gz && samtools faidx " + name + ".fa");
        FAHandle ref(dir.path(name + ".fa").c_str());
        char bases[12];
        // Twelve bases span the line end after the tenth, so this also shows that the new index
        // fits the unpacked file.
        ASSERT_EQ(ref.fetch("c", 0, 12, bases), 12);
        EXPECT_EQ(std::string(bases, 12), "ACGTACGTACGT");
    }
}

TEST(FAHandle, WriteIndexInNameOrder)
{
    ScratchDir dir;
    std::string fa = dir.path("ref.fa");
    writeWhole(fa, ">b\nAC\n>a\nGT\n");
    // b comes first in the file, with its bases at byte 3; a's follow at 3 + 3 + 3 = 9. Sorting
    // must move whole rows, so that each name keeps its own offset.
    writeWhole(fa + ".fai", "b\t2\t3\t2\t3\na\t2\t9\t2\t3\n");
    FAHandle ref(fa.c_str());
    ASSERT_EQ(ref.writeIndex(dir.path("out.fai").c_str()), 0);
    EXPECT_EQ(readWhole(dir.path("out.fai")), "a\t2\t9\t2\t3\nb\t2\t3\t2\t3\n");
}

}  // namespace
