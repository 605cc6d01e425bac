#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "algo/python/embedded/pythonalgo.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>

#include "algo/python/embedded/pymodule.h"
#include "algo/python/pythonloader.h"
#include "base/casefolding.h"
#include "base/errfmt.h"
#include "base/inputfile.h"
#include "base/memorypolicy.h"
#include "base/outputstage.h"
#include "base/timer.h"
#include "readdata/reference/interval.h"
#include "readdata/window/readcache.h"

// One sub-interpreter and the thread states made in it: one per OS thread
// that enters it, made on that thread's first entry (the main thread's is
// the one Py_NewInterpreter made). All are deleted before the
// sub-interpreter ends.
class PythonInterpreter {
public:
    explicit PythonInterpreter(PyThreadState* first);

    // The calling thread's thread state, made on first use.
    PyThreadState* threadState();
    // Clears and deletes every thread state but the caller's, with the lock
    // held by the caller; returns the caller's.
    PyThreadState* dropOtherThreadStates();
    // The threads the script started that still run: thread states of the
    // sub-interpreter that are not the driver's. Lock held.
    int scriptThreads();
    // Waits, the lock given up meanwhile, up to `seconds` for the script's
    // threads to end; returns how many still run.
    int waitForScriptThreads(double seconds);

    PyInterpreterState* interp;

private:
    struct Slot {
        uint64_t id;
        PyThreadState* state;
    };
    static thread_local std::vector<Slot> slots;
    static std::atomic<uint64_t> nextId;

    uint64_t id;
    std::mutex mutex;
    std::vector<PyThreadState*> all;
};

thread_local std::vector<PythonInterpreter::Slot> PythonInterpreter::slots;
std::atomic<uint64_t> PythonInterpreter::nextId{1};

