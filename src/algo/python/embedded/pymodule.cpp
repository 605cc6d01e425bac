// The built-in module `tarvesim` (pymodule.h): its definition, the state
// each sub-interpreter's copy keeps (the Context and Read types, array.array),
// the guards of the driver's shared read source, and the argument converters
// the types' methods share. The types themselves are pyread.cpp's (Read) and
// pycontext.cpp's and pycontextdepth.cpp's (Context).

#include "algo/python/embedded/pymodule_internal.h"

#include "algo/python/embedded/pymodule.h"

#include <string>

namespace pymodule {

uint64_t sharedWindowEpoch = 0;
std::mutex sharedSourceMutex;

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

namespace {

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

}  // namespace pymodule

void registerPythonModule()
{
    PyImport_AppendInittab("tarvesim", pymodule::initModule);
}

PyObject* importPythonModule()
{
    return PyImport_ImportModule("tarvesim");
}
