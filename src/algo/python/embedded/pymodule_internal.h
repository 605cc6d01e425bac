#ifndef ALGO_PYTHON_EMBEDDED_PYMODULE_INTERNAL_H
#define ALGO_PYTHON_EMBEDDED_PYMODULE_INTERNAL_H

// What the sources of the module `tarvesim` share, private to this folder
// (callers use pymodule.h): the layouts of its objects, the read batches
// Read objects point into, the guards of the driver's shared read source,
// the interpreter-lock scopes and the small conversions every method uses.
// pymodule.cpp holds the module and the argument converters, pyread.cpp the
// Read type, pycontext.cpp the Context type and pycontextdepth.cpp the
// Context's counting methods (coverage, depth, base_rows, depth_rows).

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/algo/algo.h"
#include "readdata/reads/read.h"

namespace pymodule {

// The reads of one fetch_reads call: borrowed pointers into a read window,
// in window order. The Context that fetched them holds the one strong
// reference; Read objects hold weak ones, so releasing the batch purges
// them all at once.
struct ReadBatch {
    std::vector<Read*> reads;
    // Batches of the driver's shared read source stay valid only while the
    // source's window has not moved since (sharedWindowEpoch).
    bool shared = false;
    uint64_t epoch = 0;
};

// Moves of the driver's own read source, which every algorithm-level
// Context of the process reads: a move purges the Read objects of all of
// them, since the reads they point at may be gone. Changed and read with
// the interpreter lock held.
extern uint64_t sharedWindowEpoch;
// The driver's read source and reference reader are one for all
// algorithm-level Contexts; their use is serialized here (with the
// interpreter lock kept, so no Read object of the shared source can be
// read while the window moves).
extern std::mutex sharedSourceMutex;

struct ModuleState {
    PyTypeObject* contextType;
    PyTypeObject* readType;
    // array.array of this interpreter, which depth() returns.
    PyObject* arrayType;
};

// An engine's depth_rows lines made ahead of its step. Python code runs one
// thread at a time, and every time an engine gives the interpreter lock up
// and takes it back another engine may have to be woken to take it over:
// at -t 8 those hand-overs, not the work under the lock, were the serial
// part. So when a step's script asked depth_rows for exactly its step's
// span, the next step's lines are made before its call, without the lock,
// into the engine's own buffer; the script's call of the same span and
// flags copies them into its bytes and keeps the lock: one hand-over per
// step instead of two. Nothing the script can do between the making and
// its call changes them: the window moves only between steps. Only the
// engine's own thread, inside its step, takes them; the lock guards every
// field but the buffer, which that thread fills without it before it takes
// the lock.
struct StepRows {
    // The thread state of the step now running on the engine's thread;
    // null between steps.
    PyThreadState* stepState = nullptr;
    uint32_t stepFrom = 0, stepTo = 0;
    // This step's script asked for exactly its span with `askedFlags`.
    bool asked = false;
    unsigned askedFlags = 0;
    // The last step asked so: the next is made ahead with its flags.
    bool following = false;
    unsigned followFlags = 0;
    // The lines made for this step (`madeSize` bytes of `lines`).
    bool made = false;
    unsigned madeFlags = 0;
    size_t madeSize = 0;
    std::vector<char> lines;
};

struct PyContextObject {
    PyObject_HEAD AlgoSettings* record;
    uint32_t extBefore;
    uint32_t extAfter;
    uint32_t advancePosition;
    bool shared;
    PyObject* readGroups;
    std::deque<std::shared_ptr<ReadBatch>> batches;
    StepRows stepRows;
};

struct PyReadObject {
    PyObject_HEAD PyObject* owner;
    std::weak_ptr<ReadBatch> batch;
    uint32_t index;
    PyObject* basesCache;
    PyObject* qualsCache;
    PyObject* cigarBlocksCache;
};

inline PyContextObject* asContext(PyObject* o)
{
    return reinterpret_cast<PyContextObject*>(o);
}

inline PyReadObject* asRead(PyObject* o)
{
    return reinterpret_cast<PyReadObject*>(o);
}

inline ModuleState* stateOfType(PyTypeObject* type)
{
    return static_cast<ModuleState*>(PyType_GetModuleState(type));
}

// Texts of the run (names, bases, tags) are bytes; scripts see them as str
// with one character per byte.
inline PyObject* latin1(const char* text, size_t n)
{
    return PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(n), nullptr);
}

inline PyObject* latin1OrNone(const char* text)
{
    if (!text)
        Py_RETURN_NONE;
    return latin1(text, strlen(text));
}

// "O&" converter: a str argument as its bytes, one per character.
int toBytes(PyObject* o, void* out);

// A 0-based position argument. The "I" format would wrap it modulo 2^32
// without a word (2**40 became 0, an empty window), so a negative value is
// refused and one past the 32-bit positions means "to the end", as the
// largest does.
int toPosition(PyObject* o, void* out);

inline bool hasContig(const PyContextObject* c)
{
    return c->record->contig != nullptr;
}

// The interpreter lock released for a scope when `release` says so.
class Unlocked {
public:
    explicit Unlocked(bool release) : saved(release ? PyEval_SaveThread() : nullptr) {}
    ~Unlocked()
    {
        if (saved)
            PyEval_RestoreThread(saved);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* saved;
};

// Releases the interpreter lock for native work on an engine Context; an
// algorithm-level Context keeps it and takes the shared-source mutex.
class NativeWork {
public:
    explicit NativeWork(bool shared) : unlocked(!shared)
    {
        if (shared)
            lock = std::unique_lock<std::mutex>(sharedSourceMutex);
    }

private:
    Unlocked unlocked;
    std::unique_lock<std::mutex> lock;
};

// The read behind a Read object, or null with RuntimeError when its batch
// has been released (pyread.cpp).
const Read* resolvePyRead(PyReadObject* self);

// Purges every Read object the Context has handed out.
void releaseBatches(PyContextObject* c);

// ValueError "METHOD: end E is before start S"; null.
PyObject* rangeError(const char* method, uint32_t start, uint32_t end);

// The arguments of fetch_reads and depth: [contig,] start, end[, flags]
// (the contig only on a Context without a current contig). False with the
// Python error set.
bool parseWindowArgs(PyContextObject* self, PyObject* args, const char* method, std::string& contig, unsigned& start,
                     unsigned& end, unsigned& flags);

// The window's reads overlapping [start, end) that `flags` keeps, into
// `reads`; call inside NativeWork. Without a current contig the source
// moves to `contig` first, which purges every Read object of this Context
// (and of every algorithm-level Context when the source is the driver's).
void fetchWindowReads(PyContextObject* self, ReadCache* source, const std::string& contig, unsigned start, unsigned end,
                      unsigned flags, std::vector<Read*>& reads);

// The Context's counting methods (pycontextdepth.cpp), as its method table
// names them: coverage, depth, base_rows and depth_rows.
PyObject* contextCoverageImpl(PyObject* o, PyObject* args);
PyObject* contextDepthImpl(PyObject* o, PyObject* args);
PyObject* contextBaseRowsImpl(PyObject* o, PyObject* args);
PyObject* contextDepthRowsImpl(PyObject* o, PyObject* args);

// The types' specifications, made into types by the module of each
// sub-interpreter (pyread.cpp, pycontext.cpp).
extern PyType_Spec readSpec;
extern PyType_Spec contextSpec;

}  // namespace pymodule

#endif
