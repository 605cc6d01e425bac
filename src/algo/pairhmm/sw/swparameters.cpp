/*
 * Defines the one shared copy of default scores and padding.
 */
#include "algo/pairhmm/sw/swparameters.h"

const SWParameters defaultSWParameters = {200, -150, -260, -11};

const std::string swPadding = "NNNNNNNNNN";