namespace {

// The main thread state of the interpreter, null until it is started; the
// lock is free between calls.
PyThreadState* mainThreadState = nullptr;
int liveAlgos = 0;

// A file of the run's inputs, by device and inode, and where it lies
// (diskName), which is all its spellings on a file system that folds case.
struct ReadFile {
    dev_t device;
    ino_t inode;
    std::string name;
    std::string disk;
};

// The files each sub-interpreter's script may not replace; used and
// changed with the interpreter lock held. Like the other tables here it is
// never destroyed: a script's thread that a failed run leaves behind may
// still run the audit hook while the process exits.
std::map<PyInterpreterState*, std::vector<ReadFile>>& readFilesOf =
    *new std::map<PyInterpreterState*, std::vector<ReadFile>>;
// The run's outputs and their index files by disk name, with the output
// each belongs to: a file of the script's there would be replaced by the
// output at the end of the run. Set before the scripts' open().
std::vector<std::pair<std::string, std::string>>& runOutputs = *new std::vector<std::pair<std::string, std::string>>;
// Where readers look for the index of each file the run reads, by disk
// name, with that file (AlgoSettings::inputIndexSlots).
std::vector<std::pair<std::string, std::string>>& inputIndexSlots =
    *new std::vector<std::pair<std::string, std::string>>;

// What goes to standard output: the driver's output there
// (AlgoSettings::standardOutput), else the first script's output() that
// asked for it, with its sub-interpreter; "" while none does. A second
// writer there would interleave with the first.
std::string& standardOutputTaken = *new std::string;
PyInterpreterState* standardOutputScript = nullptr;

// The outputs scripts asked for through a Context's output(): per
// sub-interpreter, the output's name, its disk name and its staged name.
struct ScriptOutput {
    std::string path;
    std::string disk;
    std::string staged;
};
std::map<PyInterpreterState*, std::vector<ScriptOutput>>& scriptOutputsOf =
    *new std::map<PyInterpreterState*, std::vector<ScriptOutput>>;
// The run's outputs have been checked (the first init): from then on a
// script may name its own.
bool outputsChecked = false;

// The sub-interpreters whose script tried to end the process (os._exit,
// os.abort): the call it made. The call raises, and the script's protocol
// call fails even when the script catches that.
std::map<PyInterpreterState*, std::string>& processExitsOf = *new std::map<PyInterpreterState*, std::string>;
// The script file each sub-interpreter runs, for messages.
std::map<PyInterpreterState*, std::string>& scriptPathOf = *new std::map<PyInterpreterState*, std::string>;

// A path as the file system sees it, or null with no error pending for a
// descriptor or an object that names no path.
PyObject* pathBytes(PyObject* target)
{
    PyObject* bytes = nullptr;
    if (PyLong_Check(target) || !PyUnicode_FSConverter(target, &bytes)) {
        PyErr_Clear();
        return nullptr;
    }
    return bytes;
}

// PermissionError when `path` is one of the run's inputs or, when
// `outputs`, the name of another output of the run (the text says whether
// the script would write it or take it away: `removal`, and names it as
// `shown`, `path` by default); 0 when it is neither.
int refusePath(const char* path, const std::vector<ReadFile>& inputs, bool outputs, bool removal,
               const char* shown = nullptr)
{
    const char* name = shown ? shown : path;
    // The file it is, an input of the run or an output, named `other`.
    auto refuse = [name, removal](bool input, const std::string& other) {
        if (removal && input)
            PyErr_Format(PyExc_PermissionError,
                         "File %s is an input of the run (%s): a script may not remove or rename it", name,
                         other.c_str());
        else if (removal)
            PyErr_Format(PyExc_PermissionError,
                         "File %s is an output of the run (%s): a script may not remove or rename it", name,
                         other.c_str());
        else
            PyErr_Format(PyExc_PermissionError,
                         input ? "Output file %s is also an input of the run (%s)"
                               : "Output file %s is also another output of the run (%s)",
                         name, other.c_str());
        return -1;
    };
    struct stat st;
    const bool exists = stat(path, &st) == 0;
    // Where case is folded, a spelling is the file whatever its inode.
    const std::string disk = diskName(path), key = caseKey(disk);
    const bool withoutCase = key != disk;
    for (const ReadFile& f : inputs)
        if ((exists && f.device == st.st_dev && f.inode == st.st_ino) || (withoutCase && caseKey(f.disk) == key))
            return refuse(true, f.name);
    if (!outputs)
        return 0;
    for (const auto& out : runOutputs)
        if (caseKey(out.first) == key)
            return refuse(false, out.second);
    for (const auto& interp : scriptOutputsOf)
        for (const ScriptOutput& out : interp.second)
            if (caseKey(out.disk) == key && interp.first != PyInterpreterState_Get())
                return refuse(false, out.path);
    return 0;
}

// PermissionError, with the driver's text for an output of its own, when a
// script's output at `path` (disk name `disk`) is named where a reader looks
// for an input's index (the next run over that input, or any tool, would
// read it as that index), or when an index name beside it, which putting it
// in place removes as an old index, is a file the run reads or another
// output of the run; 0 otherwise.
int refuseIndexNames(const std::string& path, const std::string& disk, const std::vector<ReadFile>& inputs)
{
    const std::string key = caseKey(disk);
    for (const auto& slot : inputIndexSlots)
        if (caseKey(slot.first) == key) {
            PyErr_Format(PyExc_PermissionError, "Output file %s is also an index file of an input of the run (%s)",
                         path.c_str(), slot.second.c_str());
            return -1;
        }
    for (const std::string& at : {path, disk})
        for (const std::string& index : indexFilesBeside(at)) {
            struct stat st;
            const bool exists = stat(index.c_str(), &st) == 0;
            const std::string indexDisk = diskName(index), indexKey = caseKey(indexDisk);
            for (const ReadFile& f : inputs)
                if ((exists && f.device == st.st_dev && f.inode == st.st_ino) ||
                    (indexKey != indexDisk && caseKey(f.disk) == indexKey)) {
                    PyErr_Format(PyExc_PermissionError,
                                 "Output file %s's index file %s is also an input of the run (%s)", path.c_str(),
                                 index.c_str(), f.name.c_str());
                    return -1;
                }
            for (const auto& out : runOutputs)
                if (caseKey(out.first) == indexKey && out.first == diskName(out.second)) {
                    PyErr_Format(PyExc_PermissionError,
                                 "Output file %s is also an index file of another output of the run (%s)",
                                 out.second.c_str(), path.c_str());
                    return -1;
                }
        }
    return 0;
}

// The audit hook of every interpreter. A script that opens one of the run's
// inputs for writing, truncates it, removes it or renames a file onto it or
// it away is refused as the driver refuses such an output, before the file
// is touched (the call raises PermissionError with the driver's text); so
// is one that would replace another output of the run, from open() on.
// os.fork (the child would be a second driver with the run's threads gone),
// the exec family (the run would end with another program's status and no
// outputs) and signals to the driver's own process are refused outright.
// What child processes write (os.system, subprocess) is beyond any hook
// inside the interpreter.
int refuseReplacingInputs(const char* event, PyObject* args, void*)
{
    auto files = readFilesOf.find(PyInterpreterState_Get());
    if (files == readFilesOf.end() || !PyTuple_Check(args))
        return 0;
    if (strcmp(event, "os.fork") == 0 || strcmp(event, "os.forkpty") == 0 || strcmp(event, "os.exec") == 0) {
        PyErr_Format(PyExc_PermissionError,
                     "%s: a script may not %s the driver's process (run a program with subprocess)", event,
                     event[3] == 'e' ? "replace" : "fork");
        return -1;
    }
    // A signal to the driver's own process (or its group) would end it
    // without its clean-up when it cannot be caught.
    bool kill = strcmp(event, "os.kill") == 0, killpg = !kill && strcmp(event, "os.killpg") == 0;
    if ((kill || killpg) && PyTuple_GET_SIZE(args) >= 1) {
        long target = PyLong_AsLong(PyTuple_GET_ITEM(args, 0));
        if (target == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return 0;
        }
        bool self = killpg ? target == 0 || target == getpgrp()
                           : target == getpid() || target == 0 || target == -getpgrp() || target == -1;
        if (!self)
            return 0;
        PyErr_Format(PyExc_PermissionError, "%s: a script may not signal the driver's process", event);
        return -1;
    }
    bool open = strcmp(event, "open") == 0;
    bool rename = !open && strcmp(event, "os.rename") == 0;
    bool remove = !open && !rename && strcmp(event, "os.remove") == 0;
    if (!open && !rename && !remove && strcmp(event, "os.truncate") != 0)
        return 0;
    if (PyTuple_GET_SIZE(args) < (open ? 3 : rename ? 2 : 1))
        return 0;
    if (open) {
        long flags = PyLong_AsLong(PyTuple_GET_ITEM(args, 2));
        if (flags == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return 0;
        }
        if ((flags & O_ACCMODE) == O_RDONLY && !(flags & O_TRUNC))
            return 0;
    }
    bool outputs = !runOutputs.empty() || !scriptOutputsOf.empty();
    // A rename takes its source away and replaces its target.
    for (Py_ssize_t k = 0; k < (rename ? 2 : 1); ++k) {
        PyObject* bytes = pathBytes(PyTuple_GET_ITEM(args, k));
        if (!bytes)
            continue;
        int result = refusePath(PyBytes_AS_STRING(bytes), files->second, outputs, remove || (rename && k == 0));
        Py_DECREF(bytes);
        if (result < 0)
            return -1;
    }
    return 0;
}

NamedTimer* timerOf(const char* name)
{
    return findNamedTimer(name);
}

#define NAMED_TIMER(name)                                                                                              \
    ([] {                                                                                                              \
        static NamedTimer* const t = timerOf(name);                                                                    \
        return t;                                                                                                      \
    }())

// Holds the interpreter lock with the calling thread's state of one
// sub-interpreter for a scope, and gives it back however the scope ends.
class PythonCall {
public:
    explicit PythonCall(PythonInterpreter& sub) { PyEval_RestoreThread(sub.threadState()); }
    ~PythonCall() { PyEval_SaveThread(); }
    PythonCall(const PythonCall&) = delete;
    PythonCall& operator=(const PythonCall&) = delete;
};

// The pending Python error on standard error, with its traceback; a
// SystemExit is dropped silently (printing it would end the process).
void reportPythonError()
{
    if (!PyErr_Occurred())
        return;
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Clear();
        return;
    }
    PyErr_PrintEx(0);
    fflush(stderr);
}

