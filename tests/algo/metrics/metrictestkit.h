#ifndef TESTS_ALGO_METRICS_METRICTESTKIT_H
#define TESTS_ALGO_METRICS_METRICTESTKIT_H

// The kit the metric tests share: the fixture of make_fixture.py (made once
// per test program and checked against the digest the Picard goldens were
// made from), driver runs in a child process, the comparison with a golden
// through compare_metrics.py, tiny BAMs from SAM text, and reads made in
// memory for the metrics' own unit tests.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/driverrun.h"
#include "driver/driverchild.h"
#include "readdata/reads/read.h"
#include "readdata/scratchfiles.h"

inline std::string metricsSource(const std::string& rel)
{
    return std::string(TV_SOURCE_DIR) + "/tests/algo/metrics/" + rel;
}

// Runs `cmd` under bash with pipefail; its output (standard error too).
inline std::string shell(const std::string& cmd, int* status)
{
    return runCommand("(" + cmd + "\n) 2>&1", status);
}

// Made once per build (the test programs of one ctest run share it) under
// the build folder, in a folder named after the script's digest, so a
// changed script makes a new one.
struct MetricFixture {
    std::string dir;
    std::string ref, reads, noqual;
    std::string error;  // why the fixture is unusable, empty when fine

    static MetricFixture& get()
    {
        static MetricFixture f;
        return f;
    }

private:
    MetricFixture()
    {
        std::string script = metricsSource("make_fixture.py");
        int status = 0;
        std::string digest = shell("sha256sum " + shellQuote(script) + " | cut -c1-16", &status);
        if (status != 0 || digest.size() < 16) {
            error = "cannot digest make_fixture.py: " + digest;
            return;
        }
        dir = std::string(TV_BINARY_DIR) + "/tests/algo/metrics/fixture-" + digest.substr(0, 16);
        ref = dir + "/ref.fa";
        reads = dir + "/reads.bam";
        noqual = dir + "/noqual.bam";
        // One maker at a time; the others wait and find it done.
        std::string make = "[ -f " + shellQuote(dir + "/done") + " ] || { /usr/bin/python3 " + shellQuote(script) +
                           " " + shellQuote(dir) + " && touch " + shellQuote(dir + "/done") + "; }";
        std::string out = shell("mkdir -p " + shellQuote(dir) + " && flock " + shellQuote(dir + ".lock") + " bash -c " +
                                    shellQuote(make),
                                &status);
        if (status != 0) {
            error = "make_fixture.py failed: " + out;
            return;
        }
        std::string got = shell("samtools view " + shellQuote(reads) + " | sha256sum | cut -d' ' -f1", &status);
        std::string stored = readWhole(metricsSource("golden/fixture.digest"));
        if (status != 0 || got != stored)
            error = "stale goldens: the fixture's records changed (digest " + got + ", goldens made from " + stored +
                    "); run tests/algo/metrics/golden/regenerate.sh";
    }
};

// `driver ARGS` in a child process (runDriver of common/driverrun.h): the
// status and both outputs.
typedef ChildResult RunResult;

// A run expected to fail: its status and a text its standard error holds.
struct FailureCase {
    std::vector<std::string> args;
    int status;
    std::string text;
};

