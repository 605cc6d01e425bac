#ifndef TESTS_ALGO_CNV_CNVKITCHAIN_H
#define TESTS_ALGO_CNV_CNVKITCHAIN_H

// The copy-number chain on the benchmark kit's small set, run as a user
// runs it, made once per build tree for the tests that read it
// (common/sharedfixture.h; a rebuilt test program makes it again): two
// subsampled copies of normal.bam under other sample names (n1.bam,
// n2.bam), a panel of normal.bam, sample.bam and both copies (pon.h5), the
// tumor's copy-ratio call against it (tumor.seg, tumor.seg.tn.tsv), and
// TNcnv over normal.bam and tumor.bam with those (out.seg, out_normal.het,
// out_tumor.het and the rest). The caller checks that the kit is there.
// The copies are written at compression level 1: the same records for less
// than half the CPU.

#include <unistd.h>

#include <climits>
#include <string>

#include "common/driverrun.h"
#include "common/sharedfixture.h"
#include "common/shell.h"

// The chain's folder; "" (the calling test has failed) when a step failed.
inline std::string cnvKitChain(const std::string& kit)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string program = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    return sharedFixture(
        "cnvkitchain", {program, kit + "/normal.bam", kit + "/sample.bam", kit + "/tumor.bam", kit + "/targets.bed"},
        [&kit](const std::string& d) {
            const auto at = [&d](const std::string& name) { return d + "/" + name; };
            for (const std::string n : {"1", "2"}) {
                int status = -1;
                const std::string err = runCommand(
                    "samtools view -h -s " + n + ".7 " + shellQuote(kit + "/normal.bam") +
                        " | sed -e 's/SM:NORMAL/SM:NORM" + n + "/' -e 's/normal_rg/n" + n +
                        "_rg/g' | samtools view -b --output-fmt-option level=1 -o " + shellQuote(at("n" + n + ".bam")) +
                        " - && samtools index " + shellQuote(at("n" + n + ".bam")),
                    &status);
                EXPECT_EQ(status, 0) << err;
                if (status != 0)
                    return false;
            }
            ChildResult r = runDriver({"-t", "4", "-r", kit + "/ref.fa", "-i", kit + "/normal.bam", "-i",
                                       kit + "/sample.bam", "-i", at("n1.bam"), "-i", at("n2.bam"), "--algo", "CNV",
                                       "--target", kit + "/targets.bed", "--create_pon", at("pon.h5")});
            EXPECT_EQ(r.status, 0) << r.err;
            if (r.status != 0)
                return false;
            r = runDriver({"-t", "4", "-r", kit + "/ref.fa", "-i", kit + "/tumor.bam", "--algo", "CNV", "--target",
                           kit + "/targets.bed", "--pon", at("pon.h5"), at("tumor.seg")});
            EXPECT_EQ(r.status, 0) << r.err;
            if (r.status != 0)
                return false;
            r = runDriver({"-t",
                           "4",
                           "-r",
                           kit + "/ref.fa",
                           "-i",
                           kit + "/normal.bam",
                           "-i",
                           kit + "/tumor.bam",
                           "--interval",
                           kit + "/targets.bed",
                           "--algo",
                           "TNcnv",
                           "--tumor_sample",
                           "TUMOR",
                           "--normal_sample",
                           "NORMAL",
                           "--tan_normal",
                           at("tumor.seg.tn.tsv"),
                           "--cnv",
                           at("tumor.seg"),
                           at("out")});
            EXPECT_EQ(r.status, 0) << r.err;
            return r.status == 0;
        });
}

#endif