// The line that says a script tried to end the process, when it did; true
// then. The script's own traceback (when it let the error through) came
// first.
bool reportProcessExit(const std::string& name)
{
    auto exit = processExitsOf.find(PyInterpreterState_Get());
    if (exit == processExitsOf.end())
        return false;
    auto script = scriptPathOf.find(PyInterpreterState_Get());
    fprintf(stderr, ERROR_FORMAT("%s: script %s called %s, which would end the driver's process\n"), name.c_str(),
            script == scriptPathOf.end() ? "?" : script->second.c_str(), exit->second.c_str());
    return true;
}

[[noreturn]] void throwExecutionError(const std::string& name)
{
    reportPythonError();
    reportProcessExit(name);
    THROW_ERROR(std::runtime_error, "%s: python execution error\n", name.c_str());
}

// method(args...) on `object`; the result is a new reference, and a failure
// ends the phase with "NAME: python execution error", as does a call in
// which the script tried to end the process and caught the refusal.
template <class... Args>
PyObject* callScript(const std::string& name, PyObject* object, const char* method, const char* format, Args... args)
{
    PyObject* result = PyObject_CallMethod(object, method, format, args...);
    if (!result || processExitsOf.count(PyInterpreterState_Get())) {
        Py_XDECREF(result);
        throwExecutionError(name);
    }
    return result;
}

void callAndDrop(const std::string& name, PyObject* object, const char* method, NamedTimer* timer)
{
    TimerScope scope(timer);
    Py_DECREF(callScript(name, object, method, nullptr));
}

// sys.getsizeof of `o`, 0 when it cannot tell.
int64_t sizeOf(PyObject* getsizeof, PyObject* o)
{
    PyObject* n = PyObject_CallOneArg(getsizeof, o);
    if (!n) {
        PyErr_Clear();
        return 0;
    }
    long long v = PyLong_AsLongLong(n);
    Py_DECREF(n);
    if (v < 0) {
        PyErr_Clear();
        return 0;
    }
    return v;
}

// What a shard's value holds: the object and the items of the containers
// in it, two levels deep and at most `budget` objects.
int64_t walkSize(PyObject* getsizeof, PyObject* o, int depth, int& budget)
{
    if (budget <= 0)
        return 0;
    --budget;
    int64_t total = sizeOf(getsizeof, o);
    if (depth >= 2)
        return total;
    if (PyList_Check(o) || PyTuple_Check(o)) {
        PyObject* fast = PySequence_Fast(o, "");
        if (!fast) {
            PyErr_Clear();
            return total;
        }
        Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
        for (Py_ssize_t i = 0; i < n && budget > 0; ++i)
            total += walkSize(getsizeof, PySequence_Fast_GET_ITEM(fast, i), depth + 1, budget);
        Py_DECREF(fast);
    } else if (PyDict_Check(o)) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (budget > 0 && PyDict_Next(o, &pos, &key, &value)) {
            total += walkSize(getsizeof, key, depth + 1, budget);
            total += walkSize(getsizeof, value, depth + 1, budget);
        }
    }
    return total;
}

