// A fast path in front of a bound function, for entry points so small that
// nanobind's general dispatch (argument names, keyword-only or optional
// arguments) would cost more than their work.
//
// The nanobind function stays the function's full definition: its
// signature, stub, documentation and error messages. A fast entry sees the
// vectorcall arguments first and handles the common call shapes itself;
// for anything else (an unknown keyword, a missing argument, an unexpected
// type) it declines and the nanobind function takes the call as before, so
// every answer and every error is the one the binding gives.
//
// The wrapper binds to instances as a Python function does (obj.method(...)
// costs no bound-method object) when the function is a method, and the stub
// generator (tools/stubgen.py) describes the nanobind function behind it.
#pragma once

#include <exception>
#include <new>
#include <span>
#include <typeinfo>

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

// A fast entry's answer: a new reference, nullptr with a Python error set,
// or kDeclined to hand the call to the nanobind function unchanged.
using FastEntry = PyObject* (*)(PyObject* const* args, size_t nargs, PyObject* kwnames);
inline PyObject* const kDeclined = reinterpret_cast<PyObject*>(1);

// Puts `entry` in front of the nanobind function `scope.name` (a module
// function, or a method of the class `scope`), in place.
void add_fast_path(nb::handle scope, const char* name, FastEntry entry);

// Sets the Python error that nanobind raises for a builtin_exception.
void set_builtin_error(const nb::builtin_exception& error);

// Runs `body` (which returns a new reference, nullptr with an error set, or
// kDeclined) with C++ exceptions turned into Python errors as nanobind's
// dispatch turns them.
template <typename Body>
PyObject* fast_guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (nb::python_error& error) {
    error.restore();
  } catch (nb::builtin_exception& error) {
    set_builtin_error(error);
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::bad_cast& error) {
    PyErr_SetString(PyExc_TypeError, error.what());
  } catch (std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return nullptr;
}

// The keyword arguments of a vectorcall matched by identity with `names`
// (interned strs: the names a call site writes are interned too). Fills
// `values` (borrowed, nullptr where absent) and answers false when a keyword
// is not among `names`, is not the interned name itself, or repeats: the
// call then goes the general way.
bool match_keywords(PyObject* const* args, size_t nargs, PyObject* kwnames, std::span<PyObject* const> names,
                    std::span<PyObject*> values);

}  // namespace qb
