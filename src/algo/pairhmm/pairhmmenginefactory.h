#ifndef ALGO_PAIRHMM_PAIRHMMENGINEFACTORY_H
#define ALGO_PAIRHMM_PAIRHMMENGINEFACTORY_H

// Makes pair-HMM engines by name and names the best one the processor
// allows: the one unit that knows every engine, above all of them.

#include "algo/pairhmm/pairhmmengine.h"

// A new engine of the named kind ("drh", "frh", "dhr", "fhr", each optionally
// followed by "sse" or "avx"), or null for any other name. Throws
// std::runtime_error when the processor lacks the instruction set.
PairHMM::Engine* makePairHMMEngine(const char* name);

// The engine name the processor supports best: "fhravx", "frhsse" or "frh".
const char* defaultPairHMMEngineName();

// Throws std::invalid_argument when the environment variable `phmm` is set
// to a name that is no engine's.
void checkPairHMMEngineSwitch();

#endif