inline void expectFailures(const std::vector<FailureCase>& cases)
{
    for (const FailureCase& c : cases) {
        RunResult r = runDriver(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << "\n" << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << testing::PrintToString(c.args) << "\n" << r.err;
    }
}

// compare_metrics.py GOLDEN OURS WORDS; empty when they agree, else its
// report.
inline std::string compareWithGolden(const std::string& golden, const std::string& ours, const std::string& words)
{
    int status = 0;
    std::string out = shell("/usr/bin/python3 " + shellQuote(metricsSource("compare_metrics.py")) + " " +
                                shellQuote(metricsSource("golden/" + golden)) + " " + shellQuote(ours) + " " + words,
                            &status);
    return status == 0 ? std::string() : out;
}

// A sorted, indexed BAM from SAM records (no header) over `contigs`
// ("chr1:1000,chr2:500"), read group "rg1" of sample "S1" declared.
inline std::string makeBam(const ScratchDir& dir, const std::string& name, const std::string& contigs,
                           const std::string& records)
{
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n";
    size_t p = 0;
    while (p < contigs.size()) {
        size_t comma = contigs.find(',', p);
        if (comma == std::string::npos)
            comma = contigs.size();
        std::string item = contigs.substr(p, comma - p);
        size_t colon = item.find(':');
        sam += "@SQ\tSN:" + item.substr(0, colon) + "\tLN:" + item.substr(colon + 1) + "\n";
        p = comma + 1;
    }
    sam += "@RG\tID:rg1\tSM:S1\n" + records;
    writeWhole(dir.path(name + ".sam"), sam);
    std::string bam = dir.path(name + ".bam");
    int status = 0;
    std::string out = shell("samtools sort --no-PG -o " + shellQuote(bam) + " " + shellQuote(dir.path(name + ".sam")) +
                                " && samtools index " + shellQuote(bam),
                            &status);
    EXPECT_EQ(status, 0) << out;
    return bam;
}

// A reference of `contigs` (name and bases) with its .fai.
inline std::string makeReference(const ScratchDir& dir, const std::vector<std::pair<std::string, std::string>>& contigs)
{
    std::string fa;
    for (const auto& c : contigs)
        fa += ">" + c.first + "\n" + c.second + "\n";
    std::string path = dir.path("ref.fa");
    writeWhole(path, fa);
    int status = 0;
    std::string out = shell("samtools faidx " + shellQuote(path), &status);
    EXPECT_EQ(status, 0) << out;
    return path;
}

// The fields of a read made in memory beyond flag, position and bases.
struct ReadExtras {
    uint8_t mapq = 60;
    int32 mpos = -1;
    int32 isize = 0;
    std::string aux;  // BAM-encoded auxiliary fields
};

// A read in memory: `quals` empty stores no qualities (0xFF); one
// `M`-only CIGAR over the bases unless `cigar` (BAM-encoded) is given.
inline std::unique_ptr<BAMRead> makeRead(uint16_t flag, int32 pos, const std::string& bases,
                                         const std::vector<uint8_t>& quals, std::vector<uint32_t> cigar = {},
                                         const ReadExtras& extras = ReadExtras())
{
    if (cigar.empty() && !(flag & 0x4))
        cigar.push_back(static_cast<uint32_t>(bases.size()) << 4);
    int32 span = 0;
    for (uint32_t op : cigar) {
        int code = op & 0xf;
        if (code == 0 || code == 2 || code == 3 || code == 7 || code == 8)
            span += static_cast<int32>(op >> 4);
    }
    BamRecord record;
    memset(&record, 0, sizeof record);
    // A 3-letter name keeps the CIGAR that follows it 4-byte aligned.
    record.build("rd1", 3, flag, flag & 0x4 ? -1 : 0, pos, pos + (span ? span : 1), extras.mapq, cigar.size(),
                 cigar.data(), extras.mpos >= 0 ? 0 : -1, extras.mpos, extras.isize, bases.size(), bases.data(),
                 quals.empty() ? nullptr : reinterpret_cast<const char*>(quals.data()), extras.aux.size(),
                 reinterpret_cast<const uint8_t*>(extras.aux.data()));
    std::unique_ptr<BAMRead> read(new BAMRead(record, nullptr, false, 0));
    free(record.data);
    return read;
}

// BAM-encoded auxiliary fields: an integer (type C) and a text (type Z).
inline std::string auxInt(const char* tag, uint8_t value)
{
    return std::string(tag, 2) + "C" + std::string(1, static_cast<char>(value));
}
inline std::string auxText(const char* tag, const std::string& value)
{
    return std::string(tag, 2) + "Z" + value + std::string(1, '\0');
}

#endif