int64_t valueFootprint(PyObject* value)
{
    PyObject* getsizeof = PySys_GetObject("getsizeof");
    if (!getsizeof)
        return 1024;
    int budget = 10000;
    return std::max<int64_t>(1024, walkSize(getsizeof, value, 0, budget));
}

// The driver loads this module with its symbols kept to itself, and
// libpython with it. The system's C extension modules (math, decimal,
// ctypes, sqlite3 ...) are built against an interpreter whose symbols are
// global, as in the python3 program: without that they fail to load with
// "undefined symbol: PyFloat_Type". libpython, already loaded, is opened
// again with RTLD_GLOBAL, which only makes its symbols visible.
void makeInterpreterSymbolsGlobal()
{
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&Py_InitializeFromConfig), &info) || !info.dli_fname)
        THROW_ERROR(std::runtime_error, "Failed to start the Python interpreter: %s\n",
                    "the library that holds it is not found");
    if (!dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL)) {
        const char* why = dlerror();
        THROW_ERROR(std::runtime_error, "Failed to start the Python interpreter: %s\n", why ? why : info.dli_fname);
    }
}

// What os._exit and os.abort are in a script's interpreter: they would end
// the driver's process there and then, with the script's status (0 for a
// success without outputs) and the other algorithms' files half-written.
// The attempt is noted (the protocol call fails even when the script
// catches the error) and raises RuntimeError.
PyObject* refuseProcessExit(PyObject* self, PyObject* args)
{
    const char* which = PyUnicode_AsUTF8(self);
    std::string call = std::string("os.") + (which ? which : "_exit") + "(";
    if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0) {
        PyObject* text = PyObject_Repr(PyTuple_GET_ITEM(args, 0));
        const char* t = text ? PyUnicode_AsUTF8(text) : nullptr;
        if (t)
            call += t;
        Py_XDECREF(text);
        PyErr_Clear();
    }
    call += ")";
    processExitsOf[PyInterpreterState_Get()] = call;
    PyErr_Format(PyExc_RuntimeError, "%s would end the driver's process: a script ends by returning or raising",
                 call.c_str());
    return nullptr;
}

PyMethodDef refuseProcessExitDefs[] = {
    {"_exit", refuseProcessExit, METH_VARARGS, "Refused: a script may not end the driver's process"},
    {"abort", refuseProcessExit, METH_VARARGS, "Refused: a script may not end the driver's process"},
};

// Puts refuseProcessExit in place of os._exit and os.abort (and their posix
// originals) in the current sub-interpreter.
bool guardProcessExit()
{
    for (PyMethodDef& def : refuseProcessExitDefs) {
        const char* which = def.ml_name;
        PyObject* name = PyUnicode_FromString(which);
        PyObject* f = name ? PyCFunction_New(&def, name) : nullptr;
        Py_XDECREF(name);
        if (!f)
            return false;
        for (const char* moduleName : {"posix", "os"}) {
            PyObject* m = PyImport_ImportModule(moduleName);
            int failed = !m || PyObject_SetAttrString(m, which, f) < 0;
            Py_XDECREF(m);
            if (failed) {
                Py_DECREF(f);
                return false;
            }
        }
        Py_DECREF(f);
    }
    return true;
}

void startInterpreter()
{
    if (mainThreadState)
        return;
    makeInterpreterSymbolsGlobal();
    // A script's values (a step's lines, a shard's parts) are made on the
    // engines' threads and freed on the merger's: with the C library's
    // default thresholds each free beside a thread heap's top gives its pages
    // back (an interrupt to every core the run uses), and the next step
    // faults them in again.
    keepFreedMemory();
    registerPythonModule();
    // UTF-8 mode: paths are encoded as UTF-8 (bytes that are not UTF-8 pass
    // through surrogateescape), as the script's words are decoded. The
    // driver never sets the C library's locale, so an isolated interpreter
    // took ASCII for the file-system encoding and ctx.output() and open()
    // failed on a name such as "étapes.tsv" with UnicodeEncodeError.
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.utf8_mode = 1;
    PyStatus pre = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(pre))
        THROW_ERROR(std::runtime_error, "Failed to start the Python interpreter: %s\n",
                    pre.err_msg ? pre.err_msg : "unknown error");
    PyConfig config;
    // Isolated: no PYTHON* environment variables, no user site folder, no
    // script or current folder on sys.path; only what the script imports
    // itself from the system's installation runs.
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    config.write_bytecode = 0;
    config.site_import = 1;
    PyStatus status = PyConfig_SetBytesString(&config, &config.home, TV_PYTHON_HOME);
    if (!PyStatus_Exception(status))
        status = PyConfig_SetBytesString(&config, &config.program_name, TV_PYTHON_HOME "/bin/python3");
    if (!PyStatus_Exception(status))
        status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status))
        THROW_ERROR(std::runtime_error, "Failed to start the Python interpreter: %s\n",
                    status.err_msg ? status.err_msg : "unknown error");
    if (PySys_AddAuditHook(refuseReplacingInputs, nullptr) < 0)
        PyErr_Clear();
    mainThreadState = PyEval_SaveThread();
}

}  // namespace

