/*
 * Generates SAM text from a seeded random generator, has samtools sort and index it, and offers
 * helpers to compare region queries with pysam. The first call of BamFixture::get() does the work,
 * and later calls share its files. Tests draw windows with randomWindows, which are counted from 0
 * with an open end, turn them into samtools regions with regionText, and get the expected read
 * names from peerWindows. The helpers carry their own copies of the contig names and lengths, so a
 * change to the contig list must be made there too.
 */
#ifndef TESTS_READDATA_BAMFIXTURE_H
#define TESTS_READDATA_BAMFIXTURE_H

// A coordinate-sorted, samtools-indexed BAM made once per test program:
// three contigs (the third without reads), reads of many sizes including
// long reference skips (coarse bins), placed unmapped reads, two reads longer
// than a BGZF block, and a tail of reads without coordinates. Every read has
// a unique name, so windows compare by name lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scratchfiles.h"

struct BamFixture {
    ScratchDir dir;
    std::string bam;  // sorted, with bam.bai from samtools
    std::string sam;
    std::vector<std::pair<std::string, uint32_t>> contigs{{"chr1", 2000000}, {"chr2", 300000}, {"chr3", 50000}};

    // The static local is constructed on first use, so a test program that never calls this does
    // not run samtools for it.
    static BamFixture& get()
    {
        static BamFixture f;
        return f;
    }

    static std::string sh(const std::string& cmd, int* status = nullptr) { return runCommand(cmd, status); }

    // A final newline adds no empty entry, but blank lines in between are kept: "a\n\nb\n" gives
    // three entries.
    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l))
            out.push_back(l);
        return out;
    }

    // Names of `samtools view` output (first column), in file order.
    static std::vector<std::string> names(const std::string& viewText)
    {
        // Header lines are not filtered out, so the text must come from a view without them.
        std::vector<std::string> out;
        for (const std::string& l : lines(viewText))
            out.push_back(l.substr(0, l.find('\t')));
        return out;
    }

private:
    BamFixture()
    {
        sam = dir.path("in.sam");
        bam = dir.path("in.bam");
        // The fixed seed gives the same reads on each run. An extra or moved draw changes the
        // reads generated after it.
        std::mt19937 rng(20261213);
        std::ostringstream out;
        out << "@HD\tVN:1.6\tSO:unsorted\n";
        for (auto& c : contigs)
            out << "@SQ\tSN:" << c.first << "\tLN:" << c.second << "\n";
        out << "@RG\tID:rg1\tSM:s1\n@CO\tfixture\n";
        auto bases = [&](int n) {
            std::string s(static_cast<size_t>(n), 'A');
            for (char& ch : s)
                ch = "ACGT"[rng() & 3];
            return s;
        };
        int serial = 0;
        // The CIGAR must use up exactly len bases, because the sequence and qualities are written
        // with that length. The running serial makes the names unique.
        auto emit = [&](const std::string& rname, int pos1, int flag, const std::string& cigar, int len) {
            std::string seq = bases(len);
            out << "r" << serial++ << "\t" << flag << "\t" << rname << "\t" << pos1 << "\t" << (rng() % 61) << "\t"
                << cigar << "\t*\t0\t0\t" << seq << "\t" << std::string(static_cast<size_t>(len), 'I')
                << "\tRG:Z:rg1\tNM:i:" << (rng() % 5) << "\n";
        };
        for (int c = 0; c < 2; ++c) {
            int len = static_cast<int>(contigs[c].second);
            int count = c == 0 ? 24000 : 5000;
            for (int i = 0; i < count; ++i) {
                int readLen = 30 + static_cast<int>(rng() % 121);
                // Keeping 200000 bases free leaves room for the longest skip, 190999, so the
                // random reads end inside the contig. On chr2 a read of 150 bases starts at 99850
                // at the latest.
                int pos = 1 + static_cast<int>(rng() % static_cast<unsigned>(len - 200000 - readLen));
                // Of 100 values, 3 give a long skip, 2 a placed unmapped read, 5 a deletion and 90
                // a plain match.
                unsigned kind = rng() % 100;
                int flag = (rng() & 1) ? 16 : 0;
                if (kind < 3) {
                    // A long skip makes the read fall into a coarse bin.
                    int skip = 1000 + static_cast<int>(rng() % 190000);
                    // The second part takes the remainder, so odd lengths still add up: 101
                    // becomes 50M and 51M around the skip.
                    emit(contigs[c].first, pos, flag,
                         std::to_string(readLen / 2) + "M" + std::to_string(skip) + "N" +
                             std::to_string(readLen - readLen / 2) + "M",
                         readLen);
                } else if (kind < 5) {
                    emit(contigs[c].first, pos, 4, "*", readLen);
                } else if (kind < 10) {
                    emit(contigs[c].first, pos, flag,
                         std::to_string(readLen / 3) + "M5D" + std::to_string(readLen - readLen / 3) + "M", readLen);
                } else {
                    emit(contigs[c].first, pos, flag, std::to_string(readLen) + "M", readLen);
                }
            }
        }
        // Longer than a BGZF block: the record cannot fit the current block.
        emit("chr1", 1500000, 0, "70000M", 70000);
        // A BGZF block holds at most 64 KiB, while 70000 qualities alone take 70000 bytes.
        // Starting 100 bases later, this read overlaps the one before.
        emit("chr1", 1500100, 0, "70000M", 70000);
        // Reads near the contig end.
        emit("chr2", 299900, 0, "100M", 100);
        for (int i = 0; i < 700; ++i)
            emit("*", 0, 4, "*", 50 + static_cast<int>(rng() % 50));
        writeWhole(sam, out.str());
        int status = 0;
        // Sorting has to come first, since an index can only be built over coordinate order. A
        // failure is recorded but does not stop the constructor.
        sh("samtools sort -l 6 -o '" + bam + "' '" + sam + "' 2>&1", &status);
        if (status != 0)
            ADD_FAILURE() << "samtools sort failed";
        sh("samtools index '" + bam + "' 2>&1", &status);
        if (status != 0)
            ADD_FAILURE() << "samtools index failed";
    }
};

