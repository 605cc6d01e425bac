#ifndef ALGO_CNV_CNVDEBUG_H
#define ALGO_CNV_CNVDEBUG_H

// The debug level of the copy-number code (the CNV option --debug), 0 at
// start: 1 and up adds progress lines and debug files, 2 and up the most
// detailed lines. Set while the algorithm is built, read by its finish step.
extern int cnvDebugLevel;

#endif
