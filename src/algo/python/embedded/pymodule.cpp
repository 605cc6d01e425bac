#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "algo/python/embedded/pymodule.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/endian.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/bam/cigar.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"

namespace {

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
uint64_t sharedWindowEpoch = 0;
// The driver's read source and reference reader are one for all
// algorithm-level Contexts; their use is serialized here (with the
// interpreter lock kept, so no Read object of the shared source can be
// read while the window moves).
std::mutex sharedSourceMutex;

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

PyContextObject* asContext(PyObject* o)
{
    return reinterpret_cast<PyContextObject*>(o);
}

PyReadObject* asRead(PyObject* o)
{
    return reinterpret_cast<PyReadObject*>(o);
}

ModuleState* stateOfType(PyTypeObject* type)
{
    return static_cast<ModuleState*>(PyType_GetModuleState(type));
}

// Texts of the run (names, bases, tags) are bytes; scripts see them as str
// with one character per byte.
PyObject* latin1(const char* text, size_t n)
{
    return PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(n), nullptr);
}

PyObject* latin1OrNone(const char* text)
{
    if (!text)
        Py_RETURN_NONE;
    return latin1(text, strlen(text));
}

// "O&" converter: a str argument as its bytes, one per character.
int toBytes(PyObject* o, void* out)
{
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "a str is required, not %.100s", Py_TYPE(o)->tp_name);
        return 0;
    }
    PyObject* bytes = PyUnicode_AsLatin1String(o);
    if (!bytes)
        return 0;
    static_cast<std::string*>(out)->assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return 1;
}

// A 0-based position argument. The "I" format would wrap it modulo 2^32
// without a word (2**40 became 0, an empty window), so a negative value is
// refused and one past the 32-bit positions means "to the end", as the
// largest does.
int toPosition(PyObject* o, void* out)
{
    PyObject* index = PyNumber_Index(o);
    if (!index)
        return 0;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred())
        return 0;
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        PyErr_Format(PyExc_ValueError, "position %S is negative", o);
        return 0;
    }
    *static_cast<unsigned*>(out) = overflow > 0 || v > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(v);
    return 1;
}

bool hasContig(const PyContextObject* c)
{
    return c->record->contig != nullptr;
}

// ---- Read objects ----------------------------------------------------------

// The read behind a Read object, or null with RuntimeError when its batch
// has been released.
const Read* resolvePyRead(PyReadObject* self)
{
    std::shared_ptr<ReadBatch> batch = self->batch.lock();
    if (!batch || (batch->shared && batch->epoch != sharedWindowEpoch) || self->index >= batch->reads.size()) {
        PyErr_SetString(PyExc_RuntimeError, "The read has been purged");
        return nullptr;
    }
    return batch->reads[self->index];
}

void readDealloc(PyObject* o)
{
    PyReadObject* self = asRead(o);
    PyTypeObject* type = Py_TYPE(o);
    Py_CLEAR(self->basesCache);
    Py_CLEAR(self->qualsCache);
    Py_CLEAR(self->cigarBlocksCache);
    self->batch.~weak_ptr<ReadBatch>();
    Py_CLEAR(self->owner);
    type->tp_free(o);
    Py_DECREF(type);
}

#define RESOLVE(self, read)                                                                                            \
    const Read* read = resolvePyRead(asRead(self));                                                                    \
    if (!read)                                                                                                         \
        return nullptr;

PyObject* readName(PyObject* self, void*)
{
    RESOLVE(self, read);
    return latin1OrNone(read->name);
}

PyObject* readGroup(PyObject* self, void*)
{
    RESOLVE(self, read);
    if (!read->readGroup)
        Py_RETURN_NONE;
    PyObject* groups = asContext(asRead(self)->owner)->readGroups;
    if (!groups)
        Py_RETURN_NONE;
    PyObject* item = PyTuple_GetItem(groups, read->readGroup->index);
    Py_XINCREF(item);
    return item;
}

PyObject* readBases(PyObject* self, void*)
{
    RESOLVE(self, read);
    PyReadObject* r = asRead(self);
    if (!r->basesCache) {
        const char* bases = read->length > 0 ? read->bases() : nullptr;
        if (!bases)
            Py_RETURN_NONE;
        r->basesCache = latin1(bases, static_cast<size_t>(read->length));
        if (!r->basesCache)
            return nullptr;
    }
    Py_INCREF(r->basesCache);
    return r->basesCache;
}