// ---- Script outputs --------------------------------------------------------

PyObject* stageScriptOutput(PyObject* target)
{
    PyInterpreterState* interp = PyInterpreterState_Get();
    auto files = readFilesOf.find(interp);
    if (files == readFilesOf.end() || !outputsChecked) {
        PyErr_SetString(PyExc_RuntimeError, "output: a script's outputs are named from open() on");
        return nullptr;
    }
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(target, &bytes))
        return nullptr;
    std::string path(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    if (path.empty() || path.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "output: the name is empty");
        return nullptr;
    }
    // Its folder is asked whether it folds case before any name is
    // compared; "-" is standard output, judged by the file descriptor 1 is
    // open on, as /dev/stdout is.
    if (path != "-" && path.find("://") == std::string::npos) {
        const std::string disk = diskName(path);
        const size_t slash = disk.rfind('/');
        if (slash != std::string::npos)
            noteOutputFolder(slash == 0 ? "/" : disk.substr(0, slash), disk.substr(slash + 1));
    }
    if (refusePath(path == "-" ? "/dev/stdout" : path.c_str(), files->second, true, false, path.c_str()) < 0)
        return nullptr;
    // Standard output and devices are written where they are; "-" is
    // standard output as the driver's outputs take it. One script may name
    // it again; another writer there is refused.
    if (path == "-" || isStandardOutput(path)) {
        if (!standardOutputTaken.empty() && standardOutputScript != interp) {
            PyErr_Format(PyExc_PermissionError, "Output file %s is also another output of the run (%s)", path.c_str(),
                         standardOutputTaken.c_str());
            return nullptr;
        }
        standardOutputTaken = path;
        standardOutputScript = interp;
    }
    if (path == "-")
        return PyUnicode_FromString("/dev/stdout");
    const std::string disk = diskName(path);
    if (!isStreamOutput(path) && path.find("://") == std::string::npos &&
        refuseIndexNames(path, disk, files->second) < 0)
        return nullptr;
    if (writtenInPlace(path)) {
        Py_INCREF(target);
        return target;
    }
    std::vector<ScriptOutput>& mine = scriptOutputsOf[interp];
    for (const ScriptOutput& out : mine)
        if (caseKey(out.disk) == caseKey(disk))
            return PyUnicode_DecodeFSDefault(out.staged.c_str());
    std::string staged;
    try {
        staged = stageOutput(path);
    } catch (const OutputStageError& e) {
        std::string text = e.what();
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        PyErr_SetObject(PyExc_OSError, Py_BuildValue("(is)", e.code, text.c_str()));
        return nullptr;
    }
    mine.push_back({path, disk, staged});
    return PyUnicode_DecodeFSDefault(staged.c_str());
}

// ---- PythonInterpreter -----------------------------------------------------

PythonInterpreter::PythonInterpreter(PyThreadState* first) : interp(PyThreadState_GetInterpreter(first)), id(nextId++)
{
    all.push_back(first);
    slots.push_back({id, first});
}

PyThreadState* PythonInterpreter::threadState()
{
    for (const Slot& s : slots)
        if (s.id == id)
            return s.state;
    // Made and entered under the mutex: scriptThreads never sees it in the
    // interpreter's list but not in ours.
    PyThreadState* state;
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = PyThreadState_New(interp);
        if (!state)
            throw std::runtime_error("Failed to make a Python thread state");
        all.push_back(state);
    }
    slots.push_back({id, state});
    return state;
}

PyThreadState* PythonInterpreter::dropOtherThreadStates()
{
    PyThreadState* mine = threadState();
    std::lock_guard<std::mutex> lock(mutex);
    for (PyThreadState* s : all) {
        if (s == mine)
            continue;
        PyThreadState_Clear(s);
        PyThreadState_Delete(s);
    }
    all.assign(1, mine);
    for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i].id == id) {
            slots.erase(slots.begin() + static_cast<long>(i));
            break;
        }
    return mine;
}

int PythonInterpreter::scriptThreads()
{
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (PyThreadState* t = PyInterpreterState_ThreadHead(interp); t; t = PyThreadState_Next(t))
        if (std::find(all.begin(), all.end(), t) == all.end())
            ++n;
    return n;
}

int PythonInterpreter::waitForScriptThreads(double seconds)
{
    int left = scriptThreads();
    for (double waited = 0; left > 0 && waited < seconds; waited += 0.01) {
        Py_BEGIN_ALLOW_THREADS usleep(10000);
        Py_END_ALLOW_THREADS left = scriptThreads();
    }
    return left;
}

