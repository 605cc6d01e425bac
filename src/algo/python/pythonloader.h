#ifndef ALGO_PYTHON_PYTHONLOADER_H
#define ALGO_PYTHON_PYTHONLOADER_H

// The algorithm "Python" as the driver registers it. Its name, usage and
// argument checks live in the driver; the embedded interpreter lives in the
// module tv_python.so beside the driver (algo/python/embedded), with
// libpython, loaded when a Python algorithm is first built. Loading
// libpython costs every run a large share of its start-up, so runs without
// a Python algorithm (and help and argument errors) never load it.

class AlgoBuilder;

// Checks the words of a Python algorithm (argv[0] is its name: no options,
// then the script file) and returns the index of the script file's word.
// Throws std::invalid_argument "NAME: unknown option" or "NAME: missing
// script file".
int pythonScriptWord(int argc, char** argv);

// The module's entry, looked up by name once it is loaded: its builder.
extern "C" AlgoBuilder* tvPythonAlgoBuilder();

#endif