PyObject* readQuals(PyObject* self, void*)
{
    RESOLVE(self, read);
    PyReadObject* r = asRead(self);
    if (!r->qualsCache) {
        const uint8_t* quals = read->length > 0 ? read->quals() : nullptr;
        if (!quals)
            Py_RETURN_NONE;
        r->qualsCache = PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(quals), read->length);
        if (!r->qualsCache)
            return nullptr;
    }
    Py_INCREF(r->qualsCache);
    return r->qualsCache;
}

PyObject* readFlags(PyObject* self, void*)
{
    RESOLVE(self, read);
    return PyLong_FromLong(read->flag);
}

PyObject* readCigar(PyObject* self, void*)
{
    RESOLVE(self, read);
    std::string cigar = read->getCigarString();
    return latin1(cigar.data(), cigar.size());
}

PyObject* readCigarBlocks(PyObject* self, void*)
{
    RESOLVE(self, read);
    PyReadObject* r = asRead(self);
    if (!r->cigarBlocksCache) {
        PyObject* list = PyList_New(0);
        if (!list)
            return nullptr;
        // Every operation but hard clips, zero-length ones and padding
        // included, with its reference and read span.
        uint32_t ref = read->pos, query = 0;
        for (int32_t i = 0; i < read->nCigar; ++i) {
            int op = cigarOpOf(read->cigar[i]);
            uint32_t n = cigarLenOf(read->cigar[i]);
            if (op == CIGAR_HARD)
                continue;
            uint32_t ref0 = ref, query0 = query;
            if (consumesRef(op))
                ref += n;
            if (consumesRead(op))
                query += n;
            PyObject* block = Py_BuildValue("(CIIII)", cigarLetter(op), ref0, ref, query0, query);
            if (!block || PyList_Append(list, block) < 0) {
                Py_XDECREF(block);
                Py_DECREF(list);
                return nullptr;
            }
            Py_DECREF(block);
        }
        r->cigarBlocksCache = list;
    }
    Py_INCREF(r->cigarBlocksCache);
    return r->cigarBlocksCache;
}

PyObject* readChr(PyObject* self, void*)
{
    RESOLVE(self, read);
    return latin1OrNone(read->contigName());
}

PyObject* readStart(PyObject* self, void*)
{
    RESOLVE(self, read);
    return PyLong_FromUnsignedLong(read->pos);
}

PyObject* readEnd(PyObject* self, void*)
{
    RESOLVE(self, read);
    return PyLong_FromUnsignedLong(read->end);
}

PyObject* readMateChr(PyObject* self, void*)
{
    RESOLVE(self, read);
    return latin1OrNone(read->mateContigName());
}

PyObject* readMateStart(PyObject* self, void*)
{
    RESOLVE(self, read);
    return PyLong_FromUnsignedLong(static_cast<uint32_t>(read->mpos));
}

PyObject* readInsertSize(PyObject* self, void*)
{
    RESOLVE(self, read);
    return PyLong_FromLong(read->isize);
}

PyObject* readMapQual(PyObject* self, void*)
{
    RESOLVE(self, read);
    return PyLong_FromLong(read->mapq);
}

// Arrays nest at most this deep (the format has none nested at all).
const int maxAuxDepth = 8;

PyObject* auxPastEnd()
{
    PyErr_SetString(PyExc_ValueError, "Auxiliary data runs past the end of the read record");
    return nullptr;
}

// The value of type `type` at *p, which must end by `end`; *p moves past it.
PyObject* decodeAuxValue(char type, const uint8_t*& p, const uint8_t* end, int depth = 0)
{
    size_t left = static_cast<size_t>(end - p);
    size_t width = 0;
    switch (type) {
    case 'A':
    case 'c':
    case 'C':
        width = 1;
        break;
    case 's':
    case 'S':
        width = 2;
        break;
    case 'i':
    case 'I':
    case 'f':
    case 'F':
        width = 4;
        break;
    case 'd':
    case 'D':
        width = 8;
        break;
    case 'Z':
    case 'H':
    case 'B':
        break;
    default:
        PyErr_Format(PyExc_TypeError, "Unknown auxiliary data type '%c'", type);
        return nullptr;
    }
    if (width > left)
        return auxPastEnd();
    const uint8_t* v = p;
    p += width;
    switch (type) {
    case 'A':
        return latin1(reinterpret_cast<const char*>(v), 1);
    case 'c':
        return PyLong_FromLong(static_cast<int8_t>(v[0]));
    case 'C':
        return PyLong_FromLong(v[0]);
    case 's':
        return PyLong_FromLong(static_cast<int16_t>(loadLE16(v)));
    case 'S':
        return PyLong_FromLong(loadLE16(v));
    case 'i':
        return PyLong_FromLong(static_cast<int32_t>(loadLE32(v)));
    case 'I':
        return PyLong_FromUnsignedLong(loadLE32(v));
    case 'f':
    case 'F': {
        uint32_t bits = loadLE32(v);
        float f;
        memcpy(&f, &bits, 4);
        return PyFloat_FromDouble(f);
    }
    case 'd':
    case 'D': {
        uint64_t bits = loadLE64(v);
        double d;
        memcpy(&d, &bits, 8);
        return PyFloat_FromDouble(d);
    }
    case 'Z':
    case 'H': {
        const void* nul = memchr(v, 0, left);
        if (!nul)
            return auxPastEnd();
        size_t n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - v);
        p = v + n + 1;
        return latin1(reinterpret_cast<const char*>(v), n);
    }
    default:
        break;
    }
    // B: subtype letter, signed 32-bit count, the values.
    if (left < 5)
        return auxPastEnd();
    if (depth >= maxAuxDepth) {
        PyErr_SetString(PyExc_ValueError, "Auxiliary arrays nest too deeply");
        return nullptr;
    }
    char sub = static_cast<char>(v[0]);
    int32_t count = static_cast<int32_t>(loadLE32(v + 1));
    p = v + 5;
    if (count < 0 || static_cast<uint64_t>(count) > static_cast<size_t>(end - p))
        return auxPastEnd();
    PyObject* tuple = PyTuple_New(count);
    if (!tuple)
        return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        PyObject* item = decodeAuxValue(sub, p, end, depth + 1);
        if (!item) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, i, item);
    }
    return tuple;
}

