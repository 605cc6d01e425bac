#ifndef TESTS_E2E_E2EUTIL_H
#define TESTS_E2E_E2EUTIL_H

// What the end-to-end tests share: the fixture BAMs made by make_reads.py,
// driver runs as a user makes them, and record comparisons through samtools.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "readdata/cram/samcompare.h"
#include "readdata/scratchfiles.h"

inline std::string quote(const std::string& s)
{
    return "'" + s + "'";
}

struct E2EFixture {
    ScratchDir dir;
    std::string ref, one, a, b;

    static E2EFixture& get()
    {
        static E2EFixture f;
        return f;
    }
    std::string path(const std::string& name) const { return dir.path(name); }

private:
    E2EFixture()
    {
        runCommand("/usr/bin/python3 " + quote(sourcePath("tests/e2e/make_reads.py")) + " " + quote(dir.path("")));
        ref = dir.path("ref.fa");
        one = dir.path("one.bam");
        a = dir.path("a.bam");
        b = dir.path("b.bam");
    }
};

struct DriverRun {
    int status;
    std::string err;
};

// driver with the words given (already quoted where needed); `env` goes
// before the command.
inline DriverRun driver(const std::string& words, const std::string& env = "")
{
    const char* exe = getenv("TV_DRIVER");
    std::string bin = exe ? exe : std::string(TV_BINARY_DIR) + "/driver";
    ChildResult c = runShell(env + " " + quote(bin) + " " + words + " >/dev/null");
    return {c.status, c.err};
}

inline std::vector<std::string> lines(const std::string& text)
{
    return splitLines(text);
}

// `samtools view` text with PG:Z fields removed (the writer drops them).
inline std::string viewArgs(const std::string& words)
{
    return runCommand("samtools view " + words + " | sed -e 's/\\tPG:Z:[^\\t]*//g'");
}

inline std::string view(const std::string& bam, const std::string& options = "")
{
    return viewArgs(options + " " + quote(bam));
}

// Lines with their optional fields in name order: samtools merge moves RG
// to the end of a record.
inline std::vector<std::string> sortedRecords(const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& l : lines(text)) {
        std::vector<std::string> fields;
        size_t p = 0;
        while (true) {
            size_t t = l.find('\t', p);
            fields.push_back(l.substr(p, t - p));
            if (t == std::string::npos)
                break;
            p = t + 1;
        }
        if (fields.size() > 11)
            std::sort(fields.begin() + 11, fields.end());
        std::string joined;
        for (const std::string& f : fields)
            joined += (joined.empty() ? "" : "\t") + f;
        out.push_back(joined);
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<std::string> sortedLines(const std::string& text)
{
    std::vector<std::string> l = lines(text);
    std::sort(l.begin(), l.end());
    return l;
}

inline std::string field(const std::string& line, int k)
{
    size_t p = 0;
    for (int i = 0; i < k; ++i)
        p = line.find('\t', p) + 1;
    return line.substr(p, line.find('\t', p) - p);
}

// A short report of the first difference between two line lists.
inline std::string firstDifference(const std::vector<std::string>& x, const std::vector<std::string>& y)
{
    size_t i = 0;
    while (i < x.size() && i < y.size() && x[i] == y[i])
        ++i;
    return "sizes " + std::to_string(x.size()) + " and " + std::to_string(y.size()) + "; first difference at " +
           std::to_string(i) + ":\n  " + (i < x.size() ? x[i] : "(end)") + "\n  " + (i < y.size() ? y[i] : "(end)");
}

#define EXPECT_SAME_LINES(x, y)                                                                                        \
    do {                                                                                                               \
        std::vector<std::string> lx = (x), ly = (y);                                                                   \
        EXPECT_TRUE(lx == ly) << firstDifference(lx, ly);                                                              \
    } while (0)

// The output is a valid BAM whose index samtools reads, with our program line.
inline void expectValidOutput(const std::string& out)
{
    int status = 0;
    std::string qc = runCommand("samtools quickcheck -v " + quote(out) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << qc;
    std::string header = runCommand("samtools view -H " + quote(out));
    EXPECT_NE(header.find("@PG\tID:tarvesim-ReadWriter\t"), std::string::npos) << header;
    EXPECT_NE(header.find("--algo ReadWriter"), std::string::npos) << header;
    EXPECT_EQ(runCommand("ls " + quote(out + ".bai")), out + ".bai\n");
}

// Contig order of a header, "*" last.
inline std::map<std::string, int> contigOrder(const std::string& bam)
{
    std::map<std::string, int> order;
    for (const std::string& l : lines(runCommand("samtools view -H " + quote(bam))))
        if (l.compare(0, 3, "@SQ") == 0) {
            size_t sn = l.find("SN:") + 3;
            order[l.substr(sn, l.find('\t', sn) - sn)] = static_cast<int>(order.size());
        }
    order["*"] = static_cast<int>(order.size());
    return order;
}

inline void expectCoordinateOrder(const std::string& bam)
{
    std::map<std::string, int> order = contigOrder(bam);
    int lastContig = -1;
    long lastPos = -1;
    for (const std::string& l : lines(view(bam))) {
        int c = order.at(field(l, 2));
        long pos = atol(field(l, 3).c_str());
        ASSERT_TRUE(c > lastContig || (c == lastContig && pos >= lastPos)) << l;
        lastContig = c;
        lastPos = pos;
    }
}

inline std::string cramScript(const char* name)
{
    return "/usr/bin/python3 " + quote(sourcePath(std::string("tests/readdata/cram/") + name));
}

// The records of `in` as a read writer's output must hold them, written to
// the SAM text `sam` (the writers drop PG tags).
inline void writeExpectedSam(const std::string& in, const std::string& sam)
{
    runCommand("samtools view --no-PG " + quote(in) + " | sed -e 's/\\tPG:Z:[^\\t]*//g' > " + quote(sam));
}

// The SAM text `act` equals the expected SAM text `exp` record for record,
// by the rules of tests/readdata/cram/samcompare.py (samcompare.h, in this
// process): CRAM keeps matches rather than how they were written, and
// readers regenerate MD/NM; `rebuilt` (before 3.0) lets records stored
// without bases come back with reference bases. `clearFlags` are flag bits
// the format cannot hold, cleared in the expected records before they are
// compared.
inline void expectSameSamRecords(const std::string& exp, const std::string& act, bool rebuilt, int clearFlags = 0)
{
    const std::string diff = samtext::fileDifferences(exp, act, rebuilt, clearFlags);
    EXPECT_EQ(diff, "") << exp << " against " << act;
}

// `cram` passes samtools quickcheck and samtools reads it back (with the
// reference) into the SAM text `act`, equal to `exp` as above.
inline void expectSameCramRecordsAs(const std::string& exp, const std::string& cram, const std::string& act,
                                    const std::string& ref, bool rebuilt, int clearFlags = 0)
{
    int status = 0;
    std::string qc = runCommand("samtools quickcheck -v " + quote(cram) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << qc;
    runCommand("samtools view --no-PG -T " + quote(ref) + " " + quote(cram) + " > " + quote(act));
    expectSameSamRecords(exp, act, rebuilt, clearFlags);
}

// The same for the records of the input `in`.
inline void expectSameCramRecords(const std::string& in, const std::string& cram, const std::string& ref, bool rebuilt,
                                  int clearFlags = 0)
{
    const std::string exp = cram + ".expected.sam";
    writeExpectedSam(in, exp);
    expectSameCramRecordsAs(exp, cram, cram + ".actual.sam", ref, rebuilt, clearFlags);
}

#endif
