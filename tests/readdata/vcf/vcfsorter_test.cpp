/*
 * Checks VcfSorter by sorting small VCF inputs in scratch directories and comparing the results
 * with bcftools, tabix and bgzip run as commands. Lines go in through add and are finished by
 * close or the destructor, or go in and out in one call of sortFile. Sorts run both without a
 * thread pool and with one, which is joined after its last sorter is gone. Where temporary files
 * are checked, a RunDirectory is created before the sorters.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdexcept>
#include <sys/stat.h>

#include "base/coop/threadcoop.h"
#include "base/rundirectory.h"
#include "readdata/scratchfiles.h"
#include "readdata/vcf/vcfsorter.h"
#include "readdata/vcfgen.h"

namespace {

// Names starting with a dot are skipped, which also drops "." and "..". readdir gives no fixed
// order, hence the sort. A directory that cannot be opened gives an empty list.
std::vector<std::string> listDir(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(VcfSorter, MatchesBcftoolsSortAndLeavesNoTemporaryFile)
{
    ScratchDir dir;
    std::vector<GenContig> gen;
    for (int i = 1; i <= 25; ++i)
        gen.push_back({"c" + std::to_string(i), 20000 + 1000 * i});
    std::vector<Contig> contigs;
    for (auto& g : gen)
        contigs.push_back(Contig{g.name.c_str(), 0, static_cast<uint32_t>(g.length)});
    std::vector<std::string> lines = genLines(gen, 400, 5);
    std::string header = genHeader(gen);
    std::string sorted = dir.path("sorted.vcf");
    writeWhole(sorted, header + joinLines(lines));
    std::string expected = runCommand("bcftools sort -O v '" + sorted + "' 2>/dev/null | grep -v '^#'");
    ASSERT_FALSE(expected.empty());
    std::string ref = dir.path("ref.vcf.gz");
    runCommand("bcftools sort -O z -o '" + ref + "' '" + sorted + "' 2>/dev/null && tabix -p vcf '" + ref + "'");
    std::mt19937 rng(9);
    std::shuffle(lines.begin(), lines.end(), rng);
    // This contig is not in contigs, and expected was taken before the line was added, so the
    // sorter has to drop it for the outputs to match.
    lines.push_back("chrUn\t10\tx\tA\tC\t.\t.\t.\n");
    std::string shuffled = dir.path("shuffled.txt");
    writeWhole(shuffled, header + joinLines(lines));

    thread_coop pool;
    for (int i = 0; i < 3; ++i)
        pool.startThread([] {});
    std::string tmp = dir.path("tmp");
    mkdir(tmp.c_str(), 0700);
    // Chunks and parts go to the run directory and leave it with the sort.
    RunDirectory run;
    ASSERT_TRUE(run.create(tmp + "/run.XXXXXX"));
    for (int chunkSize : {2, 1000, 1000000})
        for (bool usePool : {false, true}) {
            std::string out = dir.path("out_" + std::to_string(chunkSize) + (usePool ? "_pool" : "") +
                                       (chunkSize == 1000 ? ".vcf" : ".vcf.gz"));
            {
                VcfSorter sorter("VcfSorter", &contigs, out, chunkSize, 256);
                sorter.pool = usePool ? &pool : nullptr;
                sorter.add(shuffled.c_str());
                sorter.close();
            }
            SCOPED_TRACE(out);
            EXPECT_EQ(runCommand((chunkSize == 1000 ? "cat '" : "bgzip -dc '") + out + "' | grep -v '^#'"), expected);
            if (chunkSize == 1000) {
                EXPECT_EQ(access((out + ".idx").c_str(), F_OK), 0);
                continue;
            }
            // The region query has to agree with tabix's own index over bcftools' sorted file,
            // which tests the new index's offsets and not just the text.
            EXPECT_EQ(runCommand("tabix '" + out + "' c3:5000-7000"), runCommand("tabix '" + ref + "' c3:5000-7000"));
            EXPECT_TRUE(listDir(run.path()).empty());
        }
    pool.join();
    run.remove();
    // Only the top level is listed, so tmp shows as one name. The prefixes out_ and ref.vcf.gz
    // also admit the index files beside those outputs.
    for (const std::string& name : listDir(dir.path("")))
        EXPECT_TRUE(name == "tmp" || name.find("out_") == 0 || name == "sorted.vcf" || name.find("ref.vcf.gz") == 0 ||
                    name == "shuffled.txt")
            << name;
}

TEST(VcfSorter, NoLinesGiveTheContigHeaderAndTiesSortByText)
{
    ScratchDir dir;
    std::vector<Contig> contigs = {Contig{"a", 0, 1000}, Contig{"b", 0, 2000}};
    std::string out = dir.path("empty.vcf.gz");
    {
        // Neither add nor close is called, so the destructor alone has to finish the output, with
        // a header built from contigs.
        VcfSorter sorter("VcfSorter", &contigs, out, 10, 4);
    }
    EXPECT_EQ(runCommand("bgzip -dc '" + out + "' | grep contig"),
              "##contig=<ID=a,length=1000,assembly=unknown>\n##contig=<ID=b,length=2000,assembly=unknown>\n");

    // Contig order comes first, so the z line of a leads. The three b lines share position 5 and
    // sort by text: both x lines stay, then y. The line without a tab is dropped.
    writeWhole(dir.path("in.txt"), "b\t5\ty\tA\tC\t.\t.\t.\nb\t5\tx\tA\tC\t.\t.\t.\nb\t5\tx\tA\tC\t.\t.\t.\n"
                                   "a\t9\tz\tA\tC\t.\t.\t.\nnoTab\n");
    out = dir.path("ties.vcf.gz");
    VcfSorter::sortFile("VcfSorter", contigs, {dir.path("in.txt")}, out.c_str(), nullptr, nullptr);
    EXPECT_EQ(runCommand("bgzip -dc '" + out + "' | grep -v '^#' | cut -f3"), "z\nx\nx\ny\n");
}

TEST(VcfSorter, AFailingPartFailsTheSortPromptly)
{
    ScratchDir dir;
    std::vector<Contig> contigs = {Contig{"a", 0, 1000}, Contig{"b", 0, 2000}, Contig{"c", 0, 2000}};
    thread_coop pool;
    pool.startThread([] {});
    RunDirectory run;
    ASSERT_TRUE(run.create(dir.path("run.XXXXXX")));
    writeWhole(dir.path("in.txt"), "a\t1\tx\tA\tC\t.\t.\t.\nc\t1\tx\tA\tC\t.\t.\t.\n");
    for (bool usePool : {false, true}) {
        // With a chunk size of 1 the chunk files are on disk before close, so one can be removed
        // between add and close.
        VcfSorter sorter("VcfSorter", &contigs, dir.path("out.vcf.gz"), 1, 3);
        sorter.pool = usePool ? &pool : nullptr;
        sorter.add(dir.path("in.txt").c_str());
        // A chunk file vanishing makes its part fail; later parts give up
        // instead of waiting for it forever.
        runCommand("rm -f '" + run.path() + "'/out.vcf.gz_tmp_0_0_*");
        EXPECT_THROW(sorter.close(), std::exception);
        // Neither temporary files nor the output are left.
        EXPECT_TRUE(listDir(run.path()).empty());
        std::vector<std::string> names = listDir(dir.path(""));
        // The two names are in.txt and the run directory itself; an output or index left behind
        // would raise the count.
        EXPECT_EQ(names.size(), 2u) << names.size();
    }
    pool.join();
}