PyObject* readAux(PyObject* self, PyObject* args)
{
    const char* tag = nullptr;
    if (!PyArg_ParseTuple(args, "|s:aux", &tag))
        return nullptr;
    RESOLVE(self, read);
    const BAMRead* bam = dynamic_cast<const BAMRead*>(read);
    if (!bam)
        Py_RETURN_NONE;
    const BamRecord& rec = bam->record;
    const uint8_t* end = rec.data + rec.dataLen;
    if (tag) {
        if (strlen(tag) != 2)
            Py_RETURN_NONE;
        const uint8_t* field = rec.findAux(tag);
        if (!field)
            Py_RETURN_NONE;
        const uint8_t* p = field + 1;
        return decodeAuxValue(static_cast<char>(field[0]), p, end);
    }
    PyObject* list = PyList_New(0);
    if (!list)
        return nullptr;
    const uint8_t* p = rec.quals() + rec.seqLen;
    while (p < end) {
        if (end - p < 3) {
            Py_DECREF(list);
            return auxPastEnd();
        }
        PyObject* key = latin1(reinterpret_cast<const char*>(p), 2);
        char type = static_cast<char>(p[2]);
        p += 3;
        PyObject* value = key ? decodeAuxValue(type, p, end) : nullptr;
        PyObject* pair = value ? Py_BuildValue("(OO)", key, value) : nullptr;
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (!pair || PyList_Append(list, pair) < 0) {
            Py_XDECREF(pair);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(pair);
    }
    return list;
}

PyGetSetDef readGetSet[] = {
    {"name", readName, nullptr, "read name", nullptr},
    {"group", readGroup, nullptr, "read group", nullptr},
    {"bases", readBases, nullptr, "bases", nullptr},
    {"quals", readQuals, nullptr, "quals", nullptr},
    {"flags", readFlags, nullptr, "flags", nullptr},
    {"cigar", readCigar, nullptr, "cigar", nullptr},
    {"cigar_blocks", readCigarBlocks, nullptr, "cigar blocks", nullptr},
    {"chr", readChr, nullptr, "chr", nullptr},
    {"start", readStart, nullptr, "start", nullptr},
    {"end", readEnd, nullptr, "end", nullptr},
    {"mate_chr", readMateChr, nullptr, "mate_chr", nullptr},
    {"mate_start", readMateStart, nullptr, "mate_start", nullptr},
    {"insert_size", readInsertSize, nullptr, "insert_size", nullptr},
    {"map_qual", readMapQual, nullptr, "map_qual", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef readMethods[] = {
    {"aux", readAux, METH_VARARGS, "Auxiliary data"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot readSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(readDealloc)},
    {Py_tp_doc, const_cast<char*>("Read objects")},
    {Py_tp_getset, readGetSet},
    {Py_tp_methods, readMethods},
    {0, nullptr},
};

PyType_Spec readSpec = {
    "tarvesim.Read",
    sizeof(PyReadObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    readSlots,
};

// ---- Context objects -------------------------------------------------------

void releaseBatches(PyContextObject* c)
{
    c->batches.clear();
}

void contextDealloc(PyObject* o)
{
    PyContextObject* self = asContext(o);
    PyTypeObject* type = Py_TYPE(o);
    Py_CLEAR(self->readGroups);
    self->batches.~deque<std::shared_ptr<ReadBatch>>();
    self->stepRows.~StepRows();
    type->tp_free(o);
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
        PyObject* proxy = PyDictProxy_New(dict);
        Py_DECREF(dict);
        if (!proxy) {
            Py_DECREF(tuple);
            return nullptr;
        }
        Py_ssize_t at = groups[k].index >= 0 && static_cast<size_t>(groups[k].index) < groups.size()
                            ? groups[k].index
                            : static_cast<Py_ssize_t>(k);
        PyObject* old = PyTuple_GET_ITEM(tuple, at);
        Py_XDECREF(old);
        PyTuple_SET_ITEM(tuple, at, proxy);
    }
    for (size_t k = 0; k < groups.size(); ++k) {
        if (!PyTuple_GET_ITEM(tuple, k)) {
            Py_INCREF(Py_None);
            PyTuple_SET_ITEM(tuple, k, Py_None);
        }
    }
    return tuple;
}

PyObject* rangeError(const char* method, uint32_t start, uint32_t end)
{
    PyErr_Format(PyExc_ValueError, "%s: end %u is before start %u", method, end, start);
    return nullptr;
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

// The arguments of fetch_reads and depth: [contig,] start, end[, flags]
// (the contig only on a Context without a current contig). False with the
// Python error set.
bool parseWindowArgs(PyContextObject* self, PyObject* args, const char* method, std::string& contig, unsigned& start,
                     unsigned& end, unsigned& flags)
{
    std::string withContig = std::string("O&O&O&|I:") + method, withoutContig = std::string("O&O&|I:") + method;
    if (hasContig(self))
        return PyArg_ParseTuple(args, withoutContig.c_str(), toPosition, &start, toPosition, &end, &flags);
    return PyArg_ParseTuple(args, withContig.c_str(), toBytes, &contig, toPosition, &start, toPosition, &end, &flags);
}

// The window's reads overlapping [start, end) that `flags` keeps, into
// `reads`; call inside NativeWork. Without a current contig the source
// moves to `contig` first, which purges every Read object of this Context
// (and of every algorithm-level Context when the source is the driver's).
void fetchWindowReads(PyContextObject* self, ReadCache* source, const std::string& contig, unsigned start, unsigned end,
                      unsigned flags, std::vector<Read*>& reads)
{
    reads.clear();
    if (!hasContig(self)) {
        releaseBatches(self);
        if (self->shared)
            ++sharedWindowEpoch;
        if (source->setContig(contig.c_str()))
            source->advance(start, end);
    }
    if (source->curContig >= 0 || hasContig(self))
        source->fetchReads(start, end, flags, reads);
}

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
    batch->epoch = sharedWindowEpoch;
    PyObject* list = PyList_New(0);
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
        Py_INCREF(o);
        pr->owner = o;
        new (&pr->batch) std::weak_ptr<ReadBatch>(batch);
        pr->index = static_cast<uint32_t>(i);
        int failed = PyList_Append(list, r);
        Py_DECREF(r);
        if (failed < 0) {
            Py_DECREF(list);
            return nullptr;
        }
    }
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
    uint32_t stop = std::min<uint32_t>(end, entry->length);
    static thread_local std::string buffer;
    buffer.resize(start < stop ? stop - start : 0);
    int n = 0;
    if (!buffer.empty()) {
        NativeWork work(self->shared);
        n = ref->fetch(contig.c_str(), start, stop, &buffer[0]);
    }
    if (n < 0) {
        PyErr_Format(PyExc_SystemError, "fetch_ref: failed to read %s:%u-%u from the reference %s: %s", contig.c_str(),
                     start, end, ref->path().c_str(), ref->failure().c_str());
        return nullptr;
    }
    return latin1(buffer.data(), static_cast<size_t>(n));
}

// Where a span a script counts over may end: the length of its contig (an
// engine Context's current one, else the named contig, else the longest
// contig of the run), so coverage(0, 2**40, reads) asks for no more
// counters than a contig has bases.
uint32_t contigBound(const PyContextObject* c, const std::string& contig)
{
    const AlgoSettings* r = c->record;
    if (r->contig)
        return r->contig->length;
    uint32_t longest = 0;
    if (r->reads && r->reads->inputSet)
        for (const Contig& k : r->reads->inputSet->contigs) {
            if (!contig.empty() && contig == k.name)
                return k.length;
            longest = std::max(longest, k.length);
        }
    if (r->ref && r->ref->table())
        for (const auto& e : r->ref->table()->entries) {
            if (!contig.empty() && contig == e.first)
                return e.second.length;
            longest = std::max(longest, e.second.length);
        }
    return longest;
}

// Adds 1 over [start, end) for every aligned base (M, = or X) of `reads`.
void countCoverage(const std::vector<const Read*>& reads, uint32_t start, uint32_t end, uint32_t* d)
{
    for (const Read* r : reads) {
        CigarBlockIter it;
        CigarBlockIter::init(*r, it, start, end, CIGAR_CLASS_MATCH);
        while (CigarBlockIter::next(*r, it))
            for (uint32_t p = it.blockRefStart; p < it.refCursor; ++p)
                ++d[p - start];
    }
}

// An array('I') of `n` counters, zeroed, and its storage; null with the
// Python error set.
PyObject* newCounterArray(PyObject* arrayType, size_t n, uint32_t*& data)
{
    static_assert(sizeof(unsigned int) == 4, "array('I') holds 32-bit counters");
    PyObject* zeros = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * 4));
    if (!zeros)
        return nullptr;
    memset(PyBytes_AS_STRING(zeros), 0, n * 4);
    PyObject* array = PyObject_CallFunction(arrayType, "sO", "I", zeros);
    Py_DECREF(zeros);
    if (!array)
        return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(array, &view, PyBUF_WRITABLE) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    data = static_cast<uint32_t*>(view.buf);
    // The array is not resized while the caller fills it: the storage stays.
    PyBuffer_Release(&view);
    return array;
}