// ---- PythonAlgo ------------------------------------------------------------

PythonAlgo::PythonAlgo(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    int first = pythonScriptWord(argc, argv);
    scriptPath = argv[first];
    className = first + 1 < argc ? argv[first + 1] : "Algo";
    std::vector<const char*> words;
    for (int i = first + 2; i < argc; ++i)
        words.push_back(argv[i]);
    // Read while the algorithm is built: a FIFO would block the open (a
    // folder is named as such where it is opened).
    struct stat script;
    if (stat(scriptPath.c_str(), &script) == 0 && !S_ISDIR(script.st_mode))
        refuseUnseekableInput(scriptPath);

    PyEval_RestoreThread(mainThreadState);
    PyThreadState* state = Py_NewInterpreter();
    if (!state) {
        PyThreadState_Swap(mainThreadState);
        reportPythonError();
        PyEval_SaveThread();
        THROW_ERROR(std::runtime_error, "%s: Error loading script file\n", name.c_str());
    }
    sub.reset(new PythonInterpreter(state));
    ++liveAlgos;
    scriptPathOf[sub->interp] = scriptPath;
    std::vector<ReadFile>& files = readFilesOf[sub->interp];
    // The script itself, by whatever name or link, is no output of its own.
    if (stat(scriptPath.c_str(), &script) == 0 && S_ISREG(script.st_mode))
        files.push_back({script.st_dev, script.st_ino, scriptPath, diskName(scriptPath)});
    for (const std::string& f : settings->readFiles) {
        struct stat st;
        if (stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back({st.st_dev, st.st_ino, f, diskName(f)});
    }
    bool loaded = loadScript(words);
    PyEval_SaveThread();
    if (!loaded) {
        endInterpreter();
        THROW_ERROR(std::runtime_error, "%s: Error loading script file\n", name.c_str());
    }
}

bool PythonAlgo::loadScript(const std::vector<const char*>& words)
{
    // The threading module belongs to the thread that imports it first: the
    // main thread, whose thread state lives as long as the sub-interpreter.
    PyObject* threading = PyImport_ImportModule("threading");
    if (!threading) {
        reportPythonError();
        return false;
    }
    Py_DECREF(threading);
    if (!guardProcessExit()) {
        reportPythonError();
        return false;
    }
    module = importPythonModule();
    if (!module) {
        reportPythonError();
        return false;
    }
    FILE* fp = fopen(scriptPath.c_str(), "r");
    // A folder opens, and reads as an empty script.
    struct stat st;
    if (fp && fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(fp);
        fp = nullptr;
        errno = EISDIR;
    }
    if (!fp) {
        fprintf(stderr, ERROR_FORMAT("%s: Failed to open script file %s, %s\n"), name.c_str(), scriptPath.c_str(),
                strerror(errno));
        return false;
    }
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* globals = main ? PyModule_GetDict(main) : nullptr;
    PyObject* file = PyUnicode_DecodeFSDefault(scriptPath.c_str());
    if (!globals || !file || PyDict_SetItemString(globals, "__file__", file) < 0) {
        Py_XDECREF(file);
        fclose(fp);
        reportPythonError();
        return false;
    }
    Py_DECREF(file);
    // A SystemExit at the top level is a failed load like any other error;
    // it never ends the process.
    PyObject* ran = PyRun_FileExFlags(fp, scriptPath.c_str(), Py_file_input, globals, globals, 1, nullptr);
    if (!ran) {
        reportPythonError();
        reportProcessExit(name);
        return false;
    }
    Py_DECREF(ran);
    PyObject* cls = PyObject_GetAttrString(main, className.c_str());
    if (!cls) {
        reportPythonError();
        return false;
    }
    if (!PyCallable_Check(cls)) {
        fprintf(stderr, ERROR_FORMAT("%s: %s is not callable\n"), name.c_str(), className.c_str());
        Py_DECREF(cls);
        return false;
    }
    PyObject* args = PyTuple_New(static_cast<Py_ssize_t>(words.size() + 1));
    bool ok = args != nullptr;
    if (ok) {
        context = newPyContext(module, nullptr, settings);
        ok = context != nullptr;
        if (ok) {
            Py_INCREF(context);
            PyTuple_SET_ITEM(args, 0, context);
        }
    }
    for (size_t i = 0; ok && i < words.size(); ++i) {
        // Words reach the script as python3 gives argv: bytes that are no UTF-8
        // (a Linux file name) become lone surrogates, which open() and os
        // functions turn back into the same bytes.
        PyObject* w = PyUnicode_DecodeUTF8(words[i], static_cast<Py_ssize_t>(strlen(words[i])), "surrogateescape");
        ok = w != nullptr;
        if (ok)
            PyTuple_SET_ITEM(args, static_cast<Py_ssize_t>(i + 1), w);
    }
    if (ok) {
        algoObject = PyObject_CallObject(cls, args);
        ok = algoObject != nullptr;
    }
    if (!ok)
        reportPythonError();
    Py_XDECREF(args);
    Py_DECREF(cls);
    if (reportProcessExit(name))
        ok = false;
    if (!ok)
        return false;
    bool traversal = PyObject_HasAttrString(algoObject, "engine");
    bool nonTraversal = PyObject_HasAttrString(algoObject, "run");
    modeMask = (traversal ? 3u : 0u) | (nonTraversal ? 4u : 0u);
    return true;
}

void PythonAlgo::endInterpreter()
{
    if (!sub)
        return;
    PyEval_RestoreThread(sub->threadState());
    // A thread of the script's that still runs keeps the sub-interpreter
    // from ending (the interpreter would abort the process): it is left as
    // it is, with the interpreter, until the process ends.
    if (sub->waitForScriptThreads(1.0) > 0) {
        PyEval_SaveThread();
        sub.release();
        return;
    }
    readFilesOf.erase(sub->interp);
    scriptOutputsOf.erase(sub->interp);
    Py_CLEAR(algoObject);
    Py_CLEAR(context);
    Py_CLEAR(module);
    PyThreadState* mine = sub->dropOtherThreadStates();
    Py_EndInterpreter(mine);
    PyThreadState_Swap(mainThreadState);
    PyEval_SaveThread();
    sub.reset();
    --liveAlgos;
}

PythonAlgo::~PythonAlgo()
{
    endInterpreter();
}

void PythonAlgo::init()
{
    int mode = settings->jobMode;
    if (!(modeMask & (1u << (static_cast<unsigned>(mode) % 32)))) {
        char text[256];
        if (static_cast<unsigned>(mode) > 2)
            snprintf(text, sizeof text, "%s unknown mode %d", className.c_str(), mode);
        else
            snprintf(text, sizeof text, "%s does not support %s mode, %s.%s() method is not defined", className.c_str(),
                     jobModeName(mode), className.c_str(), mode == JOB_NON_TRAVERSAL ? "run" : "engine");
        throw std::runtime_error(text);
    }
    Algo::init();
    PythonCall call(*sub);
    runOutputs = settings->runOutputs;
    inputIndexSlots = settings->inputIndexSlots;
    if (!settings->standardOutput.empty() && standardOutputTaken.empty())
        standardOutputTaken = settings->standardOutput;
    outputsChecked = true;
    callAndDrop(name, algoObject, "open", NAMED_TIMER("algo.open"));
}

void PythonAlgo::finish()
{
    PythonCall call(*sub);
    if (settings->jobMode == JOB_NON_TRAVERSAL)
        callAndDrop(name, algoObject, "run", NAMED_TIMER("algo.run"));
    callAndDrop(name, algoObject, "close", NAMED_TIMER("algo.close"));
    // The script is done: a thread of its own still running would write
    // after its outputs are in place, and would keep the interpreter from
    // ending. A thread about to end is given a moment.
    int left = sub->waitForScriptThreads(1.0);
    if (left > 0)
        THROW_ERROR(std::runtime_error,
                    "%s: script %s left %d thread(s) running after close(): join them before it returns\n",
                    name.c_str(), scriptPath.c_str(), left);
    // Its outputs are whole: they go in place with the run's.
    auto outputs = scriptOutputsOf.find(sub->interp);
    if (outputs != scriptOutputsOf.end())
        for (const ScriptOutput& out : outputs->second)
            completeOutput(out.staged);
}

void PythonAlgo::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    if (!result)
        return;
    Result* r = static_cast<Result*>(result);
    PythonCall call(*sub);
    PyObject* value = r->release();
    delete r;
    TimerScope scope(NAMED_TIMER("algo.accumulate"));
    PyObject* done = PyObject_CallMethod(algoObject, "accumulate", "(O)", value);
    Py_DECREF(value);
    if (!done || processExitsOf.count(sub->interp)) {
        Py_XDECREF(done);
        throwExecutionError(name);
    }
    Py_DECREF(done);
}

