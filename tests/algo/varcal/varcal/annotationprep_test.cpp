// The preparation of annotation values against a numpy model that draws
// from the generator port: MQ logit and jitter, imputation, normalisation,
// outliers and the new order, then the rules one by one.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/varcal/varcal/annotationprep.h"
#include "base/javarandom.h"
#include "algo/varcal/varcaltestkit.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The training run's view of its points.
std::vector<VariantDatum*> pointers(std::vector<VariantDatum>& data)
{
    std::vector<VariantDatum*> out;
    for (VariantDatum& d : data)
        out.push_back(&d);
    return out;
}

struct PrepCase {
    std::vector<std::string> names;
    double maxMq;
    double stdThresh;
    int64_t seed;
    std::vector<VariantDatum> data;
};

// Points with values of every kind the rules single out.
PrepCase makeCase(int64_t seed, double maxMq)
{
    PrepCase c{{"QD", "MQ", "fs", "ReadPosRankSum", "InbreedingCoeff"}, maxMq, 3.0, seed, {}};
    JavaUtil::Random r(seed * 31 + 1);
    for (int i = 0; i < 600; ++i) {
        VariantDatum d;
        d.training = r.nextDouble() < 0.4;
        const double mqPick = r.nextDouble();
        const double mq = mqPick < 0.05 ? 60.0 : mqPick < 0.07 ? 70.0 : mqPick < 0.1 ? 0.005 : 20 + 40 * r.nextDouble();
        const double fsPick = r.nextDouble();
        const double fs = fsPick < 0.1 ? 0.0 : fsPick < 0.15 ? 0.01 : fsPick < 0.2 ? -0.004 : 30 * r.nextDouble();
        d.annotations = {5 + 3 * r.nextGaussian() + (d.training ? 4 : 0), mq, fs, r.nextGaussian() * 2,
                         r.nextDouble() < 0.2 ? 0.0 : r.nextGaussian() * 0.3};
        for (double& v : d.annotations)
            if (r.nextDouble() < 0.07)
                v = kNaN;
        c.data.push_back(d);
    }
    return c;
}

std::string writeInput(const ScratchDir& dir, const PrepCase& c)
{
    std::string text = "names";
    for (const std::string& n : c.names)
        text += " " + n;
    char buf[64];
    snprintf(buf, sizeof buf, "\nparams %.17g %.17g %lld\n", c.maxMq, c.stdThresh, static_cast<long long>(c.seed));
    text += buf;
    for (const VariantDatum& d : c.data) {
        text += d.training ? "p 1" : "p 0";
        for (double v : d.annotations) {
            snprintf(buf, sizeof buf, " %.17g", v);
            text += buf;
        }
        text += "\n";
    }
    const std::string path = dir.path("prep.txt");
    writeWhole(path, text);
    return path;
}

// Our preparation of `c`, compared with the model's.
void compareWithModel(PrepCase c)
{
    ScratchDir dir;
    const std::vector<OracleLine> model = oracleLines(runOracle("prep_model.py", shellQuote(writeInput(dir, c))));
    JavaUtil::Random rng(c.seed);
    std::vector<double> means, sigmas;
    logitAndJitter(pointers(c.data), c.names, c.maxMq, rng);
    flagMissing(pointers(c.data));
    normalizeAnnotations(pointers(c.data), c.names, "SNP", c.stdThresh, 0, rng, means, sigmas);
    ASSERT_EQ(model.size(), c.data.size() + 3);
    EXPECT_EQ(model[0].words, c.names);
    const size_t n = c.names.size();
    for (size_t j = 0; j < n; ++j) {
        EXPECT_TRUE(closeEnough(means[j], model[1].values[j], 1e-12)) << j;
        EXPECT_TRUE(closeEnough(sigmas[j], model[2].values[j], 1e-12)) << j;
    }
    int outliers = 0, imputed = 0;
    for (size_t i = 0; i < c.data.size(); ++i) {
        const VariantDatum& d = c.data[i];
        const OracleLine& m = model[i + 3];
        EXPECT_EQ(d.outlier, m.values[0] == 1) << i;
        outliers += d.outlier;
        for (size_t j = 0; j < n; ++j) {
            EXPECT_TRUE(closeEnough(d.annotations[j], m.values[1 + j], 1e-12))
                << i << " " << j << " " << d.annotations[j] << " " << m.values[1 + j];
            EXPECT_EQ(d.isNull[j], m.values[1 + n + j] == 1) << i << " " << j;
            imputed += d.isNull[j];
        }
    }
    EXPECT_GT(outliers, 0);
    EXPECT_GT(imputed, 0);
}