PyObject* contextCoverageImpl(PyObject* o, PyObject* args)
{
    PyContextObject* self = asContext(o);
    unsigned start = 0, end = 0;
    PyObject* seq = nullptr;
    if (!PyArg_ParseTuple(args, "O&O&O:coverage", toPosition, &start, toPosition, &end, &seq))
        return nullptr;
    if (!PySequence_Check(seq)) {
        PyErr_SetString(PyExc_TypeError, "The third argument is not a sequence");
        return nullptr;
    }
    if (end < start)
        return rangeError("coverage", start, end);
    end = std::min(end, std::max(start, contigBound(self, std::string())));
    PyObject* fast = PySequence_Fast(seq, "The third argument is not a sequence");
    if (!fast)
        return nullptr;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    PyTypeObject* readType = stateOfType(Py_TYPE(o))->readType;
    static thread_local std::vector<const Read*> readsOfThread;
    std::vector<const Read*>& reads = readsOfThread;
    reads.clear();
    // Reads of this engine Context's own window cannot move while its thread
    // is here; any other read is counted with the lock kept.
    bool own = !self->shared;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(fast, i);
        const Read* read = nullptr;
        if (Py_IS_TYPE(item, readType)) {
            read = resolvePyRead(asRead(item));
            own = own && asRead(item)->owner == o;
        }
        if (!read) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "Element %zd is not a Read object", i);
            Py_DECREF(fast);
            return nullptr;
        }
        reads.push_back(read);
    }
    Py_DECREF(fast);
    static thread_local std::vector<uint32_t> depthOfThread;
    std::vector<uint32_t>& depth = depthOfThread;
    depth.assign(end - start, 0);
    {
        Unlocked unlocked(own);
        countCoverage(reads, start, end, depth.data());
    }
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(depth.size()));
    if (!tuple)
        return nullptr;
    for (size_t i = 0; i < depth.size(); ++i) {
        PyObject* v = PyLong_FromUnsignedLong(depth[i]);
        if (!v) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), v);
    }
    return tuple;
}

