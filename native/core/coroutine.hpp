// C++20 coroutines that Python sees as coroutine objects.
//
// A function returning qb::Coroutine is a coroutine body:
//
//   qb::Coroutine resolve(nb::object loop, nb::object host) {
//     nb::object infos = co_await loop.attr("getaddrinfo")(host, 80);
//     co_return infos;
//   }
//
// Calling it creates the frame suspended; handing the Coroutine to Python
// (returning it from a bound function) wraps the frame in a coroutine object
// that asyncio drives like a native one: `await`, create_task, gather,
// wait_for and asyncio.iscoroutine all accept it.
//
// `co_await` takes any Python awaitable. Everything its __await__ iterator
// yields goes up to the event loop unchanged; what it returns resumes the body
// with that value; what it raises resumes the body with the exception thrown
// at the co_await as nb::python_error. The coroutine's throw() is forwarded to
// the iterator being awaited (so cancellation reaches the awaited future or
// coroutine), and close() closes that iterator and destroys the frame, which
// runs the body's C++ destructors.
//
// The body returns with `co_return value;` (nb::none() for no value), or
// with `co_return qb::raised;` after setting a Python exception, which a hot
// refusal path prefers to a C++ throw. An exception escaping the body ends
// the coroutine with that exception; C++ exceptions are translated to their
// Python counterparts.
//
// References held across a suspension by the bridge itself (the awaited
// iterator, what it returned or raised) live in the promise, and the promise
// knows the body's nb::object arguments: the coroutine object's tp_traverse
// visits them all, and tp_clear destroys the frame. Take Python arguments by
// value (nb::object or a subclass), never as nb::handle or by reference: the
// body outlives the call that created it. Locals are not visited, so a local
// kept across a co_await must not be the only link of a reference cycle.
#pragma once

#include <coroutine>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

// The tag of `co_return qb::raised;` (see Coroutine::promise_type).
struct Raised {};
inline constexpr Raised raised{};

class Coroutine {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  // The awaiter of one Python awaitable inside a body.
  struct PythonAwait {
    promise_type& promise;
    nb::object iterator;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) noexcept;
    nb::object await_resume();
  };

  struct promise_type {
    // User-declared, so C++20 never builds the promise by parenthesized
    // aggregate initialisation from the body's arguments. It is handed the
    // frame's copies of those arguments and remembers the Python ones, so the
    // garbage collector sees what the body holds for its whole life.
    template <typename... Args>
    explicit promise_type(Args&... args) noexcept {
      static_assert((0 + ... + int(std::is_base_of_v<nb::object, Args>)) <= kArgumentSlots,
                    "a coroutine body takes more Python arguments than the collector is shown");
      (keep_argument(args), ...);
    }
    promise_type(const promise_type&) = delete;
    promise_type& operator=(const promise_type&) = delete;

    Coroutine get_return_object() noexcept { return Coroutine(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void return_value(nb::object value) noexcept { result = value.release().ptr(); }
    // `co_return qb::raised;` ends the body with the exception that is being
    // raised (the interpreter's error indicator), without a C++ throw.
    void return_value(Raised) noexcept {
      Py_XDECREF(error);
      error = PyErr_GetRaisedException();
      if (!error) {
        PyErr_SetString(PyExc_SystemError, "co_return qb::raised without an exception being raised");
        error = PyErr_GetRaisedException();
      }
    }
    void unhandled_exception() noexcept;
    PythonAwait await_transform(nb::handle awaitable);
    // A temporary awaitable (`co_await f(x)`) is released once its iterator
    // is taken, as `await f(x)` does: a temporary of the co_await expression
    // would otherwise stay referenced, unseen by the collector, until the
    // body resumes.
    PythonAwait await_transform(nb::object&& awaitable);
    // Another body, awaited through its Python coroutine object.
    PythonAwait await_transform(Coroutine&& body);

    template <typename T>
    void keep_argument(T& argument) noexcept {
      if constexpr (std::is_base_of_v<nb::object, T>) arguments[argument_count++] = &argument;
    }

    // The body's Python arguments (owned by the frame).
    static constexpr int kArgumentSlots = 8;
    nb::object* arguments[kArgumentSlots] = {};
    int argument_count = 0;

    // Strong references, or nullptr.
    PyObject* awaiting = nullptr;   // the __await__ iterator the body waits on
    PyObject* delivered = nullptr;  // what that iterator returned
    PyObject* raised = nullptr;     // what that iterator raised
    PyObject* result = nullptr;     // the body's return value
    PyObject* error = nullptr;      // the exception that ended the body
  };

  Coroutine() noexcept = default;
  Coroutine(Coroutine&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
  Coroutine& operator=(Coroutine&& other) noexcept;
  Coroutine(const Coroutine&) = delete;
  Coroutine& operator=(const Coroutine&) = delete;
  // A frame that never reached Python never ran: destroying it only releases
  // the body's arguments.
  ~Coroutine();

  // The Python coroutine object that takes over the frame.
  nb::object into_python() &&;

 private:
  explicit Coroutine(Handle frame) noexcept : frame_(frame) {}
  Handle frame_;
};

// Wraps `function` (a callable that returns coroutine objects) so that
// inspect.iscoroutinefunction() is true for it, and for it bound as a method
// when stored on a class. `stub` is the declaration written for it in the
// generated .pyi, for instance "async def check(url: str) -> None: ...".
nb::object coroutine_function(nb::object function, const char* stub);

// The same, built from a C++ function with nanobind's argument annotations,
// and stored as `name` on `scope` (a module or a class).
template <typename Func, typename... Extra>
nb::object def_coroutine(nb::handle scope, const char* name, Func&& func, const char* stub, const Extra&... extra) {
  nb::object function = nb::cpp_function(std::forward<Func>(func), nb::scope(scope), nb::name(name), extra...);
  nb::object wrapped = coroutine_function(std::move(function), stub);
  nb::setattr(scope, name, wrapped);
  return wrapped;
}

}  // namespace qb

namespace nanobind::detail {

template <>
struct type_caster<qb::Coroutine> {
  NB_TYPE_CASTER(qb::Coroutine, const_name("collections.abc.Coroutine[typing.Any, typing.Any, typing.Any]"))

  bool from_python(handle, uint32_t, cleanup_list*) noexcept { return false; }

  static handle from_cpp(qb::Coroutine&& coroutine, rv_policy, cleanup_list*) noexcept {
    try {
      return std::move(coroutine).into_python().release();
    } catch (python_error& error) {
      error.restore();
      return handle();
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "could not create a coroutine object");
      return handle();
    }
  }
};

}  // namespace nanobind::detail
