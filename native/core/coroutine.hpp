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
// body outlives the call that created it.
//
// A Python reference the body keeps across a co_await is a qb::Traced<T>
// (T is nb::object or a subclass: Traced<nb::dict> is a dict and reads like
// one). Constructed while a body runs, it registers with that body's promise
// and unregisters when destroyed or when the frame goes, so tp_traverse
// visits it and tp_clear (destroying the frame) releases it; a cycle through
// it is collected like one through a local of an `async def`:
//
//   qb::Coroutine fetch(nb::object client, nb::object url) {
//     qb::Traced<nb::dict> headers = build_headers(url);  // kept across both co_awaits
//     co_await client.attr("authorize")(headers);
//     nb::object answer = co_await client.attr("get")(url, headers);
//     co_return answer.attr("json")();
//   }
//
// A plain nb::object local is fine where no co_await lies between its making
// and the end of its scope (or its reset). A Traced belongs to the body: a
// local, an argument, a member of a local (qb::AsyncWith keeps its methods
// so) or an element of a container the body owns; moving or copying it
// registers the new one. Made outside a running body it is an ordinary
// reference. An nb::python_error is not seen: keep a caught exception as a
// Traced<> of its value across a co_await (restore() it, then take
// PyErr_GetRaisedException()).
//
// The temporaries of a co_await's full expression also wait in the frame
// until the body resumes. The awaited object itself is taken over (`co_await
// f(x)` leaves nothing behind), but a temporary made on the way, such as the
// bound method in `co_await call(obj.attr("m"), x)`, stays unseen: build such
// an awaitable in a function of its own and co_await its result.
#pragma once

#include <coroutine>
#include <cstddef>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

// The tag of `co_return qb::raised;` (see Coroutine::promise_type).
struct Raised {};
inline constexpr Raised raised{};

template <typename T>
class Traced;

namespace detail {

// One link of the list of references a body's promise keeps (see Traced).
// The promise holds the list's head; each Traced holds one link.
class TracedLink {
 public:
  struct Head {};
  explicit TracedLink(Head) noexcept : value_(nullptr), prev_(this), next_(this) {}
  // Joins the list of the body that is running, if any.
  explicit TracedLink(const nb::handle* value) noexcept;
  TracedLink(const TracedLink&) = delete;
  TracedLink& operator=(const TracedLink&) = delete;
  ~TracedLink() { unlink(); }

  void unlink() noexcept {
    prev_->next_ = next_;
    next_->prev_ = prev_;
    prev_ = next_ = this;
  }
  void link_into(TracedLink& head) noexcept {
    unlink();
    prev_ = &head;
    next_ = head.next_;
    head.next_->prev_ = this;
    head.next_ = this;
  }
  // On the head: leaves every link on its own, so that none reaches back
  // into a frame that is going away.
  void detach_all() noexcept {
    while (next_ != this) next_->unlink();
  }
  // On the head: Py_VISIT of every reference in the list.
  int visit(visitproc visit, void* arg) const {
    for (const TracedLink* link = next_; link != this; link = link->next_) {
      if (PyObject* object = link->value_->ptr()) {
        if (int failed = visit(object, arg)) return failed;
      }
    }
    return 0;
  }

 private:
  const nb::handle* value_;
  TracedLink* prev_;
  TracedLink* next_;
};

// The list of the body that runs on this thread (set while the bridge
// resumes a frame), or nullptr.
// Initial-exec: read in place, without a call into the dynamic linker; one
// pointer per module fits the static TLS space that glibc keeps for dlopen.
[[gnu::tls_model("initial-exec")]] inline thread_local constinit TracedLink* running_body = nullptr;

inline TracedLink::TracedLink(const nb::handle* value) noexcept : value_(value), prev_(this), next_(this) {
  if (running_body) link_into(*running_body);
}

template <typename T>
TracedLink& link_of(Traced<T>& traced) noexcept {
  return traced.link_;
}

// nanobind's accessors (obj.attr(...), obj[...]) convert themselves.
template <typename T>
inline constexpr bool is_accessor_v = false;
template <typename Impl>
inline constexpr bool is_accessor_v<nb::detail::accessor<Impl>> = true;

template <typename Traced, typename... Args>
inline constexpr bool converts_itself_v = false;
template <typename Traced, typename Arg>
inline constexpr bool converts_itself_v<Traced, Arg> =
    std::is_same_v<std::remove_cvref_t<Arg>, Traced> || is_accessor_v<std::remove_cvref_t<Arg>>;

}  // namespace detail

