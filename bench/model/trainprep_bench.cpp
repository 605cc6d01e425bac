// TNModelTrain's preparation of one class before its forest is trained: the
// collected rows' labels (the rows are 32-bit values with the missing-value
// sentinel already, in the blocks the engines wrote), the shuffle, split and
// rebalance of the row indices, and the gathering of the training part into
// the matrix and responses the forest trains on, as finish does them. Rows are made here: ROWS rows of 20
// features, a share POSITIVE of them labelled 1 (below 0.2 rebalances).
//
//   trainprep_bench ROWS POSITIVE REPEAT
//
// Prints the median of REPEAT rounds of each step and of their sum, in
// seconds, and the training rows kept.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "algo/model/opencv/foresttraining.h"
#include "algo/model/ml/tnmodel.h"
#include "algo/model/opencv/trainingsplit.h"

namespace {

double seconds(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: trainprep_bench ROWS POSITIVE REPEAT\n");
        return 1;
    }
    const int n = std::atoi(argv[1]), width = 20, repeat = std::max(1, std::atoi(argv[3]));
    const double share = std::atof(argv[2]);
    std::mt19937 gen(5);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform;
    ClassRows rows;
    rows.width = width;
    for (int i = 0; i < n; ++i) {
        const int32_t label = uniform(gen) < share ? 1 : 0;
        float* row = rows.addRow(label);
        for (int j = 0; j < width; ++j)
            row[j] = featureValue(uniform(gen) < 0.02 ? NAN : normal(gen) + label);
    }
    std::vector<double> copy, split, gather, total;
    size_t kept = 0;
    for (int r = 0; r < repeat; ++r) {
        auto start = std::chrono::steady_clock::now();
        const std::vector<int32_t> labels = rows.labels();
        copy.push_back(seconds(start));
        auto step = std::chrono::steady_clock::now();
        LibcRandom random(1024);
        const TrainingSplit parts = splitTrainingRows(labels, 1.0f, random);
        split.push_back(seconds(step));
        step = std::chrono::steady_clock::now();
        cv::Mat trainSamples, trainResponses;
        gatherRows(rows, parts.train, trainSamples, trainResponses);
        gather.push_back(seconds(step));
        total.push_back(seconds(start));
        kept = static_cast<size_t>(std::min(trainSamples.rows, trainResponses.rows));
    }
    std::printf("rows %d positive_share %.3f training_rows %zu\n", n, share, kept);
    std::printf("labels_s %.4f split_s %.4f gather_s %.4f preparation_s %.4f\n", median(copy), median(split),
                median(gather), median(total));
    return 0;
}