// Random windows over the fixture's contigs: {tid, start, end}.
inline std::vector<std::array<int, 3>> randomWindows(int count, unsigned seed)
{
    std::mt19937 rng(seed);
    const int lens[3] = {2000000, 300000, 50000};
    std::vector<std::array<int, 3>> out;
    for (int i = 0; i < count; ++i) {
        // About 80 percent of the windows fall on chr1: 70 directly and a third of the remaining
        // 30.
        int tid = static_cast<int>(rng() % 10 < 7 ? 0 : rng() % 3);
        int size = (rng() % 4 == 0) ? 1 + static_cast<int>(rng() % 300000) : 1 + static_cast<int>(rng() % 3000);
        int start = static_cast<int>(rng() % static_cast<unsigned>(lens[tid]));
        // The end is clipped to the contig: on chr3, start 49000 with size 3000 gives 50000. As
        // start is below the length, no window is empty.
        out.push_back({tid, start, std::min(start + size, lens[tid])});
    }
    return out;
}

// Regions count from 1 and include their end, so only the start shifts: tid 0, 99 to 200 becomes
// chr1:100-200.
inline std::string regionText(int tid, int start, int end)
{
    static const char* names[3] = {"chr1", "chr2", "chr3"};
    return std::string(names[tid]) + ":" + std::to_string(start + 1) + "-" + std::to_string(end);
}

// Names of the reads of each window as pysam fetches them from `bam`.
inline std::vector<std::vector<std::string>> peerWindows(const std::string& bam,
                                                         const std::vector<std::array<int, 3>>& windows)
{
    ScratchDir d;
    std::string list;
    for (const auto& w : windows)
        list += std::to_string(w[0]) + " " + std::to_string(w[1]) + " " + std::to_string(w[2]) + "\n";
    writeWhole(d.path("windows"), list);
    // A # line opens each window, so a window without reads still yields its own, empty list. The
    // fixture's names start with r and cannot be taken for it.
    std::string script = "import pysam,sys\n"
                         "f=pysam.AlignmentFile(sys.argv[1])\n"
                         "for l in open(sys.argv[2]):\n"
                         "  t,s,e=map(int,l.split())\n"
                         "  print('#')\n"
                         "  for r in f.fetch(f.get_reference_name(t),s,e): print(r.query_name)\n";
    writeWhole(d.path("peer.py"), script);
    std::string text =
        runCommand("/usr/bin/python3 '" + d.path("peer.py") + "' '" + bam + "' '" + d.path("windows") + "'");
    std::vector<std::vector<std::string>> out;
    for (const std::string& l : BamFixture::lines(text)) {
        if (l == "#")
            out.emplace_back();
        else if (!out.empty())
            out.back().push_back(l);
    }
    if (out.size() != windows.size())
        ADD_FAILURE() << "pysam gave " << out.size() << " windows";
    // After a reported mismatch the list is still brought to the expected size, so callers can
    // index it by window.
    out.resize(windows.size());
    return out;
}

#endif