Algo::Engine* PythonAlgo::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

// ---- PythonAlgo::Engine ----------------------------------------------------

PythonAlgo::Engine::Engine(EngineContext* context, PythonAlgo* algo) : Algo::Engine(context, algo), owner(algo)
{
    PythonCall call(*algo->sub);
    pyContext = newPyContext(algo->module, algo->context, context);
    if (pyContext)
        engineObject = PyObject_CallMethod(algo->algoObject, "engine", "(O)", pyContext);
    if (engineObject && processExitsOf.count(algo->sub->interp))
        Py_CLEAR(engineObject);
    if (!engineObject) {
        Py_CLEAR(pyContext);
        throwExecutionError(algo->name);
    }
    // Reads fetched before the first shard point into a window that the
    // shard's start may clear.
    releaseContextBatches(pyContext);
}

PythonAlgo::Engine::~Engine()
{
    PythonCall call(*owner->sub);
    Py_CLEAR(engineObject);
    Py_CLEAR(pyContext);
}

void PythonAlgo::Engine::beginShard()
{
    Algo::Engine::beginShard();
    PythonCall call(*owner->sub);
    releaseContextBatches(pyContext);
    callAndDrop(owner->name, engineObject, "start", NAMED_TIMER("engine.start"));
    // The window moves after start: its reads must not outlive the call.
    releaseContextBatches(pyContext);
    uint32_t before = 0, after = 0;
    contextExtension(pyContext, before, after);
    spanStart = spanStart > before ? spanStart - before : 0;
    uint64_t end = static_cast<uint64_t>(spanEnd) + after;
    if (context->contig && end > context->contig->length)
        end = context->contig->length;
    spanEnd = static_cast<Locus>(std::min<uint64_t>(end, 0xffffffffu));
    setContextAdvancePosition(pyContext, spanStart);
}

