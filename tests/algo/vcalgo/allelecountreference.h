#ifndef TESTS_ALGO_VCALGO_ALLELECOUNTREFERENCE_H
#define TESTS_ALGO_VCALGO_ALLELECOUNTREFERENCE_H

// Cases for the Python model of the allele-count models
// (allelecount_reference.py) and the numbers it answers.

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/vcalgo/allelecountpriors.h"
#include "readdata/scratchfiles.h"

struct ModelCase {
    bool diploid = false;
    int alts = 1;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<double> priors;
};

inline std::string caseText(const char* kind, const ModelCase& c)
{
    std::ostringstream s;
    s.precision(17);
    s << kind << ' ' << c.diploid << ' ';
    if (std::string(kind) == "multi")
        s << c.alts << ' ';
    s << c.gls.size();
    for (const GenotypeLikelihoods& g : c.gls) {
        s << ' ' << g.ploidy << ' ' << g.log10Likelihoods.size();
        for (double v : g.log10Likelihoods)
            s << ' ' << v;
    }
    s << ' ' << c.priors.size();
    for (double v : c.priors)
        s << ' ' << v;
    return s.str();
}

// One line of numbers per case from the Python model.
inline std::vector<std::vector<double>> reference(const std::vector<std::string>& cases)
{
    ScratchDir dir;
    std::string text;
    for (const std::string& c : cases)
        text += c + "\n";
    writeWhole(dir.path("cases"), text);
    int status = -1;
    std::string out = runCommand("/usr/bin/python3 " + std::string(TV_SOURCE_DIR) +
                                     "/tests/algo/vcalgo/allelecount_reference.py < " + dir.path("cases"),
                                 &status);
    EXPECT_EQ(status, 0);
    std::vector<std::vector<double>> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<double> row;
        std::istringstream words(line);
        std::string w;
        while (words >> w)
            row.push_back(strtod(w.c_str(), nullptr));
        rows.push_back(row);
    }
    EXPECT_EQ(rows.size(), cases.size());
    return rows;
}

// The QUAL and passing ALTs the base derives from the model's answer `o` of
// a "multi" case of `alts` ALTs: an ALT passes when -10 log10 P(no copy)
// exceeds the emit threshold; QUAL is -10 log10 P(AC = 0) when one passes,
// else -10 log10 P(AC > 0).
inline double referenceQual(const std::vector<double>& o, int alts, double emitConf, std::vector<bool>* passing)
{
    bool any = false;
    passing->clear();
    for (int a = 0; a < alts; ++a) {
        passing->push_back(-10 * o[6 + alts + a] > emitConf);
        any |= passing->back();
    }
    return any ? -10 * o[4] : -10 * o[5];
}

#endif
