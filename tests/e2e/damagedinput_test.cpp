#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// The lines of `err` that report an error.
std::vector<std::string> errorLines(const std::string& err)
{
    std::vector<std::string> out;
    for (const std::string& l : lines(err))
        if (l.compare(0, 7, "Error: ") == 0)
            out.push_back(l);
    return out;
}

// One error line naming the file and holding `cause`, status 255, and no
// output left behind.
void expectOneError(const DriverRun& r, const std::string& file, const std::string& cause, const std::string& out)
{
    EXPECT_EQ(r.status, 255) << r.err;
    std::vector<std::string> errors = errorLines(r.err);
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_NE(errors[0].find(file), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(cause), std::string::npos) << errors[0];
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
    const std::string data = "../shared/bench/data-small";
    const std::string top = std::string(TV_SOURCE_DIR) + "/" + data;
    if (!exists(top + "/sample.bam"))
        GTEST_SKIP() << data << " is absent";
    ScratchDir d;
    std::string bam = d.path("sample.bam");
    std::string out = d.path("out.bam");
    std::string name = damageBam(top + "/sample.bam", bam, "tid=99");
    ASSERT_FALSE(name.empty());
    DriverRun r =
        driver("-t 4 -r " + quote(top + "/ref.fa") + " -i " + quote(bam) + " --algo ReadWriter " + quote(out));
    expectOneError(r, bam, "read " + name + " has out of bound tid 99", out);
}

}  // namespace