TEST(VarCalPrep, AgreesWithTheModel)
{
    compareWithModel(makeCase(11, 60));
    compareWithModel(makeCase(12, 0));
}

TEST(VarCalPrep, MappingQualityAndJitter)
{
    // --max_mq 60: 60 sits at the top logit and is jittered; 70 is missing
    // and named; 30 moves to the logit scale untouched.
    std::vector<VariantDatum> data(3);
    data[0].annotations = {60, 0.0, 0.01};
    data[1].annotations = {70, 0.01, 0.0};
    data[2].annotations = {30, kNaN, -0.005};
    const std::vector<std::string> names{"MQ", "fs", "FS"};
    JavaUtil::Random rng(9), copy(9);
    testing::internal::CaptureStderr();
    logitAndJitter(pointers(data), names, 60, rng);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "maximum values of MQ in the vcf files is 70.000000, bigger than --max_mq 60.000000\n");
    // Draw order: point 0 jitters fs (0.0) then MQ; point 1 FS (0.0);
    // point 2 FS (-0.005). "fs" and "FS" are both jittered, 0.01 is not.
    const double g0 = copy.nextGaussian(), g1 = copy.nextGaussian(), g2 = copy.nextGaussian(), g3 = copy.nextGaussian();
    EXPECT_EQ(data[0].annotations[1], 0.01 * g0);
    EXPECT_EQ(data[0].annotations[0], std::log((60 + 0.01) / (60 + 0.01 - 60)) + 0.05 * g1);
    EXPECT_NEAR(std::log(60.01 / 0.01), 8.69968, 1e-5);
    EXPECT_EQ(data[0].annotations[2], 0.01);
    EXPECT_TRUE(std::isnan(data[1].annotations[0]));
    EXPECT_EQ(data[1].annotations[1], 0.01);
    EXPECT_EQ(data[1].annotations[2], 0.01 * g2);
    EXPECT_EQ(data[2].annotations[0], std::log((30 + 0.01) / (60 + 0.01 - 30)));
    EXPECT_TRUE(std::isnan(data[2].annotations[1]));
    EXPECT_EQ(data[2].annotations[2], -0.005 + 0.01 * g3);
    // Without a cap only MQ values within 0.01 of 0 move.
    std::vector<VariantDatum> raw(2);
    raw[0].annotations = {0.004};
    raw[1].annotations = {55};
    JavaUtil::Random r2(4), c2(4);
    logitAndJitter(pointers(raw), {"mq"}, 0, r2);
    EXPECT_EQ(raw[0].annotations[0], 0.004 + 0.05 * c2.nextGaussian());
    EXPECT_EQ(raw[1].annotations[0], 55);
}

