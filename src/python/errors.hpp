// The binding's exceptions of its own making: the one mapping from a core error to a Python
// exception (each Python member has a single exception type for every CoreError it meets,
// and the rendered text is the only argument), and the refusal of classes that only the
// system constructs.
#pragma once

#include <Python.h>

#include <string_view>

#include "base/error.hpp"

namespace tornquil {

// Makes the classes raise_core_error uses for a refusal of the caller's rights by a
// ValueError or KeyError member; once per process, at module init (later calls do nothing).
// They are kept for the process and bound to no module attribute. Returns 0, or -1 with an
// exception set. Requires the GIL.
int init_error_types();

// Sets `exc_type` (borrowed, e.g. PyExc_ValueError) with err.render() as its only argument
// and returns nullptr, so a method can end with `return raise_core_error(...)`. An error
// caused by EACCES or EPERM, whatever its kind, is raised so that PermissionError holds too:
// for OSError as the builtin PermissionError, for ValueError and KeyError as a class named
// PermissionError that derives from the member's type and the builtin PermissionError
// (init_error_types). Requires the GIL.
PyObject* raise_core_error(PyObject* exc_type, const CoreError& err);

// Sets `exc_type` with `text` (UTF-8, damaged bytes replaced) as its only argument and
// returns nullptr. Requires the GIL.
PyObject* raise_message(PyObject* exc_type, std::string_view text);

// The tp_new of every class that only the system creates: raises TypeError
// "No constructor defined for {}" with the class name and returns nullptr.
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace tornquil