// coverage over the window's own reads, without a Read object for any of
// them: what the flags keep (as fetch_reads), counted with the lock
// released, into an array('I').
PyObject* contextDepthImpl(PyObject* o, PyObject* args)
{
    PyContextObject* self = asContext(o);
    std::string contig;
    unsigned start = 0, end = 0, flags = 1796;
    if (!parseWindowArgs(self, args, "depth", contig, start, end, flags))
        return nullptr;
    ReadCache* source = self->record->reads;
    if (!source)
        Py_RETURN_NONE;
    if (end < start)
        return rangeError("depth", start, end);
    end = std::min(end, std::max(start, contigBound(self, contig)));
    uint32_t* counters = nullptr;
    PyObject* array = newCounterArray(stateOfType(Py_TYPE(o))->arrayType, end - start, counters);
    if (!array)
        return nullptr;
    static thread_local std::vector<Read*> fetchedOfThread;
    static thread_local std::vector<const Read*> readsOfThread;
    std::vector<Read*>& fetched = fetchedOfThread;
    std::vector<const Read*>& reads = readsOfThread;
    {
        NativeWork work(self->shared);
        fetchWindowReads(self, source, contig, start, end, flags, fetched);
        reads.assign(fetched.begin(), fetched.end());
        countCoverage(reads, start, end, counters);
    }
    return array;
}

