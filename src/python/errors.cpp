// Turns a CoreError into the calling member's Python exception; refuses constructor calls.
#include "python/errors.hpp"

#include <cerrno>
#include <string>

#include "python/py_ref.hpp"
#include "python/util.hpp"

namespace tornquil {

PyObject* raise_message(PyObject* exc_type, std::string_view text) {
  // The text carries names and messages that came from files as well as from Python; a
  // damaged byte must not turn the error into a decoding error, so it is replaced.
  PyRef message = PyRef::steal(unicode_from(text));
  if (!message) return nullptr;
  // A str value (never a tuple) becomes the exception's single argument, also for KeyError.
  PyErr_SetObject(exc_type, message.get());
  return nullptr;
}

namespace {

// The classes of a refusal of the caller's rights for the members whose one exception type
// is not an OSError: made by init_error_types, kept for the process. The member's type
// comes first among the bases, so the exception reads as the member's type (a KeyError's
// str() quotes its text) while `except PermissionError` catches it too.
struct RefusalType {
  PyObject* const* member;  // the interpreter's variable, read when used
  PyObject* type = nullptr;
};
RefusalType g_refusal_types[] = {{&PyExc_ValueError}, {&PyExc_KeyError}};

// Python itself raises PermissionError for these two; the binding follows it.
bool refused_rights(const CoreError& err) {
  return err.os_errno() == EACCES || err.os_errno() == EPERM;
}

PyObject* refined_type(PyObject* exc_type, const CoreError& err) {
  if (!refused_rights(err)) return exc_type;
  if (exc_type == PyExc_OSError) return PyExc_PermissionError;
  for (const RefusalType& r : g_refusal_types) {
    // A module that did not make the classes (the tests' helper module) keeps the member's
    // type.
    if (*r.member == exc_type && r.type != nullptr) return r.type;
  }
  return exc_type;
}

}  // namespace

int init_error_types() {
  for (RefusalType& r : g_refusal_types) {
    if (r.type != nullptr) continue;
    PyRef bases = PyRef::steal(PyTuple_Pack(2, *r.member, PyExc_PermissionError));
    if (!bases) return -1;
    r.type = PyErr_NewException("tornquil.PermissionError", bases.get(), nullptr);
    if (r.type == nullptr) return -1;
  }
  return 0;
}

PyObject* raise_core_error(PyObject* exc_type, const CoreError& err) {
  return raise_message(refined_type(exc_type, err), err.render());
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
  // Type names are "builtins.<Class>"; the message names the class alone.
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", plain_class_name(type));
  return nullptr;
}

}  // namespace tornquil