// Frames a step's call for the depth_rows lines made ahead of it, on every
// way out; within the call's PythonCall.
class StepRowsScope {
public:
    StepRowsScope(PyObject* context, Locus from, Locus to) : context(context) { beginStepRows(context, from, to); }
    ~StepRowsScope() { endStepRows(context); }
    StepRowsScope(const StepRowsScope&) = delete;
    StepRowsScope& operator=(const StepRowsScope&) = delete;

private:
    PyObject* context;
};

// The step call's timer. Its processor time is sampled before the lock is
// taken and after it is given back (taking and giving it cost little of
// it), its wall time around the call alone by the clock that needs no
// system call: two samples of the thread's processor time under the lock
// were half of a step's time there, which every other engine waits for.
class StepTimer {
public:
    StepTimer() { sampleTimes(begin); }
    void callStarts() { wall0 = monotonicMicros(); }
    void callEnded() { wall = monotonicMicros() - wall0; }
    // Books the step; after the lock was given back.
    void book(NamedTimer* timer)
    {
        TimeSample end;
        sampleTimes(end);
        __atomic_add_fetch(&timer->user, end.user - begin.user, __ATOMIC_RELAXED);
        __atomic_add_fetch(&timer->sys, end.sys - begin.sys, __ATOMIC_RELAXED);
        __atomic_add_fetch(&timer->wall, wall, __ATOMIC_RELAXED);
        __atomic_add_fetch(&timer->calls, 1, __ATOMIC_RELAXED);
    }

private:
    static uint64_t monotonicMicros()
    {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    }

    TimeSample begin;
    uint64_t wall0 = 0, wall = 0;
};

void PythonAlgo::Engine::exec(Locus from, Locus to)
{
    makeStepRowsAhead(pyContext, from, to);
    StepTimer timer;
    {
        PythonCall call(*owner->sub);
        setContextAdvancePosition(pyContext, to);
        {
            StepRowsScope rows(pyContext, from, to);
            timer.callStarts();
            PyObject* result =
                callScript(owner->name, engineObject, "step", "ii", static_cast<int>(from), static_cast<int>(to));
            timer.callEnded();
            Py_DECREF(result);
        }
        spanStart = contextAdvancePosition(pyContext);
        releaseContextBatches(pyContext);
    }
    timer.book(NAMED_TIMER("engine.step"));
    // The window deletes the reads it has passed only when reads are
    // fetched: after a step whose script fetched none they would pile up
    // for the whole shard. A fetch that keeps nothing lets it delete them.
    if (context->reads && to > from) {
        context->reads->fetchReads(from, from + 1, 0xffffffffu, unused);
        context->reads->recycle(unused);
    }
}

Algo::Result* PythonAlgo::Engine::endShard()
{
    PythonCall call(*owner->sub);
    PyObject* value;
    {
        TimerScope scope(NAMED_TIMER("engine.stop"));
        value = callScript(owner->name, engineObject, "stop", nullptr);
    }
    releaseContextBatches(pyContext);
    return new Result(owner, value);
}

// ---- PythonAlgo::Result ----------------------------------------------------

PythonAlgo::Result::Result(PythonAlgo* algo, PyObject* value) : algo(algo), value(value)
{
    footprint = valueFootprint(value);
}

PythonAlgo::Result::~Result()
{
    // Normally the merge has taken the value; a result dropped unmerged
    // gives it back under the lock.
    if (value && algo->interpreter()) {
        PythonCall call(*algo->interpreter());
        Py_CLEAR(value);
    }
}

PyObject* PythonAlgo::Result::release()
{
    PyObject* v = value;
    value = nullptr;
    return v;
}

// ---- PythonAlgoBuilder -----------------------------------------------------

AlgoBuilder* tvPythonAlgoBuilder()
{
    static PythonAlgoBuilder builder;
    return &builder;
}

Algo* PythonAlgoBuilder::build(AlgoSettings* settings, int argc, char** argv)
{
    startInterpreter();
    return new PythonAlgo(settings, argc, argv);
}

void PythonAlgoBuilder::endOfRun()
{
    if (!mainThreadState || liveAlgos > 0)
        return;
    PyEval_RestoreThread(mainThreadState);
    Py_FinalizeEx();
    mainThreadState = nullptr;
}
