#pragma once
// What the module's C++ code needs to know of the Python interpreter it runs in.
#include <pybind11/pybind11.h>

#include <utility>

namespace kvtrn5::python {

// True once the interpreter has begun to shut down: from then on only the
// thread that shuts it down may take the GIL.
inline bool python_is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Runs `work`, which needs no Python object, with the GIL released so that
// other threads go on meanwhile; while the interpreter shuts down, with the
// GIL held, as no other thread may take it then anyway.
template <class Work>
void run_without_gil(Work&& work) {
    if (python_is_finalizing()) {
        std::forward<Work>(work)();
        return;
    }
    pybind11::gil_scoped_release released;
    std::forward<Work>(work)();
}

}  // namespace kvtrn5::python