// The number of decimal digits of v.
size_t digitsOf(uint64_t v)
{
    size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// Writes the `n` decimal digits of v ending at p + n; returns p + n.
char* putNumber(char* p, uint64_t v, size_t n)
{
    char* end = p + n;
    char* q = end;
    do {
        *--q = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    return end;
}

// The lines of base_rows from `n` values (the caller's own copy) into a new
// bytes object, sized exactly first; null with the Python error set. The
// lines are written with the lock released (sizing them costs less than
// giving the lock up and taking it back).
template <class Value>
size_t baseRowsSize(const std::string& contig, uint64_t first, const Value* values, size_t n)
{
    size_t size = 0;
    for (size_t i = 0; i < n; ++i)
        size += contig.size() + 3 + digitsOf(first + i) + digitsOf(values[i]);
    return size;
}

// Writes the lines whose size baseRowsSize gave at p.
template <class Value>
void writeBaseRows(char* p, const std::string& contig, uint64_t first, const Value* values, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        memcpy(p, contig.data(), contig.size());
        p += contig.size();
        *p++ = '\t';
        p = putNumber(p, first + i, digitsOf(first + i));
        *p++ = '\t';
        p = putNumber(p, values[i], digitsOf(values[i]));
        *p++ = '\n';
    }
}

template <class Value>
PyObject* formatBaseRows(const std::string& contig, uint64_t first, const Value* values, size_t n)
{
    size_t size = baseRowsSize(contig, first, values, n);
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!bytes)
        return nullptr;
    // Nobody else sees the new object yet.
    Unlocked unlocked(true);
    writeBaseRows(PyBytes_AS_STRING(bytes), contig, first, values, n);
    return bytes;
}

// One line per value: the contig's name, the 1-based position (start +
// index + 1) and the value, tab-separated, as bytes; made with the lock
// released from an array('I') (or any buffer of unsigned ints), or from a
// sequence of ints read under the lock.
PyObject* contextBaseRowsImpl(PyObject* o, PyObject* args)
{
    PyContextObject* self = asContext(o);
    std::string contig;
    unsigned start = 0;
    PyObject* values = nullptr;
    if (hasContig(self)) {
        if (!PyArg_ParseTuple(args, "O&O:base_rows", toPosition, &start, &values))
            return nullptr;
        contig = self->record->contig->name;
    } else if (!PyArg_ParseTuple(args, "O&O&O:base_rows", toBytes, &contig, toPosition, &start, &values)) {
        return nullptr;
    }
    const uint64_t first = static_cast<uint64_t>(start) + 1;
    Py_buffer view;
    if (PyObject_CheckBuffer(values) && PyObject_GetBuffer(values, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
        if (view.itemsize == 4 && view.format && (strcmp(view.format, "I") == 0 || strcmp(view.format, "=I") == 0)) {
            // A copy, taken under the lock: the lines are sized and written
            // without it, and a script's thread could change the values.
            static thread_local std::vector<uint32_t> copyOfThread;
            std::vector<uint32_t>& copy = copyOfThread;
            const uint32_t* items = static_cast<const uint32_t*>(view.buf);
            copy.assign(items, items + view.len / 4);
            PyBuffer_Release(&view);
            return formatBaseRows(contig, first, copy.data(), copy.size());
        }
        PyBuffer_Release(&view);
    }
    PyErr_Clear();
    PyObject* fast = PySequence_Fast(values, "base_rows: the values are not a sequence of ints");
    if (!fast)
        return nullptr;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    std::vector<uint64_t> numbers(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned long long v = PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(fast, i));
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            Py_DECREF(fast);
            return nullptr;
        }
        numbers[static_cast<size_t>(i)] = v;
    }
    Py_DECREF(fast);
    return formatBaseRows(contig, first, numbers.data(), numbers.size());
}

// The longest line depth_rows writes for a position below `end`: the
// name, two tabs, a line feed, the position and a depth of at most ten
// digits (32 bits).
size_t longestDepthRow(const std::string& name, uint64_t end)
{
    return name.size() + 3 + digitsOf(end) + 10;
}