// A Python reference that a coroutine body keeps across a co_await, visible
// to the garbage collector through the coroutine object (see the top of
// this file). It is a T in every other respect.
template <typename T = nb::object>
class Traced : public T {
  static_assert(std::is_base_of_v<nb::object, T>, "Traced holds an nb::object or a subclass");

 public:
  Traced() : T(), link_(held()) {}
  Traced(const Traced& other) : T(other), link_(held()) {}
  Traced(Traced&& other) noexcept : T(std::move(static_cast<T&>(other))), link_(held()) {}
  template <typename... Args>
    requires(std::is_constructible_v<T, Args && ...> && !detail::converts_itself_v<Traced, Args...>)
  Traced(Args&&... args) : T(std::forward<Args>(args)...), link_(held()) {}
  // What nb::borrow<Traced<T>> and nb::steal<Traced<T>> build.
  Traced(nb::handle object, nb::detail::borrow_t) : T(object, nb::detail::borrow_t{}), link_(held()) {}
  Traced(nb::handle object, nb::detail::steal_t) : T(object, nb::detail::steal_t{}), link_(held()) {}

  Traced& operator=(const Traced& other) {
    static_cast<T&>(*this) = static_cast<const T&>(other);
    return *this;
  }
  Traced& operator=(Traced&& other) noexcept {
    static_cast<T&>(*this) = std::move(static_cast<T&>(other));
    return *this;
  }
  template <typename Value>
    requires(std::is_assignable_v<T&, Value &&> && !std::is_same_v<std::remove_cvref_t<Value>, Traced>)
  Traced& operator=(Value&& value) {
    static_cast<T&>(*this) = std::forward<Value>(value);
    return *this;
  }

 private:
  const nb::handle* held() const noexcept { return static_cast<const nb::handle*>(this); }
  friend detail::TracedLink& detail::link_of<T>(Traced&) noexcept;

  detail::TracedLink link_;
};

template <typename T>
inline constexpr bool is_traced_v = false;
template <typename T>
inline constexpr bool is_traced_v<Traced<T>> = true;

class Coroutine {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  // The awaiter of one Python awaitable inside a body.
  struct PythonAwait {
    promise_type& promise;
    nb::object iterator;

    bool await_ready() noexcept;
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
      static_assert((0 + ... + int(std::is_base_of_v<nb::object, Args> && !is_traced_v<Args>)) <= kArgumentSlots,
                    "a coroutine body takes more Python arguments than the collector is shown");
      (keep_argument(args), ...);
    }
    promise_type(const promise_type&) = delete;
    promise_type& operator=(const promise_type&) = delete;
    // Traced objects that outlive the frame (a body that moved one away)
    // no longer point into it.
    ~promise_type() { traced.detach_all(); }

    // Frames are recycled (see coroutine.cpp).
    static void* operator new(std::size_t size);
    static void operator delete(void* frame, std::size_t size) noexcept;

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
    // A temporary (the result of a call) is taken over, so that it does not
    // stay in the frame, unseen, until the body resumes.
    PythonAwait await_transform(nb::object&& awaitable);
    // Another body, awaited through its Python coroutine object.
    PythonAwait await_transform(Coroutine&& body);

    template <typename T>
    void keep_argument(T& argument) noexcept {
      if constexpr (is_traced_v<T>) {
        // Made before this promise, perhaps while another body ran.
        detail::link_of(argument).link_into(traced);
      } else if constexpr (std::is_base_of_v<nb::object, T>) {
        arguments[argument_count++] = &argument;
      }
    }

    // The body's Python arguments (owned by the frame).
    static constexpr int kArgumentSlots = 8;
    nb::object* arguments[kArgumentSlots] = {};
    int argument_count = 0;

    // Strong references, or nullptr.
    PyObject* awaiting = nullptr;   // the __await__ iterator the body waits on
    PyObject* yielded = nullptr;    // its first yield, on its way to the event loop
    PyObject* delivered = nullptr;  // what that iterator returned
    PyObject* raised = nullptr;     // what that iterator raised
    PyObject* result = nullptr;     // the body's return value
    PyObject* error = nullptr;      // the exception that ended the body

    // The body's Traced references.
    detail::TracedLink traced{detail::TracedLink::Head{}};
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

// The same, unbound: a member for a class built with new_python_class. It
// binds to the instance like a method (`self` is the first parameter), and
// may override a method the class inherits, which def_coroutine's scope
// check refuses.
template <typename Func, typename... Extra>
nb::object coroutine_method(const char* name, Func&& func, const char* stub, const Extra&... extra) {
  return coroutine_function(nb::cpp_function(std::forward<Func>(func), nb::name(name), extra...), stub);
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
