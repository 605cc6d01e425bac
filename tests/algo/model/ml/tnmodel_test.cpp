// The model set: a small forest trained here, sealed into a model file and
// loaded back; its probabilities against OpenCV's Python binding on the same
// forest text, the class of a record, the FILTER and ML_PROB rules, and the
// loading errors.

#include "algo/model/ml/tnmodel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "algo/model/ml/sealedmodel.h"
#include "common/files.h"
#include "common/peers.h"
#include "common/scopedenv.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/vcf/vcfrecord.h"

namespace {

// Trains a small two-feature forest, wraps it in the model JSON, seals it to a file and loads it
// into a TNModel built on this header. The tests then compare its probabilities with OpenCV's
// Python binding, check the FILTER and ML_PROB text of scored lines, and check the messages of
// failed loads. The header has to be parsed before the model is built, and the model file loaded
// before anything is scored. Feature names are looked up against this header, which is why an
// undeclared one fails to load.
const char* const InputHeader = "##fileformat=VCFv4.2\n"
                                "##FILTER=<ID=MLrejected,Description=\"old\">\n"
                                "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"depth\">\n"
                                "##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"old\">\n"
                                "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"genotype\">\n"
                                "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"allele depths\">\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

// A forest over (DP, AD<0>[1]) whose label is AD<0>[1] > 5, with noise.
std::string trainedForestYaml(int trees, unsigned seed)
{
    std::mt19937 random(seed);
    const int n = 400;
    cv::Mat samples(n, 2, CV_32F), labels(n, 1, CV_32S);
    for (int i = 0; i < n; ++i) {
        float dp = static_cast<float>(random() % 100), alt = static_cast<float>(random() % 12);
        samples.at<float>(i, 0) = dp;
        // Every tenth row hides its depth from the forest, while its label still follows the
        // hidden value, so training sees missing values.
        samples.at<float>(i, 1) = i % 10 == 0 ? missingFeatureValue : alt;
        // The label is flipped in about one row of ten: a depth of 9 gives 1, but 0 when the draw
        // is a multiple of 10. Without noise one split on the depth would nearly settle the label,
        // and the probabilities would hardly vary.
        labels.at<int>(i, 0) = (alt > 5) != (random() % 10 == 0);
    }
    cv::Ptr<cv::ml::RTrees> forest = cv::ml::RTrees::create();
    forest->setMaxDepth(4);
    forest->setMinSampleCount(5);
    forest->setCalculateVarImportance(false);
    // With MAX_ITER as the only criterion, `trees` is the number of trees trained.
    forest->setTermCriteria(cv::TermCriteria(cv::TermCriteria::MAX_ITER, trees, 0));
    // OpenCV draws from its own generator, not from `random`, so it needs its own fixed state for
    // a repeatable forest.
    cv::theRNG().state = seed;
    forest->train(cv::ml::TrainData::create(samples, cv::ml::ROW_SAMPLE, labels));
    cv::FileStorage storage(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    // The forest writes its keys into the map that is open, so it is wrapped in a named one; the
    // Python peer below reads it back by that name.
    storage << "my_model"
            << "{";
    forest->write(storage);
    storage << "}";
    return storage.releaseAndGetString();
}

// Both classes get the same forest and cutoff, but only the SNP feature list can vary. A bad list
// therefore shows up as an error of the SNP model alone.
std::string modelJson(const std::string& forest, const std::string& snpFeatures, float cutoff)
{
    nlohmann::json root;
    root["Models"]["SNP"] = {{"Features", snpFeatures}, {"ModelType", "RF"}, {"RF", forest}, {"cutoff", cutoff}};
    root["Models"]["INDEL"] = {{"Features", "DP,AD<0>[1]"}, {"ModelType", "RF"}, {"RF", forest}, {"cutoff", cutoff}};
    return root.dump();
}

// The JSON is taken by value because sealModel replaces it with the envelope in place. Returning
// the path lets the call stand inside loadModelFile.
std::string writeModelFile(const std::string& path, std::string json)
{
    sealModel(json);
    writeWhole(path, modelFileText(json));
    return path;
}

VCFHeader inputHeader()
{
    VCFHeader header;
    header.parse(InputHeader, std::strlen(InputHeader));
    return header;
}

// Runs one data line through parse, apply and format. The parser wants a writable, zero-terminated
// buffer, hence the copy with a closing zero byte. The record belongs to the caller, so reusing it
// shows whether anything of the previous line stays behind.
std::string scored(const TNModel& model, const std::string& text, VCFRecord& record)
{
    std::vector<char> bytes(text.begin(), text.end());
    bytes.push_back(0);
    VCFLine line;
    EXPECT_EQ(line.parse(bytes.data()), 0);
    model.apply(line, record);
    std::string out;
    record.format(out, {"TUMOR", "NORMAL"});
    return out;
}

// Building the model and loading the file are both inside the try, so an error from either is
// returned as text. A load that succeeds gives a marker that matches none of the expected
// messages.
std::string loadError(const VCFHeader& header, const std::string& path)
{
    try {
        TNModel model(header);
        model.loadModelFile(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<loaded>";
}

TEST(TNModel, VariantClasses)
{
    // The first ALT decides: "C,GT" is a SNP though its second allele is longer, and "GT,C" is an
    // INDEL. A missing or empty ALT counts as INDEL.
    const char* const cases[][3] = {
        {"A", "C", "SNP"},    {"A", "C,GT", "SNP"}, {"A", "GT,C", "INDEL"},
        {"AC", "A", "INDEL"}, {"A", ".", "INDEL"},  {"A", "", "INDEL"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(variantClasses[variantClassOf(c[0], c[1])], c[2]) << c[0] << " " << c[1];
    // An empty name after the last comma is dropped, while one between two commas is kept, so the
    // positions of later features do not shift.
    EXPECT_EQ(splitFeatures("DP,AD<0>[1],"), (std::vector<std::string>{"DP", "AD<0>[1]"}));
    EXPECT_EQ(splitFeatures("DP,,QUAL"), (std::vector<std::string>{"DP", "", "QUAL"}));
    EXPECT_TRUE(splitFeatures("").empty());
}

TEST(TNModel, FilterAndProbabilityRules)
{
    ScratchDir dir("tnmodel");
    VCFHeader header = inputHeader();
    TNModel model(header);
    model.loadModelFile(
        writeModelFile(dir.path("model.bin"), modelJson(trainedForestYaml(15, 7), "DP,AD<0>[1]", 0.5f)));
    const std::string site = "chr1\t100\t.\tA\tC\t30\t";
    const std::string printedSite = "chr1\t100\t.\tA\tC\t30.00\t";
    const std::string rest = "\tDP=40\tGT:AD\t0/1:20,9\t0/0:30,0";
    // The same values that the line in `rest` gives: DP=40, and 9 as the second AD number of the
    // first sample, TUMOR. The probability computed from them can then predict what apply prints.
    std::vector<double> values = {40, 9};
    const float p = model.probability(0, values);
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", p);
    struct Case {
        const char* filter;
        bool passes;
        const char* expected;
    } cases[] = {
        {"PASS", true, "PASS"},
        {"PASS", false, "MLrejected"},
        {".", true, "PASS"},
        {".", false, "MLrejected"},
        {"X", true, "X"},
        {"X", false, "X;MLrejected"},
        {"X;Y", false, "X;Y;MLrejected"},
    };
    VCFRecord record;
    // The cutoff of the loaded model is moved around the fixed probability, so no second forest is
    // needed. A pass uses the next float below it, the closest cutoff that still lets the site
    // through.
    for (const Case& c : cases) {
        // A probability equal to the cutoff is rejected.
        model.models[0].cutoff = c.passes ? std::nextafter(p, -1.0f) : p;
        std::string out = scored(model, site + c.filter + rest, record);
        EXPECT_EQ(out, printedSite + c.expected + "\tDP=40;ML_PROB=" + text + "\tGT:AD\t0/1:20,9\t0/0:30,0\n")
            << c.filter << (c.passes ? " passing" : " rejected");
    }
    // An ML_PROB already there stays first.
    model.models[0].cutoff = 0.5f;
    // Only the INFO value is searched for, since the verdict at cutoff 0.5 depends on the trained
    // forest.
    std::string out = scored(model, site + ".\tDP=40;ML_PROB=0.11\tGT:AD\t0/1:20,9\t0/0:30,0", record);
    EXPECT_NE(out.find("ML_PROB=0.11," + std::string(text)), std::string::npos) << out;
}

TEST(TNModel, ProbabilitiesAgreeWithOpenCvPython)
{
    SKIP_OR_FAIL_MISSING(runShell("/usr/bin/python3 -c 'import cv2'").status == 0
                             ? ""
                             : "python3-opencv is not installed (the cv2 module)");
    ScratchDir dir("tnmodel-cv2");
    VCFHeader header = inputHeader();
    std::string yaml = trainedForestYaml(25, 11);
    writeWhole(dir.path("forest.yml"), yaml);
    TNModel model(header);
    model.loadModelFile(writeModelFile(dir.path("model.bin"), modelJson(yaml, "DP,AD<0>[1]", 0.5f)));
    std::string rows, ours;
    // 15 depths (0 to 98 in steps of 7) by 13 ALT depths give 195 rows; the ALT depth -1 stands
    // for a missing value and becomes NaN.
    for (int dp = 0; dp < 100; dp += 7) {
        for (int alt = -1; alt < 12; ++alt) {
            double a = alt < 0 ? std::nan("") : alt;
            std::vector<double> values = {static_cast<double>(dp), a};
            char line[64];
            // Nine significant digits bring a float back unchanged, so Python scores the same
            // numbers. They are written after featureValue, as the binding knows nothing of that
            // conversion.
            std::snprintf(line, sizeof line, "%.9g %.9g\n", featureValue(values[0]), featureValue(values[1]));
            rows += line;
            std::snprintf(line, sizeof line, "%.2f\n", model.probability(0, values));
            ours += line;
        }
    }
    writeWhole(dir.path("rows.txt"), rows);
    // The first row of getVotes holds the class labels, so the column of label 1 is looked up
    // there and the votes start at row 1. The probability is its share of the votes: 20 of 25
    // trees print as 0.80. Dividing as float32 keeps the rounding to two decimals comparable with
    // ours.
    std::string peer = runCommand("cd " + shellQuote(dir.dir()) +
                                  " && /usr/bin/python3 -c '\n"
                                  "import cv2, numpy as np\n"
                                  "fs = cv2.FileStorage(\"forest.yml\", cv2.FILE_STORAGE_READ)\n"
                                  "f = cv2.ml.RTrees_create()\n"
                                  "f.read(fs.getNode(\"my_model\"))\n"
                                  "rows = np.loadtxt(\"rows.txt\", dtype=np.float32, ndmin=2)\n"
                                  "v = f.getVotes(rows, 0)\n"
                                  "col = list(v[0]).index(1)\n"
                                  "for r in range(1, v.shape[0]):\n"
                                  "    print(\"%.2f\" % (np.float32(v[r][col]) / np.float32(sum(v[r]))))\n"
                                  "'");
    EXPECT_EQ(ours, peer);
}

TEST(TNModel, LoadingErrors)
{
    ScratchDir dir("tnmodel-errors");
    VCFHeader header = inputHeader();
    std::string forest = trainedForestYaml(3, 5);
    EXPECT_EQ(loadError(header, dir.path("absent.bin")), "Failed to load the model file.");
    EXPECT_EQ(loadError(header, writeModelFile(dir.path("xyz.bin"), modelJson(forest, "DP,XYZ", 0.5f))),
              "Unknown info field XYZ. Please use Tarvesim Somalux tumor/normal vcf as input.");
    // This file opens and its JSON is complete, but the forest text has no my_model node. The
    // message is the same as for an absent file.
    EXPECT_EQ(loadError(header, writeModelFile(dir.path("noforest.bin"), modelJson("%YAML:1.0\nx: 1\n", "DP", 0.5f))),
              "Failed to load the model file.");
    // A file that does not open is named with the key it was opened with.
    ScopedEnv key("TARVESIM_MODEL_OPENING_KEY", nullptr);
    // "AAAA" decodes to three bytes, fewer than the four of the length that starts an envelope, so
    // opening fails before any key could matter.
    writeWhole(dir.path("damaged.bin"), "##Created\nAAAA\n");
    EXPECT_EQ(loadError(header, dir.path("damaged.bin")),
              "EVP SealInit failed in decryption: model file " + dir.path("damaged.bin") +
                  ", opened with the built-in key (TARVESIM_MODEL_OPENING_KEY is unset): sealed for another key, or "
                  "damaged\n");
}

}  // namespace
