#ifndef ALGO_MODEL_MODELLOADER_H
#define ALGO_MODEL_MODELLOADER_H

// The machine-learning filter's algorithms as the driver registers them.
// Their names, usage texts and option tables live in the driver, so help
// mode prints them without loading anything; the algorithms themselves
// live in modules beside the driver, loaded when the first of them is
// built: TNModelApply in tv_model.so (algo/model/ml), TNModelTrain in
// tv_modelforest.so (algo/model/opencv, with OpenCV). OpenCV starts
// OpenBLAS's threads when it is loaded, and OpenSSL and the expression
// grammar are large: runs without a model algorithm never map them, and
// TNModelApply maps OpenCV only for a forest its own reader does not take.

#include "algo/algo/optionparser.h"

class AlgoBuilder;

// The option tables, shared by the usage and by the module's parsers.
extern const OptionEntry tnModelApplyOptions[];
extern const OptionEntry tnModelTrainOptions[];

// The modules' entries, looked up by name once they are loaded: the builder
// of the algorithm registered under `name` (null for a name they do not
// know). tvModelAlgoBuilder in tv_model.so, tvModelForestAlgoBuilder in
// tv_modelforest.so.
extern "C" AlgoBuilder* tvModelAlgoBuilder(const char* name);
extern "C" AlgoBuilder* tvModelForestAlgoBuilder(const char* name);

#endif
