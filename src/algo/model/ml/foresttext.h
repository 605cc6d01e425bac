#ifndef ALGO_MODEL_ML_FORESTTEXT_H
#define ALGO_MODEL_ML_FORESTTEXT_H

// A random forest read from its text (the YAML layout the training writes
// under "my_model") into a flat node list scored one row at a time, without
// the library that trained it. Only the forests the training makes are
// taken: a classifier on ordered variables only, all of them used in file
// order, one "le" split per node, labels given. Anything else is refused (the
// caller then lets the training library read and vote), so a forest taken
// here votes exactly as that library votes on it.

#include <cstddef>
#include <string>
#include <vector>

// The trees' nodes in one array, each split's variable and threshold in the
// node; children always follow their parent.
struct FlatForest {
    struct Node {
        int left = -1;  // -1: a leaf
        int right = -1;
        int var = 0;
        float threshold = 0;
        bool positive = false;  // a leaf of label 1
    };
    std::vector<int> roots;
    std::vector<Node> nodes;
};

// Reads the forest under "my_model" of text[0, size) with `features`
// variables into `out`; false (out empty) when the text holds anything this
// reader does not take.
bool readFlatForest(const char* text, size_t size, int features, FlatForest& out);

// The share of the trees whose leaf for this row (`features` floats) is of
// label 1.
float flatForestVotes(const FlatForest& forest, const float* row);

#endif
