// The counting methods of tarvesim.Context (pycontext.cpp): coverage over
// Read objects, depth over the window's own reads, base_rows lines of any
// values and depth_rows, which makes both in one native call; and the
// depth_rows lines an engine makes ahead of its step (StepRows), so a step
// gives the interpreter lock up once instead of twice.

#include "algo/python/embedded/pymodule_internal.h"

#include "algo/python/embedded/pymodule.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/bam/cigar.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"

namespace pymodule {

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace pymodule

void makeStepRowsAhead(PyObject* context, uint32_t from, uint32_t to)
{
    using namespace pymodule;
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
    pymodule::StepRows& ahead = pymodule::asContext(context)->stepRows;
    ahead.stepState = PyThreadState_Get();
    ahead.stepFrom = from;
    ahead.stepTo = to;
    ahead.asked = false;
}

void endStepRows(PyObject* context)
{
    using namespace pymodule;
    PyContextObject* self = asContext(context);
    StepRows& ahead = self->stepRows;
    ahead.stepState = nullptr;
    ahead.made = false;
    ahead.following = ahead.asked && hasContig(self);
    ahead.followFlags = ahead.askedFlags;
}