// The lines of depth_rows over [start, end) (end within the contig) at
// `out`, which has room for (end - start) longest lines; returns their
// size. Call inside NativeWork.
size_t makeDepthRows(PyContextObject* self, const std::string& contig, const std::string& name, unsigned start,
                     unsigned end, unsigned flags, char* out)
{
    static thread_local std::vector<Read*> fetchedOfThread;
    static thread_local std::vector<const Read*> readsOfThread;
    static thread_local std::vector<uint32_t> depthOfThread;
    std::vector<uint32_t>& depth = depthOfThread;
    fetchWindowReads(self, self->record->reads, contig, start, end, flags, fetchedOfThread);
    readsOfThread.assign(fetchedOfThread.begin(), fetchedOfThread.end());
    depth.assign(end - start, 0);
    countCoverage(readsOfThread, start, end, depth.data());
    const uint64_t first = static_cast<uint64_t>(start) + 1;
    writeBaseRows(out, name, first, depth.data(), depth.size());
    return baseRowsSize(name, first, depth.data(), depth.size());
}

// Touches the pages of a block of `size` bytes taken from the calling
// thread's heap and gives it back: the next allocation of that size on this
// thread is handed the same block, its pages already in place. A page's
// first touch costs tens of microseconds on a virtual machine, which an
// allocation under the interpreter lock would make every engine wait for.
void touchNextAllocation(size_t size)
{
    char* p = static_cast<char*>(malloc(size));
    if (!p)
        return;
    volatile char* touched = p;
    for (size_t i = 0; i < size; i += 4096)
        touched[i] = 0;
    touched[size - 1] = 0;
    free(p);
}

// The lines made ahead for this call as new bytes, when it asks on the
// engine's own thread for exactly its step's span with the flags they were
// made with (null with no error otherwise); notes that the step asked so,
// for the next one.
PyObject* takeStepRows(PyContextObject* self, unsigned start, unsigned end, unsigned flags)
{
    StepRows& ahead = self->stepRows;
    if (!ahead.stepState || ahead.stepState != PyThreadState_Get() || start != ahead.stepFrom || end != ahead.stepTo)
        return nullptr;
    ahead.asked = true;
    ahead.askedFlags = flags;
    if (!ahead.made || ahead.madeFlags != flags)
        return nullptr;
    ahead.made = false;
    return PyBytes_FromStringAndSize(ahead.lines.data(), static_cast<Py_ssize_t>(ahead.madeSize));
}

// base_rows(start, depth(start, end, flags)) in one native call: the reads
// are counted and the lines written with the lock given up once instead of
// twice (not at all when they were made ahead of the step: StepRows). The bytes are
// made before the lock is given up, sized for the longest lines the span
// can have, and the lines are written straight into them; back under the
// lock they shrink to their length. Made from a buffer of the thread once
// the lock was back, their copy into fresh memory (each step's lines live
// until their shard is merged) took the lock through every first touch of
// a page: at -t 8, a tenth of the run's processor time, spent one engine
// at a time.
PyObject* contextDepthRowsImpl(PyObject* o, PyObject* args)
{
    PyContextObject* self = asContext(o);
    std::string contig;
    unsigned start = 0, end = 0, flags = 1796;
    if (!parseWindowArgs(self, args, "depth_rows", contig, start, end, flags))
        return nullptr;
    ReadCache* source = self->record->reads;
    if (!source)
        Py_RETURN_NONE;
    if (end < start)
        return rangeError("depth_rows", start, end);
    if (!self->shared) {
        PyObject* made = takeStepRows(self, start, end, flags);
        if (made || PyErr_Occurred())
            return made;
    }
    end = std::min(end, std::max(start, contigBound(self, contig)));
    const std::string name = hasContig(self) ? std::string(self->record->contig->name) : contig;
    PyObject* bytes =
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>((end - start) * longestDepthRow(name, end)));
    if (!bytes)
        return nullptr;
    size_t size = 0;
    try {
        // Nobody else sees the new bytes yet (an empty span's are written
        // nothing).
        NativeWork work(self->shared);
        size = makeDepthRows(self, contig, name, start, end, flags, PyBytes_AS_STRING(bytes));
    } catch (...) {
        Py_DECREF(bytes);
        throw;
    }
    // An empty span's bytes are the interpreter's shared empty object: kept.
    if (static_cast<Py_ssize_t>(size) != PyBytes_GET_SIZE(bytes) &&
        _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(size)) < 0)
        return nullptr;
    return bytes;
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
    if (slen < 0 && PyTuple_GET_SIZE(args) < 2) {
        // The extension stays: the suffix runs from the last "." on.
        size_t dot = base.rfind('.');
        slen = dot == std::string::npos || dot == 0 ? 0 : static_cast<int>(base.size() - dot);
    }
    if (slen < 0 || static_cast<size_t>(slen) >= base.size()) {
        PyErr_Format(PyExc_ValueError, "tempfile: suffix length %d leaves nothing of the name '%s'", slen, name);
        return nullptr;
    }
    std::string dir = self->record->tempDir.empty() ? std::string(".") : self->record->tempDir;
    std::string path;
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
    return Py_BuildValue("(NII)", latin1OrNone(s.contig), s.start, s.end);
}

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

