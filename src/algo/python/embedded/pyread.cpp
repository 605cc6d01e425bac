// The type tarvesim.Read of the module (pymodule.h): one read of a
// Context's read window as a script sees it (name, group, bases, qualities,
// flags, CIGAR, positions, auxiliary data), valid while the batch it was
// fetched in is held. Its layout and batches are in pymodule_internal.h;
// the Context that hands Read objects out is pycontext.cpp's.

#include "algo/python/embedded/pymodule_internal.h"

#include <cstring>
#include <memory>
#include <string>

#include "base/endian.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/bam/cigar.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"

namespace pymodule {

// Turns reads of a held batch into Python objects on demand. Each getter starts in resolvePyRead,
// which locks the handle's weak batch reference and checks epoch and index, so a stale handle
// raises RuntimeError before its read is touched. Bases, qualities and CIGAR blocks are built once
// and cached on the handle. Auxiliary data is decoded from the BAM record by a recursive decoder
// that checks bounds as it goes. The tables at the end bind all this to the Python type.
const Read* resolvePyRead(PyReadObject* self)
{
    std::shared_ptr<ReadBatch> batch = self->batch.lock();
    // The epoch counts only for batches marked shared; others live as long as their owner holds
    // them. With 3 reads, indexes 0 to 2 pass and 3 is refused.
    if (!batch || (batch->shared && batch->epoch != sharedWindowEpoch) || self->index >= batch->reads.size()) {
        PyErr_SetString(PyExc_RuntimeError, "The read has been purged");
        return nullptr;
    }
    // The pointer is borrowed: the lock on the batch ends with this return, so callers must finish
    // with it before the batch can be released.
    return batch->reads[self->index];
}

namespace {

void readDealloc(PyObject* o)
{
    PyReadObject* self = asRead(o);
    // Instances of a heap type hold a reference to it. The type is taken before the memory goes
    // and released last, since tp_free is reached through it.
    PyTypeObject* type = Py_TYPE(o);
    Py_CLEAR(self->basesCache);
    Py_CLEAR(self->qualsCache);
    Py_CLEAR(self->cigarBlocksCache);
    // tp_free gives back raw memory and runs no C++ destructor, so the weak_ptr is destroyed by
    // hand.
    self->batch.~weak_ptr<ReadBatch>();
    Py_CLEAR(self->owner);
    type->tp_free(o);
    Py_DECREF(type);
}

// Declares `read` in the calling function and returns null from it with the error already set,
// which a helper function could not do.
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
    // PyTuple_GetItem lends its reference, so one is added for the caller. An index out of range
    // gives null with IndexError set, hence the X form.
    Py_XINCREF(item);
    return item;
}

PyObject* readBases(PyObject* self, void*)
{
    RESOLVE(self, read);
    PyReadObject* r = asRead(self);
    if (!r->basesCache) {
        // An empty or absent sequence gives None, which is not cached, so the next access asks
        // again.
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
        // The bytes are copied into a mutable bytearray. Later accesses return the same object, so
        // a script sees its own edits there while the record stays unchanged.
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

// Walks the CIGAR with two running positions and records each block as letter, reference start and
// end, read start and end, ends exclusive. At position 100, 5S10M2D gives S 100-100, 0-5, then M
// 100-110, 5-15, then D 110-112, 15-15.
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
            // Hard-clipped bases are not stored in the read, so skipping them moves neither
            // position.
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
            // PyList_Append took its own reference, so this one is dropped.
            Py_DECREF(block);
        }
        // Cached only once complete: a failure midway leaves the cache empty and the next access
        // starts over.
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

// Returns null so that callers can set the error and leave in one statement.
PyObject* auxPastEnd()
{
    PyErr_SetString(PyExc_ValueError, "Auxiliary data runs past the end of the read record");
    return nullptr;
}

// The value of type `type` at *p, which must end by `end`; *p moves past it.
PyObject* decodeAuxValue(char type, const uint8_t*& p, const uint8_t* end, int depth = 0)
{
    // Needs p <= end; otherwise the difference would wrap to a huge size.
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
        // Variable-length types keep width 0, pass the shared check below and do their own.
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
        // The cast restores the sign: bytes FF FF give -1 here and 65535 under 'S'.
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
        // Steps over the terminator too: "AB" moves p by 3.
        p = v + n + 1;
        return latin1(reinterpret_cast<const char*>(v), n);
    }
    default:
        break;
    }
    // B: subtype letter, signed 32-bit count, the values.
    if (left < 5)
        return auxPastEnd();
    // An array whose subtype is B recurses, so this bounds the stack. Depths 0 to 7 are decoded, 8
    // is refused.
    if (depth >= maxAuxDepth) {
        PyErr_SetString(PyExc_ValueError, "Auxiliary arrays nest too deeply");
        return nullptr;
    }
    char sub = static_cast<char>(v[0]);
    int32_t count = static_cast<int32_t>(loadLE32(v + 1));
    p = v + 5;
    // Every element takes at least one byte, so a count above the bytes left cannot be met.
    // Testing it first avoids a huge allocation: 1000 elements with 12 bytes left fail here.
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
        // Hands the item's reference to the tuple, so it is not released here.
        PyTuple_SET_ITEM(tuple, i, item);
    }
    return tuple;
}

// With a tag, returns its value or None; without one, a list of (tag, value) pairs in record
// order.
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
        // The field starts at its type byte, with the value right after.
        const uint8_t* p = field + 1;
        return decodeAuxValue(static_cast<char>(field[0]), p, end);
    }
    PyObject* list = PyList_New(0);
    if (!list)
        return nullptr;
    // Auxiliary data follows the qualities, which take one byte per base.
    const uint8_t* p = rec.quals() + rec.seqLen;
    while (p < end) {
        // A field needs two tag bytes and a type byte before its value.
        if (end - p < 3) {
            Py_DECREF(list);
            return auxPastEnd();
        }
        PyObject* key = latin1(reinterpret_cast<const char*>(p), 2);
        char type = static_cast<char>(p[2]);
        p += 3;
        // Null passes down this chain, so the single check on `pair` catches a failure at any
        // step.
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

// The null setters make these attributes read-only to scripts.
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

#undef RESOLVE

}  // namespace

// Scripts can neither construct a Read nor change the type's attributes.
PyType_Spec readSpec = {
    "tarvesim.Read",
    sizeof(PyReadObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    readSlots,
};

}  // namespace pymodule
