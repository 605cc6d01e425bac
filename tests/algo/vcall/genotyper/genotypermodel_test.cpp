// The Genotyper's records against an independent model of its pileup
// tables, SNP genotyping and QUAL (genotyper_reference.py) on simulated
// reads of ploidy 1, 2 and 3.

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driverchild.h"
#include "readdata/scratchfiles.h"

namespace {

// Compares two texts per case: the one a Python model prints and the one distilled from the VCF
// the driver writes. modelRecords has to run first for a ploidy, because it leaves in the scratch
// directory the reads the driver then takes as input. records cuts the gzipped VCF down to the
// compared columns, using fields to split on tabs and then on colons. The comparison is of whole
// strings, so record order and number formatting count too.
std::vector<std::string> fields(const std::string& line, char sep)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, sep);)
        out.push_back(f);
    return out;
}

// POS REF ALT QUAL and GT:GQ:PL per sample of every data line, as written.
std::string records(const std::string& vcf)
{
    int status = -1;
    std::string text = runCommand("zcat " + vcf, &status);
    // EXPECT rather than ASSERT, since gtest's fatal checks need a void function; parsing goes on
    // with whatever text came back.
    EXPECT_EQ(status, 0);
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> c = fields(line, '\t');
        // Column 8 is FORMAT and samples start at 9, so every data line needs at least nine
        // columns. Values are looked up by key, not by position.
        std::vector<std::string> keys = fields(c[8], ':');
        out += c[1] + " " + c[3] + " " + c[4] + " " + c[5];
        for (size_t s = 9; s < c.size(); ++s) {
            std::vector<std::string> v = fields(c[s], ':');
            // A key absent from FORMAT, or dropped from the end of a sample, stays "."; GT:GQ:PL
            // with the sample "./." gives "./.:.:.".
            std::string gt = ".", gq = ".", pl = ".";
            for (size_t k = 0; k < keys.size() && k < v.size(); ++k) {
                if (keys[k] == "GT")
                    gt = v[k];
                else if (keys[k] == "GQ")
                    gq = v[k];
                else if (keys[k] == "PL")
                    pl = v[k];
            }
            out += " " + gt + ":" + gq + ":" + pl;
        }
        out += "\n";
    }
    return out;
}

// The model's records of each emit mode ("MODE" or "MODE:FROM-TO"), from one
// run of the model: it simulates the reads into `dir` and piles them up
// once for every mode.
std::map<std::string, std::string> modelRecords(const ScratchDir& dir, int ploidy,
                                                const std::vector<std::string>& specs)
{
    std::string cmd = "/usr/bin/python3 " + std::string(TV_SOURCE_DIR) +
                      "/tests/algo/vcall/genotyper/genotyper_reference.py " + dir.path("") + " " +
                      std::to_string(ploidy);
    for (const std::string& spec : specs)
        cmd += " " + spec;
    int status = -1;
    std::string text = runCommand(cmd, &status);
    EXPECT_EQ(status, 0) << text;
    std::map<std::string, std::string> out;
    // Points into the map's value for the current header; std::map never moves its elements, so it
    // stays valid as blocks are added. Lines ahead of the first header are dropped.
    std::string* block = nullptr;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The header "== all:2001-4000" opens the block "all:2001-4000", so the model must echo
        // each spec exactly as specOf builds it.
        if (line.compare(0, 3, "== ") == 0)
            block = &out[line.substr(3)];
        else if (block)
            *block += line + "\n";
    }
    return out;
}

TEST(GenotyperModel, RecordsEqualTheModelForPloidiesOneToThree)
{
    struct Case {
        int ploidy;
        const char* mode;
        const char* from;
        const char* to;
    } cases[] = {
        {2, "variant", nullptr, nullptr}, {2, "confident", nullptr, nullptr}, {2, "all", "2001", "4000"},
        {1, "variant", nullptr, nullptr}, {1, "confident", nullptr, nullptr}, {1, "all", "2001", "4000"},
        {3, "variant", nullptr, nullptr}, {3, "confident", nullptr, nullptr},
    };
    auto specOf = [](const Case& c) {
        return c.from ? std::string(c.mode) + ":" + c.from + "-" + c.to : std::string(c.mode);
    };
    // One simulation and model run per ploidy, for all of its modes.
    std::map<int, std::unique_ptr<ScratchDir>> dirs;
    std::map<int, std::map<std::string, std::string>> models;
    for (int ploidy : {1, 2, 3}) {
        std::vector<std::string> specs;
        for (const Case& c : cases)
            if (c.ploidy == ploidy)
                specs.push_back(specOf(c));
        dirs[ploidy] = std::make_unique<ScratchDir>();
        models[ploidy] = modelRecords(*dirs[ploidy], ploidy, specs);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ploidy) + " " + c.mode);
        const ScratchDir& dir = *dirs[c.ploidy];
        // A spec the model did not print yields an empty string here, which then fails the
        // comparison below.
        const std::string& model = models[c.ploidy][specOf(c)];
        // Named by mode alone: each ploidy has its own directory, and no mode repeats within a
        // ploidy.
        std::string out = dir.path(std::string("calls.") + c.mode + ".vcf.gz");
        std::vector<std::string> args = {"-t", "3", "-r", dir.path("ref.fa"), "-i", dir.path("reads.bam")};
        if (c.from) {
            args.push_back("--interval");
            args.push_back(std::string("chr1:") + c.from + "-" + c.to);
        }
        for (std::string a : {"--algo", "Genotyper"})
            args.push_back(a);
        args.push_back(out);
        for (std::string a : {"--emit_mode", c.mode, "--ploidy"})
            args.push_back(a);
        args.push_back(std::to_string(c.ploidy));
        const std::string err = dir.path(std::string("err.") + c.mode);
        ASSERT_EQ(runDriverChild(args, err), 0) << readWhole(err);
        std::string got = records(out);
        // Without a minimum size, two empty results would compare equal and pass.
        EXPECT_GT(got.size(), 200u);
        EXPECT_EQ(got, model);
    }
}

}  // namespace
