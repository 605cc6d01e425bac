// The type tarvesim.Context of the module (pymodule.h): a script's handle
// on the run, made for the algorithm and for each engine. Its methods that
// fetch reads and reference bases, make temporary and staged output names
// and move the window, its attributes (extension, fragment, contig, mode,
// read groups) and the calls the algorithm makes on it. Its counting methods
// (coverage, depth, base_rows, depth_rows) and the rows made ahead of a step
// are pycontextdepth.cpp's; the layout is in pymodule_internal.h.

#include "algo/python/embedded/pymodule_internal.h"

#include "algo/python/embedded/pymodule.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"

namespace pymodule {

// Dropping the batches lets the weak_ptr in every read object made from them lapse.
// fetchWindowReads does this before it moves the read cache, and releaseContextBatches gives code
// outside the namespace the same step.
void releaseBatches(PyContextObject* c)
{
    c->batches.clear();
}

// Sets ValueError and returns nullptr, so a caller can return the result directly. Callers test
// end < start, so an empty window with start equal to end passes.
PyObject* rangeError(const char* method, uint32_t start, uint32_t end)
{
    PyErr_Format(PyExc_ValueError, "%s: end %u is before start %u", method, end, start);
    return nullptr;
}

// The accepted arguments depend on the context: one with its own contig takes (start, end[,
// flags]) and leaves contig untouched, any other takes (contig, start, end[, flags]). Omitted
// flags keep the value the caller stored beforehand. Returns false with a Python exception set.
bool parseWindowArgs(PyContextObject* self, PyObject* args, const char* method, std::string& contig, unsigned& start,
                     unsigned& end, unsigned& flags)
{
    // The text after the colon in a format is the function name that PyArg_ParseTuple puts in its
    // error messages.
    std::string withContig = std::string("O&O&O&|I:") + method, withoutContig = std::string("O&O&|I:") + method;
    if (hasContig(self))
        return PyArg_ParseTuple(args, withoutContig.c_str(), toPosition, &start, toPosition, &end, &flags);
    return PyArg_ParseTuple(args, withContig.c_str(), toBytes, &contig, toPosition, &start, toPosition, &end, &flags);
}

// Fills reads in one of two ways. With a contig of its own, the context reads from the cache where
// it already stands and ignores the contig argument. Without one, the cache is first moved to the
// requested window.
void fetchWindowReads(PyContextObject* self, ReadCache* source, const std::string& contig, unsigned start, unsigned end,
                      unsigned flags, std::vector<Read*>& reads)
{
    reads.clear();
    if (!hasContig(self)) {
        // Must come before the cache moves: batches hold plain Read pointers obtained from the
        // earlier window.
        releaseBatches(self);
        // Batches are stamped with this counter in contextFetchReadsImpl, so a stamp that differs
        // from the current value marks a batch made before the shared cache moved.
        if (self->shared)
            ++sharedWindowEpoch;
        if (source->setContig(contig.c_str()))
            source->advance(start, end);
    }
    // A context without a contig fetches only if the cache has a current contig; otherwise reads
    // stays empty from the clear above.
    if (source->curContig >= 0 || hasContig(self))
        source->fetchReads(start, end, flags, reads);
}

namespace {

// Undoes newPyContext. The deque and StepRows were built by placement new in memory from tp_alloc,
// so their destructors must be called by hand before tp_free. The record is not released here, as
// the context only borrows it.
void contextDealloc(PyObject* o)
{
    PyContextObject* self = asContext(o);
    PyTypeObject* type = Py_TYPE(o);
    Py_CLEAR(self->readGroups);
    self->batches.~deque<std::shared_ptr<ReadBatch>>();
    self->stepRows.~StepRows();
    type->tp_free(o);
    // An instance of a heap type holds a reference to its type. It is dropped last, through the
    // pointer saved above, because o is already freed.
    Py_DECREF(type);
}

// The read groups of the merged inputs, in merged order: per group a
// read-only mapping of its @RG tags to their values.
PyObject* makeReadGroupTuple(const ReadCache& reads)
{
    const std::vector<InputReadGroup>& groups = reads.inputSet->readGroups;
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(groups.size()));
    if (!tuple)
        return nullptr;
    for (size_t k = 0; k < groups.size(); ++k) {
        PyObject* dict = PyDict_New();
        if (!dict) {
            Py_DECREF(tuple);
            return nullptr;
        }
        for (const auto& tag : groups[k].tags) {
            // PyDict_SetItem takes its own references, so key and value are released on success
            // and failure alike; Py_XDECREF copes with whichever could not be made.
            PyObject* key = latin1(tag.first.data(), tag.first.size());
            PyObject* value = latin1(tag.second.data(), tag.second.size());
            int failed = !key || !value || PyDict_SetItem(dict, key, value) < 0;
            Py_XDECREF(key);
            Py_XDECREF(value);
            if (failed) {
                Py_DECREF(dict);
                Py_DECREF(tuple);
                return nullptr;
            }
        }
        // The proxy keeps the dict alive, so the local reference can go at once, and scripts
        // cannot change the tags through it.
        PyObject* proxy = PyDictProxy_New(dict);
        Py_DECREF(dict);
        if (!proxy) {
            Py_DECREF(tuple);
            return nullptr;
        }
        // A group goes to the slot its index names, or to its own place k if the index is out of
        // range. With three groups of index 0, 2 and 2, the third replaces the second in slot 2
        // and slot 1 stays empty.
        Py_ssize_t at = groups[k].index >= 0 && static_cast<size_t>(groups[k].index) < groups.size()
                            ? groups[k].index
                            : static_cast<Py_ssize_t>(k);
        // PyTuple_SET_ITEM does not release what the slot held, so a group replaced by a duplicate
        // index is released here.
        PyObject* old = PyTuple_GET_ITEM(tuple, at);
        Py_XDECREF(old);
        PyTuple_SET_ITEM(tuple, at, proxy);
    }
    // Slots no group claimed are still NULL, which must not reach a script, so they become None.
    for (size_t k = 0; k < groups.size(); ++k) {
        if (!PyTuple_GET_ITEM(tuple, k)) {
            Py_INCREF(Py_None);
            PyTuple_SET_ITEM(tuple, k, Py_None);
        }
    }
    return tuple;
}

// Returns a list of read objects that refer by index into one ReadBatch. The context owns the
// batch and the objects hold only weak pointers, so releasing it invalidates them together.
// Without a read source the result is None, not an empty list, but malformed arguments still raise
// first.
PyObject* contextFetchReadsImpl(PyObject* o, PyObject* args)
{
    PyContextObject* self = asContext(o);
    std::string contig;
    unsigned start = 0, end = 0, flags = 1796;
    if (!parseWindowArgs(self, args, "fetch_reads", contig, start, end, flags))
        return nullptr;
    ReadCache* source = self->record->reads;
    if (!source)
        Py_RETURN_NONE;
    if (end < start)
        return rangeError("fetch_reads", start, end);
    auto batch = std::make_shared<ReadBatch>();
    {
        NativeWork work(self->shared);
        fetchWindowReads(self, source, contig, start, end, flags, batch->reads);
    }
    batch->shared = self->shared;
    // Taken after the fetch, since fetchWindowReads may itself have advanced the epoch.
    batch->epoch = sharedWindowEpoch;
    PyObject* list = PyList_New(0);
    // Returns nullptr if the list could not be made; an empty result needs no batch kept.
    if (!list || batch->reads.empty())
        return list;
    PyTypeObject* readType = stateOfType(Py_TYPE(o))->readType;
    for (size_t i = 0; i < batch->reads.size(); ++i) {
        PyObject* r = readType->tp_alloc(readType, 0);
        if (!r) {
            Py_DECREF(list);
            return nullptr;
        }
        PyReadObject* pr = asRead(r);
        // Each read keeps its context alive. This forms no reference cycle, because the context
        // holds the batches and not the Python read objects.
        Py_INCREF(o);
        pr->owner = o;
        // tp_alloc gives raw zeroed memory, so the weak_ptr has to be constructed in place before
        // anything uses or destroys it.
        new (&pr->batch) std::weak_ptr<ReadBatch>(batch);
        pr->index = static_cast<uint32_t>(i);
        int failed = PyList_Append(list, r);
        // The list took its own reference, so this one is dropped whether or not the append
        // succeeded.
        Py_DECREF(r);
        if (failed < 0) {
            Py_DECREF(list);
            return nullptr;
        }
    }
    // Handed over only once every object exists; on the earlier error returns the local shared_ptr
    // frees the batch.
    self->batches.push_back(std::move(batch));
    return list;
}

PyObject* contextFetchRefImpl(PyObject* o, PyObject* args)
{
    PyContextObject* self = asContext(o);
    std::string contig;
    unsigned start = 0, end = 0;
    if (hasContig(self)) {
        if (!PyArg_ParseTuple(args, "O&O&:fetch_ref", toPosition, &start, toPosition, &end))
            return nullptr;
        contig = self->record->contig->name;
    } else if (!PyArg_ParseTuple(args, "O&O&O&:fetch_ref", toBytes, &contig, toPosition, &start, toPosition, &end)) {
        return nullptr;
    }
    FAHandle* ref = self->record->ref;
    if (!ref)
        Py_RETURN_NONE;
    if (end < start)
        return rangeError("fetch_ref", start, end);
    const FaiEntry* entry = ref->entry(contig.c_str());
    if (!entry) {
        PyErr_Format(PyExc_SystemError, "fetch_ref: contig %s is not in the reference", contig.c_str());
        return nullptr;
    }
    // Clips the end to the contig: on a contig of 1000 bases, a request for 990 to 1010 gives stop
    // 1000 and a 10-byte buffer. A start at or past the stop gives an empty string without any
    // read.
    uint32_t stop = std::min<uint32_t>(end, entry->length);
    // One buffer per thread, kept between calls so that its capacity is reused.
    static thread_local std::string buffer;
    buffer.resize(start < stop ? stop - start : 0);
    int n = 0;
    if (!buffer.empty()) {
        NativeWork work(self->shared);
        n = ref->fetch(contig.c_str(), start, stop, &buffer[0]);
    }
    // A negative count means the read failed. The message gives the end the script asked for, not
    // the clipped one.
    if (n < 0) {
        PyErr_Format(PyExc_SystemError, "fetch_ref: failed to read %s:%u-%u from the reference %s: %s", contig.c_str(),
                     start, end, ref->path().c_str(), ref->failure().c_str());
        return nullptr;
    }
    return latin1(buffer.data(), static_cast<size_t>(n));
}

// A C++ exception must not cross the interpreter's frames: a failure of
// the native work (a damaged record while the window moves, no memory)
// becomes the script's exception.
template <PyObject* (*impl)(PyObject*, PyObject*)>
PyObject* guarded(PyObject* o, PyObject* args)
{
    try {
        return impl(o, args);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so it has to be caught first to become
        // MemoryError rather than RuntimeError.
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        std::string text = e.what();
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        return nullptr;
    }
}

PyObject* contextTempfile(PyObject* o, PyObject* args)
{
    PyContextObject* self = asContext(o);
    const char* name = nullptr;
    int slen = -1;
    if (!PyArg_ParseTuple(args, "s|i:tempfile", &name, &slen))
        return nullptr;
    std::string file(name);
    size_t slash = file.rfind('/');
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    // The argument count tells an omitted length from an explicit negative one, which falls
    // through to the ValueError below. For "out/a.vcf.gz" the base is "a.vcf.gz" and the suffix
    // ".gz", so slen is 3; a name whose only dot comes first, such as ".rc", gets 0.
    if (slen < 0 && PyTuple_GET_SIZE(args) < 2) {
        // The extension stays: the suffix runs from the last "." on.
        size_t dot = base.rfind('.');
        slen = dot == std::string::npos || dot == 0 ? 0 : static_cast<int>(base.size() - dot);
    }
    // At least one character must remain before the suffix. This also rejects a name ending in a
    // slash, whose base is empty.
    if (slen < 0 || static_cast<size_t>(slen) >= base.size()) {
        PyErr_Format(PyExc_ValueError, "tempfile: suffix length %d leaves nothing of the name '%s'", slen, name);
        return nullptr;
    }
    std::string dir = self->record->tempDir.empty() ? std::string(".") : self->record->tempDir;
    std::string path;
    // Handled here rather than by guarded, so that a failure reaches the script as OSError instead
    // of RuntimeError.
    try {
        path = Algo::tempfile(dir, file, slen);
    } catch (const std::exception& e) {
        std::string text = e.what();
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        PyErr_SetString(PyExc_OSError, text.c_str());
        return nullptr;
    }
    return PyUnicode_DecodeFSDefault(path.c_str());
}

PyObject* contextOutput(PyObject*, PyObject* args)
{
    PyObject* path = nullptr;
    if (!PyArg_ParseTuple(args, "O:output", &path))
        return nullptr;
    return stageScriptOutput(path);
}

// Only records the position; the cache does not move here. Code outside reads the value through
// contextAdvancePosition.
PyObject* contextAdvance(PyObject* o, PyObject* args)
{
    unsigned position = 0;
    if (!PyArg_ParseTuple(args, "O&:advance", toPosition, &position))
        return nullptr;
    asContext(o)->advancePosition = position;
    Py_RETURN_NONE;
}

PyObject* getExtension(PyObject* o, void*)
{
    PyContextObject* self = asContext(o);
    return Py_BuildValue("(II)", self->extBefore, self->extAfter);
}

// Both values are checked before either is stored, so a rejected assignment leaves the old
// extension whole. A null value is how Python asks for deletion.
int setExtension(PyObject* o, PyObject* value, void*)
{
    PyContextObject* self = asContext(o);
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Cannot delete the extension attribute");
        return -1;
    }
    if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 2) {
        PyErr_SetString(PyExc_TypeError, "The extension attribute value must be a tuple of size 2");
        return -1;
    }
    PyObject* a = PyTuple_GET_ITEM(value, 0);
    PyObject* b = PyTuple_GET_ITEM(value, 1);
    if (!PyLong_Check(a) || !PyLong_Check(b)) {
        PyErr_SetString(PyExc_TypeError, "The extension attribute values must be integers");
        return -1;
    }
    // Any int, kept to its low 32 bits.
    self->extBefore = static_cast<uint32_t>(PyLong_AsUnsignedLongMask(a));
    self->extAfter = static_cast<uint32_t>(PyLong_AsUnsignedLongMask(b));
    return 0;
}

