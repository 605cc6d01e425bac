#ifndef ALGO_MODEL_MODELLOADER_H
#define ALGO_MODEL_MODELLOADER_H

// The machine-learning filter's algorithms as the driver registers them.
// Their names, usage texts and option tables live in the driver, so help
// mode prints them without loading anything; the algorithms themselves
// live in the module tv_model.so beside the driver (algo/model/ml), loaded
// when the first of them is built. OpenCV starts OpenBLAS's threads when it
// is loaded, and OpenSSL and the expression grammar are large: runs without
// a model algorithm never map them.

#include "algo/algo/optionparser.h"

class AlgoBuilder;

// The option tables, shared by the usage and by the module's parsers.
extern const OptionEntry tnModelApplyOptions[];
extern const OptionEntry tnModelTrainOptions[];

// The module's entry, looked up by name once it is loaded: the builder of
// the algorithm registered under `name` (null for a name it does not know).
extern "C" AlgoBuilder* tvModelAlgoBuilder(const char* name);

#endif
