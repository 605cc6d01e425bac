#ifndef ALGO_PYTHON_EMBEDDED_PYMODULE_H
#define ALGO_PYTHON_EMBEDDED_PYMODULE_H

// The built-in module `tarvesim` that Python algorithms see: its Context
// type (a script's handle on the run: reads, reference bases, coverage,
// temporary files, the current shard) and its Read type (one read of the
// read window, valid until the batch it was fetched in is released). Every
// sub-interpreter gets its own module and its own types. Python.h stays in
// the sources; callers hold the objects as opaque pointers and call these
// functions with the interpreter lock held.

#include <cstdint>

#include "algo/algo/algo.h"

typedef struct _object PyObject;

// Enters the module in the interpreter's table of built-in modules; once,
// before the interpreter starts.
void registerPythonModule();

// The module of the current sub-interpreter, imported (new reference), or
// null with the Python error set.
PyObject* importPythonModule();

// A new Context over `record` (new reference), or null with the Python
// error set. With a parent it starts with the parent's extension and read
// groups and is an engine's: it reads through the worker's own read window
// and reference copy and releases the interpreter lock for native work.
// Without one it is the algorithm's: its read groups come from the record's
// read source, and it uses the driver's shared read source and reference.
PyObject* newPyContext(PyObject* module, PyObject* parent, AlgoSettings* record);

// Purges every Read object the Context has handed out.
void releaseContextBatches(PyObject* context);
// The margins (before, after) a script asked for around each shard.
void contextExtension(PyObject* context, uint32_t& before, uint32_t& after);
uint32_t contextAdvancePosition(PyObject* context);
void setContextAdvancePosition(PyObject* context, uint32_t position);

// depth_rows made ahead of a step (one hand-over of the interpreter lock
// per step instead of two): when the last step's script asked depth_rows
// for exactly its step's span, makeStepRowsAhead, called before the step's
// call without the lock, makes the lines of this step's span in the
// engine's own buffer; a call of the script for that span and the same
// flags copies them into its bytes without giving the lock up.
// beginStepRows and endStepRows frame the step's call, with the lock held.
// All three on the engine's own thread.
void makeStepRowsAhead(PyObject* context, uint32_t from, uint32_t to);
void beginStepRows(PyObject* context, uint32_t from, uint32_t to);
void endStepRows(PyObject* context);

// The name a script writes its output `path` (a str or path-like) under:
// a staged name beside it that the run puts in place when it succeeds and
// removes when it fails or is interrupted (the same name again for the same
// output); the path itself for devices, /dev/stdout for "-". Refused like
// the script's own writes: PermissionError for an input or another
// algorithm's output. New reference, or null with the Python error set.
// Defined with the algorithm, which knows the run's files.
PyObject* stageScriptOutput(PyObject* path);

#endif