PyObject* getFragment(PyObject* o, void*)
{
    PyContextObject* self = asContext(o);
    if (!hasContig(self) || !self->record->shard.contig)
        Py_RETURN_NONE;
    const Shard& s = self->record->shard;
    // "N" hands the new string reference over to the tuple, where "O" would add another and leak
    // it.
    return Py_BuildValue("(NII)", latin1OrNone(s.contig), s.start, s.end);
}

// The third item is the contig's length, unlike getFragment, whose third item is an end position.
PyObject* getContig(PyObject* o, void*)
{
    PyContextObject* self = asContext(o);
    if (!hasContig(self))
        Py_RETURN_NONE;
    const Contig* c = self->record->contig;
    return Py_BuildValue("(NII)", latin1OrNone(c->name), c->start, c->length);
}

PyObject* getMode(PyObject* o, void*)
{
    switch (asContext(o)->record->jobMode) {
    case JOB_TRAVERSAL:
        return PyUnicode_FromString("unsharded");
    case JOB_SHARDED_TRAVERSAL:
        return PyUnicode_FromString("sharded");
    case JOB_NON_TRAVERSAL:
        return PyUnicode_FromString("passthru");
    case JOB_HELP:
        return PyUnicode_FromString("help");
    default:
        Py_RETURN_NONE;
    }
}

