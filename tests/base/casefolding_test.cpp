// Whether a folder folds case, asked by a probe that leaves nothing behind,
// and the keys names are compared by once a folder is known to fold it:
// FAT32 and exFAT (through FUSE) give each spelling of a name its own inode,
// so only the name tells that Ref.fa is ref.fa there.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/casefolding.h"
#include "common/files.h"
#include "common/namespaces.h"
#include "common/peers.h"
#include "common/scratchdir.h"

namespace {

// The names in `folder`, "." and ".." left out.
std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (struct dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

TEST(CaseFolding, EveryLetterIsFoldedAsTheFileSystemsCompareNames)
{
    const struct {
        const char* name;
        const char* folded;
    } cases[] = {
        {"ref.fa", "REF.FA"},
        {"Sample.bam.BAI", "SAMPLE.BAM.BAI"},
        {"-.idx", "-.IDX"},
        {"w01_2.vcf.gz", "W01_2.VCF.GZ"},
        {"\xc3\xa9t\xc3\xa9.txt", "\xc3\x89T\xc3\x89.TXT"},  // été
        {"\xcf\x83\xce\xb1.txt", "\xce\xa3\xce\x91.TXT"},    // σα
        {"\xff\xfe"
         "ab",
         "\xff\xfe"
         "AB"},            // no UTF-8: kept
        {"\xc3", "\xc3"},  // cut short: kept
    };
    for (const auto& c : cases)
        EXPECT_EQ(foldedCase(c.name), c.folded) << c.name;
}

// A folder that tells case, and folders where no file can be made, are told
// apart from the ones that fold it; the probe's file is gone each time.
TEST(CaseFolding, ProbeAsksTheFolderAndLeavesNothing)
{
    ScratchDir scratch("casefolding");
    EXPECT_EQ(probeFolderCase(scratch.dir(), "out.txt"), FolderCase::kTellsCase);
    EXPECT_TRUE(namesIn(scratch.dir()).empty());
    writeWhole(scratch.path("file"), "x");
    EXPECT_EQ(probeFolderCase(scratch.path("file"), "out.txt"), FolderCase::kUnknown);
    EXPECT_EQ(probeFolderCase(scratch.path("missing"), "out.txt"), FolderCase::kUnknown);
    EXPECT_EQ(probeFolderCase("/proc/self", "out.txt"), FolderCase::kUnknown);
    EXPECT_EQ(namesIn(scratch.dir()), std::vector<std::string>{"file"});

    // Noted, a folder that tells case keeps every name as it is.
    EXPECT_FALSE(noteOutputFolder(scratch.dir(), "out.txt"));
    EXPECT_FALSE(noteOutputFolder(scratch.path("missing"), "out.txt"));
    EXPECT_EQ(caseKey(scratch.path("Ref.fa")), scratch.path("Ref.fa"));
    EXPECT_FALSE(comparedWithoutCase(scratch.path("ref.fa")));
}

// On FAT32 and exFAT the probe finds the folder folding case, and every
// name of that file system, in any folder, is compared without case from
// then on; a name outside it keeps its case.
TEST(CaseFolding, FatAndExfatFoldersCompareNamesWithoutCase)
{
    for (const FuseImageKind& k : fuseImageKinds()) {
        SCOPED_TRACE(k.name);
        SKIP_OR_FAIL_MISSING(missingProgram(k.mkfs) + missingProgram(k.mount));
        ScratchImageMount image(k.kind, "casefolding");
        if (!image.why().empty())
            GTEST_SKIP() << image.why();
        const std::string& at = image.at();
        ASSERT_EQ(mkdir((at + "/sub").c_str(), 0755), 0);
        writeWhole(at + "/sub/ref.fa", ">c\nA\n");
        struct stat lower, upper;
        ASSERT_EQ(stat((at + "/sub/ref.fa").c_str(), &lower), 0);
        ASSERT_EQ(stat((at + "/SUB/REF.FA").c_str(), &upper), 0) << "the file system tells case";

        EXPECT_EQ(probeFolderCase(at + "/sub", "Ref.fa"), FolderCase::kFoldsCase);
        EXPECT_EQ(namesIn(at + "/sub"), std::vector<std::string>{"ref.fa"});
        EXPECT_TRUE(noteOutputFolder(at + "/sub", "Ref.fa"));
        EXPECT_EQ(namesIn(at + "/sub"), std::vector<std::string>{"ref.fa"});
        EXPECT_TRUE(comparedWithoutCase(at + "/other/x"));
        EXPECT_EQ(caseKey(at + "/SUB/REF.FA"), caseKey(at + "/sub/ref.fa"));
        EXPECT_EQ(caseKey(at + "/Sub/Ref.fa.FAI"), caseKey(at + "/sub/ref.fa.fai"));
        EXPECT_NE(caseKey(at + "/sub/ref.fa"), caseKey(at + "/sub/ref.fa.fai"));
        // The mount's own name is one of the file system above, which
        // tells case; so does the scratch folder beside the mount.
        EXPECT_NE(caseKey(at + "/sub/ref.fa"), caseKey(image.beside("MNT") + "/sub/ref.fa"));
        EXPECT_EQ(caseKey(image.beside("Ref.fa")), image.beside("Ref.fa"));
        EXPECT_NE(caseKey(at + "/sub/ref.fa"), at + "/sub/ref.fa");
    }
}

}  // namespace
