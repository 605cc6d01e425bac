#include <gtest/gtest.h>

#include <string>

#include "common/peers.h"
#include "e2e/e2eutil.h"

// Reads of more than 65,535 CIGAR operations (long reads through a noisy
// stretch): a BAM record holds the placeholder kSmN and the operations in its
// CG:B:I field, a CRAM record holds them all. Algorithms see the operations,
// and a CRAM input hands such a read on as BAM does.

namespace {

TEST(LongCigar, OperationsOfTheCgFieldAreWhatAlgorithmsSee)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir d;
    // 35,000 aligned bases in 70,000 operations (1M1D), and a short read.
    runCommand("cd " + quote(d.path("")) +
               " && /usr/bin/python3 - <<'EOF'\n"
               "import random\n"
               "random.seed(3)\n"
               "n = 80000\n"
               "ref = ''.join(random.choice('ACGT') for _ in range(n))\n"
               "with open('ref.fa', 'w') as f:\n"
               "    f.write('>chr1\\n' + ''.join(ref[k:k + 60] + '\\n' for k in range(0, n, 60)))\n"
               "seq = ref[1000:71000:2]\n"
               "with open('in.sam', 'w') as f:\n"
               "    f.write('@HD\\tVN:1.6\\tSO:coordinate\\n@SQ\\tSN:chr1\\tLN:%d\\n@RG\\tID:rg\\tSM:s\\n' % n)\n"
               "    f.write('long\\t0\\tchr1\\t1001\\t60\\t%s\\t*\\t0\\t0\\t%s\\t%s\\tRG:Z:rg\\n'\n"
               "            % ('1M1D' * 35000, seq, 'I' * len(seq)))\n"
               "    f.write('short\\t0\\tchr1\\t75001\\t60\\t100M\\t*\\t0\\t0\\t%s\\t%s\\tRG:Z:rg\\n'\n"
               "            % (ref[75000:75100], 'I' * 100))\n"
               "EOF\n"
               "samtools faidx ref.fa && samtools view -b -o in.bam in.sam && samtools index in.bam && "
               "samtools view -C -T ref.fa -o in.cram in.bam && samtools index in.cram");
    const std::string ref = d.path("ref.fa"), bam = d.path("in.bam"), cram = d.path("in.cram");
    const std::string depth = runCommand("samtools depth -aa " + quote(bam));
    const std::string core = runCommand("samtools view " + quote(bam) + " | cut -f1-11");
    for (const std::string& in : {bam, cram}) {
        SCOPED_TRACE(in);
        DriverRun r = driver("-t 2 -r " + quote(ref) + " -i " + quote(in) + " --algo Python " +
                             quote(std::string(TV_SOURCE_DIR) + "/examples/python/depth.py") + " Depth " +
                             quote(d.path("depth.tsv")));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readWhole(d.path("depth.tsv")) == depth) << "depths differ from samtools depth -aa";
        // Written as BAM and as CRAM, read back by samtools as the input.
        for (const char* out : {"out.bam", "out.cram"}) {
            r = driver("-r " + quote(ref) + " -i " + quote(in) + " --algo ReadWriter " + quote(d.path(out)));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(runCommand("samtools view -T " + quote(ref) + " " + quote(d.path(out)) + " | cut -f1-11") ==
                        core)
                << out;
        }
    }
}

}  // namespace