// None stands for a run without a read source as well as for a tuple that could not be built in
// newPyContext.
PyObject* getReadGroups(PyObject* o, void*)
{
    PyObject* groups = asContext(o)->readGroups;
    if (!groups)
        Py_RETURN_NONE;
    Py_INCREF(groups);
    return groups;
}

// Methods whose work may throw go through guarded, except tempfile, which catches for itself. The
// type's method descriptors point into this table, so it must have static lifetime.
PyMethodDef contextMethods[] = {
    {"advance", contextAdvance, METH_VARARGS, "Advance the read cache"},
    {"fetch_ref", guarded<contextFetchRefImpl>, METH_VARARGS, "Fetch the reference sequence"},
    {"fetch_reads", guarded<contextFetchReadsImpl>, METH_VARARGS, "Fetch reads"},
    {"coverage", guarded<contextCoverageImpl>, METH_VARARGS, "Compute depth coverage"},
    {"depth", guarded<contextDepthImpl>, METH_VARARGS, "Depth of the window's reads as an array('I')"},
    {"base_rows", guarded<contextBaseRowsImpl>, METH_VARARGS, "Contig, 1-based position and value lines"},
    {"depth_rows", guarded<contextDepthRowsImpl>, METH_VARARGS, "base_rows of depth, in one call"},
    {"tempfile", contextTempfile, METH_VARARGS, "Create tempory file"},
    {"output", guarded<contextOutput>, METH_VARARGS, "The name to write an output under until the run succeeds"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef contextGetSet[] = {
    {"extension", getExtension, setExtension, "Read cache extension", nullptr},
    {"fragment", getFragment, nullptr, "Current fragment", nullptr},
    {"contig", getContig, nullptr, "Current contig", nullptr},
    {"mode", getMode, nullptr, "Job mode", nullptr},
    {"read_groups", getReadGroups, nullptr, "List of all read groups", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot contextSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(contextDealloc)},
    {Py_tp_doc, const_cast<char*>("Context objects")},
    {Py_tp_methods, contextMethods},
    {Py_tp_getset, contextGetSet},
    {0, nullptr},
};

}  // namespace

// Scripts cannot instantiate the type: an object is usable only after newPyContext has constructed
// its C++ members and set its record.
PyType_Spec contextSpec = {
    "tarvesim.Context",
    sizeof(PyContextObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    contextSlots,
};

}  // namespace pymodule

// Returns a new reference, or nullptr with an exception set. With a parent, the context copies the
// parent's extension, so later changes to either do not affect the other, and shares its read
// group tuple. Without one, it is the shared context and builds that tuple. The record is borrowed
// and must outlive the context.
PyObject* newPyContext(PyObject* module, PyObject* parent, AlgoSettings* record)
{
    using namespace pymodule;
    ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!state || !state->contextType) {
        PyErr_SetString(PyExc_SystemError, "module tarvesim is not initialised");
        return nullptr;
    }
    PyTypeObject* type = state->contextType;
    PyObject* o = type->tp_alloc(type, 0);
    if (!o)
        return nullptr;
    PyContextObject* c = asContext(o);
    c->record = record;
    c->advancePosition = 0;
    // tp_alloc only zeroes memory, so these two members are constructed in place; contextDealloc
    // destroys them.
    new (&c->batches) std::deque<std::shared_ptr<ReadBatch>>();
    new (&c->stepRows) StepRows();
    if (parent) {
        PyContextObject* p = asContext(parent);
        c->extBefore = p->extBefore;
        c->extAfter = p->extAfter;
        c->readGroups = p->readGroups;
        Py_XINCREF(c->readGroups);
        c->shared = false;
    } else {
        c->extBefore = c->extAfter = 0;
        c->shared = true;
        c->readGroups = nullptr;
        if (record->reads) {
            c->readGroups = makeReadGroupTuple(*record->reads);
            if (!c->readGroups) {
                // Without its read groups the Context still serves.
                PyErr_Print();
            }
        }
    }
    return o;
}

void releaseContextBatches(PyObject* context)
{
    pymodule::releaseBatches(pymodule::asContext(context));
}

void contextExtension(PyObject* context, uint32_t& before, uint32_t& after)
{
    before = pymodule::asContext(context)->extBefore;
    after = pymodule::asContext(context)->extAfter;
}

uint32_t contextAdvancePosition(PyObject* context)
{
    return pymodule::asContext(context)->advancePosition;
}

void setContextAdvancePosition(PyObject* context, uint32_t position)
{
    pymodule::asContext(context)->advancePosition = position;
}