PyObject* getReadGroups(PyObject* o, void*)
{
    PyObject* groups = asContext(o)->readGroups;
    if (!groups)
        Py_RETURN_NONE;
    Py_INCREF(groups);
    return groups;
}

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

PyType_Spec contextSpec = {
    "tarvesim.Context",
    sizeof(PyContextObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    contextSlots,
};

// ---- The module ------------------------------------------------------------

int moduleExec(PyObject* module)
{
    ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
    // The types stay off the module's namespace: scripts reach them only
    // through the objects they are given.
    state->contextType = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &contextSpec, nullptr));
    if (!state->contextType)
        return -1;
    state->readType = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &readSpec, nullptr));
    if (!state->readType)
        return -1;
    PyObject* arrayModule = PyImport_ImportModule("array");
    state->arrayType = arrayModule ? PyObject_GetAttrString(arrayModule, "array") : nullptr;
    Py_XDECREF(arrayModule);
    return state->arrayType ? 0 : -1;
}

int moduleTraverse(PyObject* module, visitproc visit, void* arg)
{
    ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (state) {
        Py_VISIT(state->contextType);
        Py_VISIT(state->readType);
        Py_VISIT(state->arrayType);
    }
    return 0;
}

int moduleClear(PyObject* module)
{
    ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (state) {
        Py_CLEAR(state->contextType);
        Py_CLEAR(state->readType);
        Py_CLEAR(state->arrayType);
    }
    return 0;
}

void moduleFree(void* module)
{
    moduleClear(static_cast<PyObject*>(module));
}

PyModuleDef_Slot moduleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(moduleExec)},
    {0, nullptr},
};

PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT, "tarvesim",  "Tarvesim builtin module",
    sizeof(ModuleState),   nullptr,     moduleSlots,
    moduleTraverse,        moduleClear, moduleFree,
};

PyObject* initModule()
{
    return PyModuleDef_Init(&moduleDef);
}

}  // namespace

void registerPythonModule()
{
    PyImport_AppendInittab("tarvesim", initModule);
}

PyObject* importPythonModule()
{
    return PyImport_ImportModule("tarvesim");
}

PyObject* newPyContext(PyObject* module, PyObject* parent, AlgoSettings* record)
{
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
    releaseBatches(asContext(context));
}

void contextExtension(PyObject* context, uint32_t& before, uint32_t& after)
{
    before = asContext(context)->extBefore;
    after = asContext(context)->extAfter;
}

uint32_t contextAdvancePosition(PyObject* context)
{
    return asContext(context)->advancePosition;
}

void setContextAdvancePosition(PyObject* context, uint32_t position)
{
    asContext(context)->advancePosition = position;
}

void makeStepRowsAhead(PyObject* context, uint32_t from, uint32_t to)
{
    PyContextObject* self = asContext(context);
    StepRows& ahead = self->stepRows;
    ahead.made = false;
    if (!ahead.following || self->shared || !hasContig(self) || !self->record->reads || to < from)
        return;
    const uint32_t end = std::min(to, std::max(from, contigBound(self, std::string())));
    const std::string name = self->record->contig->name;
    try {
        const size_t room = static_cast<size_t>(end - from) * longestDepthRow(name, end);
        if (ahead.lines.size() < room)
            ahead.lines.resize(room);
        ahead.madeSize = makeDepthRows(self, std::string(), name, from, end, ahead.followFlags, ahead.lines.data());
        ahead.madeFlags = ahead.followFlags;
        ahead.made = true;
    } catch (...) {
        // Nothing is made: the script's own call does the work and reports
        // the failure.
        return;
    }
    // The bytes the lines are copied into: the object's head, the lines and
    // their terminating zero.
    touchNextAllocation(offsetof(PyBytesObject, ob_sval) + 1 + ahead.madeSize);
}

void beginStepRows(PyObject* context, uint32_t from, uint32_t to)
{
    StepRows& ahead = asContext(context)->stepRows;
    ahead.stepState = PyThreadState_Get();
    ahead.stepFrom = from;
    ahead.stepTo = to;
    ahead.asked = false;
}

void endStepRows(PyObject* context)
{
    PyContextObject* self = asContext(context);
    StepRows& ahead = self->stepRows;
    ahead.stepState = nullptr;
    ahead.made = false;
    ahead.following = ahead.asked && hasContig(self);
    ahead.followFlags = ahead.askedFlags;
}
