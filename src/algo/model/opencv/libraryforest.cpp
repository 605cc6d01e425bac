// OpenCV's own reading and vote of a forest, for the texts the filter's
// reader (ml/foresttext.h) does not take, and the entry of the module
// tv_modelforest.so.

#include <cstring>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "algo/algo/algo.h"
#include "algo/model/opencv/foresttraining.h"
#include "algo/model/opencv/tnmodeltrainalgo.h"
#include "algo/model/ml/tnmodel.h"
#include "algo/model/modelloader.h"

namespace {

class OpenCVForest : public LibraryForest {
public:
    explicit OpenCVForest(cv::Ptr<cv::ml::RTrees> forest) : forest(std::move(forest)) {}

    float probability(const float* row, int features) const override
    {
        // The forest's vote: its first row holds the labels, the second the
        // trees voting for each.
        thread_local cv::Mat votes;
        const cv::Mat sample(1, features, CV_32F, const_cast<float*>(row));
        forest->getVotes(sample, votes, 0);
        const size_t trees = forest->getRoots().size();
        for (int col = 0; col < votes.cols; ++col)
            if (votes.at<int>(0, col) == 1)
                return static_cast<float>(votes.at<int>(1, col)) / static_cast<float>(trees);
        return 0;
    }

private:
    cv::Ptr<cv::ml::RTrees> forest;
};

// Linked in with the filter's objects (tests, this module): no module to
// load for the library's reader.
struct RegisterReader {
    RegisterReader() { registerLibraryForestReader(tvReadLibraryForest); }
} registerReader;

// Not registered: the driver's loader holds the names.
class TrainBuilder : public AlgoBuilder {
public:
    TrainBuilder() : AlgoBuilder("model") {}
    Algo* build(AlgoSettings* settings, int argc, char** argv) override
    {
        return new TNModelTrainAlgo(settings, argc, argv);
    }
};

}  // namespace

LibraryForest* tvReadLibraryForest(const std::string& text, int features)
{
    (void)features;
    try {
        cv::Ptr<cv::ml::RTrees> forest = readForestText(text, "Failed to load the model file.");
        if (forest->getRoots().empty())
            throw std::runtime_error("Failed to load the model file.");
        // The driver's pool gives the parallelism: one vote per worker,
        // without OpenCV's own threads.
        cv::setNumThreads(0);
        return new OpenCVForest(forest);
    } catch (const cv::Exception&) {
        throw std::runtime_error("Failed to load the model file.");
    }
}

AlgoBuilder* tvModelForestAlgoBuilder(const char* name)
{
    static TrainBuilder tnModelTrain;
    return std::strcmp(name, "TNModelTrain") == 0 ? &tnModelTrain : nullptr;
}