TEST(VarCalPrep, RefusalsAndOrder)
{
    struct Case {
        std::vector<double> training, other;
        std::string text;
    } cases[] = {
        {{kNaN, kNaN},
         {1, 2},
         "There is no training data for annotation B for var_type INDEL. Please remove B from annotations\n"},
        {{4, 4, 4},
         {1, 2},
         "Training data is constant for annotation B for var_tpe INDEL. Please remove B from annotations\n"},
        // Sums past the largest double: the deviation, or the mean, is no
        // number, and every value became 0 or NaN when standardised.
        {{1e300, 1, 2},
         {1, 2},
         "Training data of annotation B for var_type INDEL is too large to standardise (values up to 1e+300). "
         "Please check B in the input\n"},
        {{1.5e308, 1.5e308},
         {1, 2},
         "Training data of annotation B for var_type INDEL is too large to standardise (values up to 1.5e+308). "
         "Please check B in the input\n"},
    };
    for (const Case& c : cases) {
        std::vector<VariantDatum> data;
        for (double v : c.training) {
            VariantDatum d;
            d.training = true;
            d.annotations = {static_cast<double>(data.size()), v};
            data.push_back(d);
        }
        for (double v : c.other) {
            VariantDatum d;
            d.annotations = {1, v};
            data.push_back(d);
        }
        std::vector<std::string> names{"A", "B"};
        std::vector<double> means, sigmas;
        JavaUtil::Random rng(1);
        flagMissing(pointers(data));
        try {
            normalizeAnnotations(pointers(data), names, "INDEL", 10, 0, rng, means, sigmas);
            ADD_FAILURE() << "no refusal: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        // Refused before any value is normalised: none changed, no
        // Gaussian drawn.
        for (size_t i = 0; i < data.size(); ++i) {
            const double v = i < c.training.size() ? c.training[i] : c.other[i - c.training.size()];
            const double now = data[i].annotations[1];
            EXPECT_TRUE(now == v || (std::isnan(now) && std::isnan(v))) << c.text << " point " << i;
        }
        JavaUtil::Random fresh(1);
        EXPECT_EQ(rng.nextGaussian(), fresh.nextGaussian()) << c.text;
    }
    // A site's value so far from the training data that the models' squared
    // distances overflow left every model unable to score ("VarCal failed"):
    // named, with its place when the contigs are given.
    {
        std::vector<VariantDatum> far(4);
        for (int i = 0; i < 4; ++i) {
            far[i].training = i < 3;
            far[i].contig = 0;
            far[i].pos = 99;
            far[i].annotations = {static_cast<double>(i), i < 3 ? static_cast<double>(i) : -1e300};
        }
        std::vector<std::string> names{"A", "B"};
        std::vector<double> means, sigmas;
        JavaUtil::Random rng(1);
        flagMissing(pointers(far));
        const std::vector<Contig> contigs{Contig{"chr7", 0, 1000}};
        try {
            normalizeAnnotations(pointers(far), names, "SNP", 10, 0, rng, means, sigmas, &contigs);
            ADD_FAILURE() << "no refusal of a far value";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "The value -1e+300 of annotation B for var_type SNP at chr7:100 lies too far from "
                                   "the training data to be scored. Please check B in the input\n");
        }
    }
    // The annotation whose training mean lies farthest from the other
    // points' goes first; two with equal keys keep the command line's order.
    std::vector<VariantDatum> data;
    for (int i = 0; i < 6; ++i) {
        VariantDatum d;
        d.training = i < 3;
        const double v = i < 3 ? i : i + 2;
        d.annotations = {v + 5, v, v};
        data.push_back(d);
    }
    std::vector<std::string> names{"near", "first", "second"};
    std::vector<double> means, sigmas;
    JavaUtil::Random rng(1);
    flagMissing(pointers(data));
    normalizeAnnotations(pointers(data), names, "SNP", 10, 0, rng, means, sigmas);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "near"}));
    EXPECT_EQ(means, (std::vector<double>{1.0, 1.0, 6.0}));
    EXPECT_EQ(data[0].annotations[0], data[0].annotations[1]);
}

// Infinite VQSLODs end the run: counted, the first placed, the negative
// model named; the training value farthest from its mean is named with its
// raw value only where it lies beyond --std_thresh (an ordinary one was
// blamed); finite ones pass.
TEST(VarCalPrep, InfiniteScoresNameTheFarthestTrainingValue)
{
    std::vector<VariantDatum> data(4);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i].contig = static_cast<int>(i % 2);
        data[i].pos = static_cast<uint32_t>(10 * i);
        data[i].training = i != 3;
        data[i].annotations = {0.5, -0.25};
    }
    data[1].annotations = {kNaN, 3};  // missing A, B 3 deviations off
    data[2].annotations = {-2, 1};
    data[3].annotations = {50, 0};  // farthest, but no training site
    flagMissing(pointers(data));
    data[1].annotations[0] = 99;  // a drawn stand-in for the missing value
    const std::vector<Contig> contigs{Contig{"chr1", 0, 1000}, Contig{"chr2", 0, 1000}};
    const std::vector<std::string> names{"A", "B"};
    const std::vector<double> means{10, 100}, sigmas{2, 4};
    std::vector<VariantDatum*> scored = pointers(data);
    const NegativeModelText model{"2 Gaussians trained on 9 sites",
                                  "give it more sites: --bad_lod_thresh -4.4 gives the negative model 21 sites", 10};
    refuseInfiniteScores(scored, scored, names, "SNP", means, sigmas, contigs, model);
    data[2].lod = -HUGE_VAL;
    data[3].lod = HUGE_VAL;
    const std::string head = "2 of the 4 sites of var_type SNP score an infinite VQSLOD (the first at chr1:21): the "
                             "negative model (2 Gaussians trained on 9 sites) gives them a density no Gaussian held "
                             "in doubles gives.";
    const struct {
        double stdThresh;
        std::string tail;
    } cases[] = {
        {2.5, " The training value farthest from its annotation's mean is B 112 at chr2:11 (3.0 standard deviations): "
              "please check B in the input\n"},
        {10, " Give it more sites: --bad_lod_thresh -4.4 gives the negative model 21 sites\n"},
    };
    for (const auto& c : cases) {
        try {
            NegativeModelText text = model;
            text.stdThresh = c.stdThresh;
            refuseInfiniteScores(scored, scored, names, "SNP", means, sigmas, contigs, text);
            ADD_FAILURE() << "no refusal";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), head + c.tail);
        }
    }
}

}  // namespace
