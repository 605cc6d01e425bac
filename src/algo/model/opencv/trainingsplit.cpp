/*
 * Cuts one class's row numbers into training, validation and test lists in a repeatable random
 * order. splitTrainingRows shuffles all rows, slices the list and may call rebalance, which
 * shuffles again from the same generator, so the numbers one call draws shift what the next call
 * gets.
 */
#include "algo/model/opencv/trainingsplit.h"

#include <cmath>
#include <cstring>
#include <utility>

LibcRandom::LibcRandom(unsigned seed)
{
    // initstate_r needs the state pointer inside data to be null beforehand. Afterwards data
    // points into state, so a bytewise copy would still use this object's state.
    std::memset(&data, 0, sizeof data);
    std::memset(state, 0, sizeof state);
    // The C library's own generator keeps a 128-byte state of this kind.
    initstate_r(seed, state, sizeof state, &data);
}

int LibcRandom::next()
{
    int32_t value = 0;
    random_r(&data, &value);
    return value;
}

void shuffleRows(std::vector<int>& rows, LibcRandom& random)
{
    for (size_t i = 1; i < rows.size(); ++i)
        std::swap(rows[i], rows[static_cast<size_t>(random.next()) % (i + 1)]);
}

namespace {

void rebalance(const std::vector<int32_t>& labels, TrainingSplit& split, LibcRandom& random)
{
    std::vector<int> positives, negatives;
    for (int row : split.train)
        (labels[static_cast<size_t>(row)] == 1 ? positives : negatives).push_back(row);
    std::vector<int>& larger = negatives.size() > positives.size() ? negatives : positives;
    std::vector<int>& smaller = negatives.size() > positives.size() ? positives : negatives;
    // With 1000 negatives and 100 positives, 200 negatives stay; with no positives, kept is 0 and
    // train ends up empty.
    const size_t kept = std::min(larger.size(), 2 * smaller.size());
    shuffleRows(larger, random);
    larger.resize(kept);
    split.train = larger;
    split.train.insert(split.train.end(), smaller.begin(), smaller.end());
    split.rebalanced = true;
}

}  // namespace

TrainingSplit splitTrainingRows(const std::vector<int32_t>& labels, float trainingShare, LibcRandom& random)
{
    TrainingSplit split;
    const size_t n = labels.size();
    std::vector<int> all(n);
    size_t positives = 0;
    for (size_t i = 0; i < n; ++i) {
        all[i] = static_cast<int>(i);
        positives += labels[i] == 1;
    }
    shuffleRows(all, random);
    size_t trained, validated;
    if (trainingShare == 1.0f) {
        trained = static_cast<size_t>(std::ceil(static_cast<double>(n) * 0.8));
        validated = n - trained;
    } else {
        // Ten rows at a share of 0.5 give 5 to train, 2 to validate and 3 to test.
        trained = static_cast<size_t>(std::ceil(static_cast<float>(n) * trainingShare));
        validated = (n - trained) / 2;
    }
    split.train.assign(all.begin(), all.begin() + static_cast<long>(trained));
    split.validation.assign(all.begin() + static_cast<long>(trained),
                            all.begin() + static_cast<long>(trained + validated));
    split.test.assign(all.begin() + static_cast<long>(trained + validated), all.end());
    for (int row : split.train)
        ++(labels[static_cast<size_t>(row)] == 1 ? split.drawnPositives : split.drawnNegatives);
    split.positiveShare = n ? static_cast<float>(static_cast<double>(positives) / static_cast<double>(n)) : 0.0f;
    // The share is that of all rows, not of the training part. As a float, 4/5 lies slightly above
    // the double 0.8 and rebalances; 1/5 lies slightly above 0.2 and does not.
    if (static_cast<double>(split.positiveShare) < 0.2 || static_cast<double>(split.positiveShare) > 0.8)
        rebalance(labels, split, random);
    for (int row : split.train)
        ++(labels[static_cast<size_t>(row)] == 1 ? split.trainPositives : split.trainNegatives);
    return split;
}
