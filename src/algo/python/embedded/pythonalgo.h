#ifndef ALGO_PYTHON_EMBEDDED_PYTHONALGO_H
#define ALGO_PYTHON_EMBEDDED_PYTHONALGO_H

// The algorithm "Python": a class of a user's script, run over the shards
// like a built-in algorithm. The builder owns the process's embedded
// interpreter; every PythonAlgo runs its script in a sub-interpreter of its
// own (own __main__, own module tarvesim) and forwards the driver's calls to
// the object the script's class returned, and every engine forwards its
// shards and steps to an engine object the script made for that worker.
// Every call into the script takes the one interpreter lock with the calling
// thread's own thread state of that sub-interpreter and gives it back on
// every way out.

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/algo.h"

typedef struct _object PyObject;

class PythonInterpreter;
class Read;

class PythonAlgo : public Algo {
public:
    class Engine;
    class Result;

    PythonAlgo(AlgoSettings* settings, int argc, char** argv);
    ~PythonAlgo() override;

    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    // The script: no output of the run may replace it.
    std::vector<std::string> inputFiles() const override { return {scriptPath}; }

    PythonInterpreter* interpreter() const { return sub.get(); }

private:
    bool loadScript(const std::vector<const char*>& words);
    void endInterpreter();

    std::unique_ptr<PythonInterpreter> sub;
    PyObject* module = nullptr;
    PyObject* algoObject = nullptr;
    PyObject* context = nullptr;
    std::string scriptPath;
    std::string className;
};

class PythonAlgo::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, PythonAlgo* algo);
    ~Engine() override;

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

private:
    PythonAlgo* owner;
    std::list<Read*> unused;
    PyObject* engineObject = nullptr;
    PyObject* pyContext = nullptr;
};

class PythonAlgo::Result : public Algo::Result {
public:
    // Takes over the reference to `value`; call with the lock held.
    Result(PythonAlgo* algo, PyObject* value);
    ~Result() override;
    int64_t memoryFootprint() const override { return footprint; }

    // Hands the reference over to the caller (lock held).
    PyObject* release();

private:
    PythonAlgo* algo;
    PyObject* value;
    int64_t footprint;
};

// The module's builder, which the driver's registration of "Python"
// (algo/python/pythonloader.h) hands every build to but help.
class PythonAlgoBuilder : public AlgoBuilder {
public:
    PythonAlgoBuilder() : AlgoBuilder("Python") {}
    // Starts the interpreter on first use.
    Algo* build(AlgoSettings* settings, int argc, char** argv) override;
    // Finalizes the interpreter once every Python algorithm has gone.
    void endOfRun() override;
};

#endif
