/*
 * Keeps a session's tenant and configuration choice and works out which tenant and configuration a
 * call uses. The select methods run their checks first and store the choice only once these pass;
 * the plain setters store without checking. Resolution goes through resolve_tenant, which tries
 * its sources in order and changes no field. The private checks report failure by value, with the
 * Python error left set, and the public assert methods turn that into a C++ exception.
 * bind_overlay exposes the class and adds direct entry points for the two effective_ methods,
 * which hand unusual calls back to the ordinary binding.
 */
#include "tenant_focus/overlay.hpp"

#include <nanobind/stl/optional.h>

#include "core/dicts.hpp"
#include "core/errors.hpp"
#include "core/exception_context.hpp"
#include "core/fallible.hpp"
#include "core/fast_call.hpp"
#include "core/gc.hpp"
#include "core/python.hpp"
#include "core/repr.hpp"
#include "tenant_focus/guardrails.hpp"
#include "tenant_focus/names.hpp"

namespace qb::tenant_focus {

namespace {

// Reads the length without a type check, so the value must be a str; callers rule out None and
// null handles first.
bool non_empty(nb::handle text) { return PyUnicode_GET_LENGTH(text.ptr()) > 0; }

// Empty text counts as not given, so config_arg="" falls back to the session's selection just as
// None does.
bool given(const std::optional<nb::str>& text) { return text && non_empty(*text); }

// Only an absent value becomes None. Empty text is stored as it is, which is why readers of the
// fields test for both None and emptiness.
nb::object optional_text(std::optional<nb::str> text) {
  if (!text) return nb::none();
  return std::move(*text);
}

// PySequence_Contains answers -1 with the error set when the comparison or lookup raises; that
// must not pass for "found".
bool contains(nb::handle container, nb::handle item) {
  const int result = PySequence_Contains(container.ptr(), item.ptr());
  if (result < 0) throw nb::python_error();
  return result == 1;
}

// `have, missing = answer`, with Python's own errors for a wrong count.
std::pair<nb::object, nb::object> unpack_pair(nb::handle answer) {
  PyObject* a = answer.ptr();
  // Shortcut for the usual answer. Tuple subclasses, lists and other iterables take the iterator
  // route below, where their own __iter__ is honoured.
  if (PyTuple_CheckExact(a) && PyTuple_GET_SIZE(a) == 2) {
    return {nb::borrow(PyTuple_GET_ITEM(a, 0)), nb::borrow(PyTuple_GET_ITEM(a, 1))};
  }
  PyObject* iterator = PyObject_GetIter(a);
  if (!iterator) {
    // Only a TypeError is reworded; anything else raised by __iter__ reaches the caller unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(a)->tp_name);
    }
    throw nb::python_error();
  }
  nb::object it = nb::steal(iterator);
  nb::object items[2];
  for (int count = 0; count < 2; ++count) {
    PyObject* item = PyIter_Next(it.ptr());
    // A null item means either the end or an error, and only PyErr_Occurred tells them apart. An
    // answer with one item ends here as "expected 2, got 1".
    if (!item) {
      if (PyErr_Occurred()) throw nb::python_error();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", count);
      throw nb::python_error();
    }
    items[count] = nb::steal(item);
  }
  // A third fetch is needed to notice an answer that is too long. The item it returns is an owned
  // reference and has to be released before raising.
  PyObject* extra = PyIter_Next(it.ptr());
  if (extra) {
    Py_DECREF(extra);
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw nb::python_error();
  }
  // No third item: either the iterator ended, which is the good case, or it raised while being
  // asked.
  if (PyErr_Occurred()) throw nb::python_error();
  return {std::move(items[0]), std::move(items[1])};
}

nb::object resolve_config_name_function() {
  nb::object found = dict_get(names().module_dict.get(), names().resolve_config_name);
  // Reached when the module global has been deleted; the error then reads like a failed attribute
  // lookup on the module.
  if (!found.is_valid()) {
    PyErr_SetString(PyExc_AttributeError, "module 'quorbin_runtime.tenant_focus' has no attribute 'resolve_config_name'");
    throw nb::python_error();
  }
  return found;
}

// Checks only that the value can be called. Its arguments and answer come to light when an
// operation uses it.
void require_callable(nb::handle value, const char* name) {
  if (!PyCallable_Check(value.ptr())) {
    raise(PyExc_TypeError, format("%s must be callable, not %s", name, Py_TYPE(value.ptr())->tp_name));
  }
}

}  // namespace

TenantFocusOverlay::TenantFocusOverlay(nb::object store_has_tenant, nb::object config_coverage,
                                       nb::object pin_locked, nb::object allowed_tenants)
    : store_has_tenant_(std::move(store_has_tenant)),
      config_coverage_(std::move(config_coverage)),
      pin_locked_(std::move(pin_locked)),
      allowed_tenants_(std::move(allowed_tenants)) {
  // The checks read the fields, as the parameters have been moved from by now. A failed check
  // throws out of the constructor, so no overlay exists with a non-callable in these fields.
  require_callable(store_has_tenant_, "store_has_tenant");
  require_callable(config_coverage_, "config_coverage");
  require_callable(pin_locked_, "pin_locked");
  require_callable(allowed_tenants_, "allowed_tenants");
}

// Passing None clears the pin. resolve_tenant does not read this field itself; the properties and
// the repr report it.
void TenantFocusOverlay::set_env_pin(std::optional<nb::str> tenant_id) { env_pin_ = optional_text(std::move(tenant_id)); }

// Leaves the selected configuration name alone, unlike select_tenant, which drops a name the new
// tenant does not have.
void TenantFocusOverlay::set_selected_tenant(std::optional<nb::str> tenant_id) {
  selected_tenant_id_ = optional_text(std::move(tenant_id));
}

void TenantFocusOverlay::set_selected_config(std::optional<nb::str> config_name) {
  selected_config_name_ = optional_text(std::move(config_name));
}

// The default callables run their C++ bodies directly; an error of theirs
// fails the check by value, as the same error raised through a call does, so
// that (say) a ValueError of the allowlist while the default tenant is
// checked is discarded whichever allowlist raised it.
bool TenantFocusOverlay::switch_allowed() const {
  nb::object locked = pin_locked_;
  // Three outcomes, shared with call_truth: 1 is locked, 0 is open, and a negative value means the
  // check itself failed with its error set.
  int answer;
  if (locked.is(names().pin_locked_from_env.get())) {
    try {
      answer = pin_locked_from_env() ? 1 : 0;
    } catch (nb::python_error& error) {
      // Puts the caught error back as the thread's current one; returning false without it would
      // leave the caller no error to report.
      error.restore();
      answer = -1;
    }
  } else {
    answer = call_truth(locked);
  }
  if (answer < 0) return false;
  if (answer == 1) {
    fail_with(PyExc_ValueError, names().pin_locked_message.get());
    return false;
  }
  return true;
}

// Distinguishes three answers of the allowlist: an invalid object is a failure, None admits every
// tenant, and a container admits its members. An empty set therefore refuses every tenant, while
// None refuses none.
bool TenantFocusOverlay::admitted(nb::handle tenant_id) const {
  nb::object allowlist = allowed_tenants_;
  nb::object allowed;
  if (allowlist.is(names().allowed_tenants_from_env.get())) {
    try {
      allowed = allowed_tenants_from_env();
    } catch (nb::python_error& error) {
      error.restore();
      return false;
    }
  } else {
    allowed = call_or_fail(allowlist);
  }
  if (!allowed.is_valid()) return false;
  if (allowed.is_none()) return true;
  // Any object that supports Python's `in` will do here, so a handed-in allowlist need not return
  // a set.
  const int found = PySequence_Contains(allowed.ptr(), tenant_id.ptr());
  if (found < 0) return false;
  if (found == 0) {
    fail_with(PyExc_ValueError, format("Tenant %R is not allowed on this MCP server.", tenant_id.ptr()));
    return false;
  }
  return true;
}

// Asks the store before the allowlist, so a tenant that both would refuse is reported as unknown
// rather than as not allowed.
bool TenantFocusOverlay::tenant_allowed(nb::handle tenant_id) const {
  nb::object store = store_has_tenant_;
  const int known = call_truth(store, tenant_id);
  if (known < 0) return false;
  if (known == 0) {
    fail_with(PyExc_ValueError,
              format("Unknown tenant %R. Call qb_list_tenants, then qb_select_tenant.", tenant_id.ptr()));
    return false;
  }
  return admitted(tenant_id);
}

// python_error picks up the error that the failed check left set, turning the by-value failure
// into an exception for the binding.
void TenantFocusOverlay::assert_switch_allowed() const {
  if (!switch_allowed()) throw nb::python_error();
}

void TenantFocusOverlay::assert_tenant_allowed(nb::str tenant_id) const {
  if (!tenant_allowed(tenant_id)) throw nb::python_error();
}

nb::object TenantFocusOverlay::filter_allowed_tenants(nb::handle tenant_ids) const {
  nb::object allowlist = allowed_tenants_;
  // Calls the allowlist through Python even when it is the default, since an exception may simply
  // propagate here. It is asked once, so all ids are judged by the same answer.
  nb::object allowed = allowlist();
  // Hands back the caller's own object, not a copy; with an allowlist the result is a new list.
  if (allowed.is_none()) return nb::borrow(tenant_ids);
  nb::list admitted = new_list();
  for (nb::handle tenant_id : tenant_ids) {
    // Order and duplicates are kept: ["a", "b", "a"] against {"a"} gives ["a", "a"].
    if (contains(allowed, tenant_id)) admitted.append(tenant_id);
  }
  return admitted;
}

// The pin lock is asked first, then the store and the allowlist. The field is written only after
// all of them pass, so a refused switch keeps the previous tenant.
void TenantFocusOverlay::select_tenant(nb::str tenant_id) {
  assert_switch_allowed();
  assert_tenant_allowed(tenant_id);
  selected_tenant_id_ = tenant_id;
  // Runs after the assignment, so the coverage callable already sees the new tenant as selected,
  // and an error it raises leaves that tenant in place.
  clear_config_if_missing(tenant_id);
}

// tenant_id serves only the coverage lookup and the error message; it is not compared with the
// selected tenant, nor does it become the selected one.
nb::tuple TenantFocusOverlay::select_config(nb::str tenant_id, nb::str config_name) {
  nb::object coverage = config_coverage_;
  auto [have, missing] = unpack_pair(coverage(tenant_id, config_name));
  // Partial coverage is enough: (["crm"], ["mail"]) selects the name and reports the gap, while
  // ([], ["crm", "mail"]) raises and keeps the earlier selection.
  if (!truthy(have)) {
    raise(PyExc_ValueError,
          format("Unknown config %R for tenant %R.", config_name.ptr(), tenant_id.ptr()));
  }
  selected_config_name_ = config_name;
  return nb::make_tuple(have, missing);
}

void TenantFocusOverlay::clear_config_if_missing(nb::str tenant_id) {
  nb::object selected = selected_config_name_;
  // With no name selected there is nothing to drop, and the coverage callable is not run.
  if (selected.is_none() || !non_empty(selected)) return;
  nb::object coverage = config_coverage_;
  auto [have, missing] = unpack_pair(coverage(tenant_id, selected));
  // Uses the same test as select_config, so a name stays as long as at least one entry of the new
  // tenant has it.
  if (!truthy(have)) selected_config_name_ = nb::none();
}

// Steps 5 and 6 of the resolution. Runs while the resolver's ValueError is
// the exception being handled, so that (as in an `except` block) it becomes
// the context of the final error and of any error passing through.
nb::object TenantFocusOverlay::default_tenant_or_missing() const {
  nb::handle fallback = names().default_tenant.get();
  nb::object store = store_has_tenant_;
  // Asked here first so that a default the store does not know leads straight to the
  // missing-tenant message. Errors of this call, ValueError included, go to the caller.
  const int known = call_truth(store, fallback);
  if (known < 0) return failed();
  if (known == 1) {
    // Applies the store and allowlist checks but not the pin lock, since falling back to the
    // default is not a switch.
    if (tenant_allowed(fallback)) return nb::borrow(fallback);
    // Only a ValueError counts as a refusal; a TypeError from a handed-in allowlist, for instance,
    // is passed on.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return failed();
    PyErr_Clear();  // a refused default is not attached to the final error
  }
  return fail_with(PyExc_ValueError, names().missing_tenant_select_message.get());
}

// The whole precedence, failing by value: the resolver's ValueError and the
// default tenant's refusal are ordinary outcomes here, not exceptions.
nb::object TenantFocusOverlay::resolve_tenant(nb::handle tenant_arg, nb::handle request_tenant_id,
                                              nb::handle resolve_from_request) const {
  // A null handle means the argument was not given, and empty text is treated alike. A given
  // tenant must pass the pin lock even when it equals the selected one, and it holds for this call
  // only, as no field is written.
  if (tenant_arg && non_empty(tenant_arg)) {
    if (!switch_allowed() || !tenant_allowed(tenant_arg)) return failed();
    return nb::borrow(tenant_arg);
  }
  // Only the allowlist is asked on this route; neither the pin lock nor the store is consulted.
  if (request_tenant_id && non_empty(request_tenant_id)) {
    // A header-supplied tenant is still held to the allowlist.
    if (!admitted(request_tenant_id)) return failed();
    return nb::borrow(request_tenant_id);
  }
  nb::object selected = selected_tenant_id_;
  // Returned without a new check: select_tenant ran its checks when the tenant was chosen, and
  // set_selected_tenant leaves them to its caller.
  if (!selected.is_none() && non_empty(selected)) return selected;

  nb::object answer = call_or_fail(resolve_from_request);
  // Whatever the resolver returns is final, None and empty text included. Of its errors only a
  // ValueError leads on to the default tenant.
  if (answer.is_valid() || !PyErr_ExceptionMatches(PyExc_ValueError)) return answer;
  // Takes the error off the thread and owns it, so the calls that follow start with no error set.
  nb::object resolver_error = nb::steal(PyErr_GetRaisedException());
  // Must stay alive until default_tenant_or_missing has returned, because its errors take their
  // context from it.
  HandlingException handling(resolver_error);
  return default_tenant_or_missing();
}

nb::object TenantFocusOverlay::effective_tenant_id(std::optional<nb::str> tenant_arg,
                                                   std::optional<nb::str> request_tenant_id,
                                                   nb::handle resolve_from_request) const {
  // The optionals own the texts while resolve_tenant works on borrowed handles. On failure the
  // result is an invalid object with the Python error set, not a C++ exception.
  return resolve_tenant(tenant_arg ? nb::handle(*tenant_arg) : nb::handle(),
                        request_tenant_id ? nb::handle(*request_tenant_id) : nb::handle(), resolve_from_request);
}

nb::object TenantFocusOverlay::pinned_tenant_id_or_none(std::optional<nb::str> request_tenant_id,
                                                        nb::handle resolve_from_request) const {
  // The null first handle skips the tool-argument branch, and with it the pin lock.
  nb::object tenant = resolve_tenant(nb::handle(), request_tenant_id ? nb::handle(*request_tenant_id) : nb::handle(),
                                     resolve_from_request);
  // A refusal by the allowlist is a ValueError too, so a request tenant that is not admitted gives
  // None here instead of an error.
  if (tenant.is_valid() || !PyErr_ExceptionMatches(PyExc_ValueError)) return tenant;
  PyErr_Clear();
  return nb::none();
}

nb::object TenantFocusOverlay::effective_config_name(std::optional<nb::str> config_arg) const {
  // The fallback may be None or empty text; it is passed on unchanged, and the resolve_config_name
  // function decides what it means.
  nb::object name = given(config_arg) ? nb::object(std::move(*config_arg)) : selected_config_name_;
  return resolve_config_name_function()(name);
}

namespace {

// Text or None (or absent) for an optional text argument, as the binding
// accepts it; anything else is left to the binding and its error.
bool optional_text_argument(PyObject* value, std::optional<nb::str>& out) {
  // Leaves `out` empty and still reports success, so an omitted argument and an explicit None look
  // the same to the caller.
  if (!value || value == Py_None) return true;
  if (!PyUnicode_Check(value)) return false;
  out = nb::borrow<nb::str>(value);
  return true;
}

TenantFocusOverlay* overlay_of(PyObject* self) {
  // An instance whose __init__ has not completed holds no constructed overlay, so its pointer must
  // not be used; the null result makes the fast paths decline.
  if (!nb::isinstance<TenantFocusOverlay>(self) || !nb::inst_ready(self)) return nullptr;
  return nb::inst_ptr<TenantFocusOverlay>(self);
}

struct KeywordNames {
  Immortal tenant_arg, request_tenant_id, resolve_from_request, config_arg;
};

KeywordNames& keyword_names() {
  // The initialisers follow the order in which the struct declares its fields; swapping two would
  // silently give an argument another's name.
  static KeywordNames names{interned("tenant_arg"), interned("request_tenant_id"), interned("resolve_from_request"),
                            interned("config_arg")};
  return names;
}

// effective_tenant_id(*, tenant_arg=None, request_tenant_id=None,
// resolve_from_request), called once per tool call.
PyObject* fast_effective_tenant_id(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  const KeywordNames& k = keyword_names();
  // The position in this array fixes the index in `values`: 0 is tenant_arg, 1 is
  // request_tenant_id and 2 is resolve_from_request.
  PyObject* const names[] = {k.tenant_arg.ptr(), k.request_tenant_id.ptr(), k.resolve_from_request.ptr()};
  PyObject* values[3];
  // The one positional argument is self. Further positional arguments, or keywords that do not
  // match, are declined so that the ordinary binding deals with them.
  if (nargs != 1 || !match_keywords(args, nargs, kwnames, names, values)) return kDeclined;
  TenantFocusOverlay* overlay = overlay_of(args[0]);
  std::optional<nb::str> tenant_arg, request_tenant_id;
  // Everything is examined before any work starts, so a declined call has run no callable and can
  // be handled afresh by the binding.
  if (!overlay || !values[2] || values[2] == Py_None || !optional_text_argument(values[0], tenant_arg) ||
      !optional_text_argument(values[1], request_tenant_id)) {
    return kDeclined;
  }
  return fast_guarded([&] {
    // release hands the reference to the caller. A failed resolution releases a null pointer with
    // the error already set, which is how a C-level call signals an exception.
    return overlay->effective_tenant_id(std::move(tenant_arg), std::move(request_tenant_id), values[2])
        .release()
        .ptr();
  });
}

PyObject* fast_effective_config_name(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  // A single keyword, so only values[0] is used; the decline rules are those of
  // fast_effective_tenant_id.
  PyObject* const names[] = {keyword_names().config_arg.ptr()};
  PyObject* values[1];
  if (nargs != 1 || !match_keywords(args, nargs, kwnames, names, values)) return kDeclined;
  TenantFocusOverlay* overlay = overlay_of(args[0]);
  std::optional<nb::str> config_arg;
  if (!overlay || !optional_text_argument(values[0], config_arg)) return kDeclined;
  return fast_guarded([&] { return overlay->effective_config_name(std::move(config_arg)).release().ptr(); });
}

// The session's selection as stored. The handed-in callables are not
// called: a repr reads no environment and runs no store lookup. The texts
// are held while they are formatted, since a str subclass's __repr__ may
// select another tenant meanwhile.
nb::str overlay_repr(const TenantFocusOverlay& overlay) {
  nb::object self = instance_of(overlay);
  ReprGuard guard(self);
  // A text's own __repr__ can come back to this overlay; the guard ends that loop with a short
  // form.
  if (guard.recursive()) return recursive_repr(self);
  nb::object tenant = overlay.selected_tenant_id(), config = overlay.selected_config_name(), pin = overlay.env_pin();
  // %R applies Python's repr, so texts are quoted and None is not: selected_tenant_id='acme',
  // selected_config_name=None.
  return format("%U(selected_tenant_id=%R, selected_config_name=%R, env_pin=%R)", class_name(self).ptr(),
                tenant.ptr(), config.ptr(), pin.ptr());
}

}  // namespace

void bind_overlay(nb::module_& module) {
  using Overlay = TenantFocusOverlay;
  // The stored callables may refer back to the overlay and form a cycle, hence the collector
  // slots. A new nb::object field has to be added to both visit_references and clear_references.
  nb::class_<Overlay> cls(module, "TenantFocusOverlay", nb::type_slots(gc_slots<Overlay>()),
                          nb::is_weak_referenceable(),
                          "The MCP session's selected tenant and configuration, with the pin-lock and allowlist "
                          "guardrails.");
  // The defaults are the objects also kept in Names, which lets the checks recognise them. The sig
  // texts show them by name in the signature.
  cls.def(nb::init<nb::object, nb::object, nb::object, nb::object>(), nb::kw_only(), nb::arg("store_has_tenant"),
          nb::arg("config_coverage"),
          nb::arg("pin_locked").sig("pin_locked_from_env") = module.attr("pin_locked_from_env"),
          nb::arg("allowed_tenants").sig("allowed_tenants_from_env") = module.attr("allowed_tenants_from_env"),
          nb::sig("def __init__(self, *, store_has_tenant: StoreHasTenant, config_coverage: ConfigCoverage, "
                  "pin_locked: collections.abc.Callable[[], bool] = pin_locked_from_env, "
                  "allowed_tenants: collections.abc.Callable[[], collections.abc.Set[str] | None] = "
                  "allowed_tenants_from_env) -> None"));

  cls.def_prop_ro("env_pin", &Overlay::env_pin, nb::sig("def env_pin(self) -> str | None"),
                  "The process-wide stdio tenant pin, as stored by set_env_pin.");
  cls.def_prop_ro("selected_tenant_id", &Overlay::selected_tenant_id,
                  nb::sig("def selected_tenant_id(self) -> str | None"), "The session's selected tenant.");
  cls.def_prop_ro("selected_config_name", &Overlay::selected_config_name,
                  nb::sig("def selected_config_name(self) -> str | None"),
                  "The session's selected configuration name.");
  // The underscored properties are read-only as well; those for the pin and the selection share
  // their getters with the public ones, so both spellings report the same value.
  cls.def_prop_ro("_store_has_tenant", &Overlay::store_has_tenant, nb::sig("def _store_has_tenant(self) -> StoreHasTenant"));
  cls.def_prop_ro("_config_coverage", &Overlay::config_coverage, nb::sig("def _config_coverage(self) -> ConfigCoverage"));
  cls.def_prop_ro("_pin_locked", &Overlay::pin_locked,
                  nb::sig("def _pin_locked(self) -> collections.abc.Callable[[], bool]"));
  cls.def_prop_ro("_allowed_tenants", &Overlay::allowed_tenants,
                  nb::sig("def _allowed_tenants(self) -> collections.abc.Callable[[], collections.abc.Set[str] | None]"));
  cls.def_prop_ro("_env_pin", &Overlay::env_pin, nb::sig("def _env_pin(self) -> str | None"));
  cls.def_prop_ro("_selected_tenant_id", &Overlay::selected_tenant_id,
                  nb::sig("def _selected_tenant_id(self) -> str | None"));
  cls.def_prop_ro("_selected_config_name", &Overlay::selected_config_name,
                  nb::sig("def _selected_config_name(self) -> str | None"));

  // none() lets Python pass None, which clears the field; the two setters below accept it for the
  // same reason.
  cls.def("set_env_pin", &Overlay::set_env_pin, nb::arg("tenant_id").none(),
          "Stores the process-wide stdio tenant pin; nothing is checked.");
  cls.def("set_selected_tenant", &Overlay::set_selected_tenant, nb::arg("tenant_id").none(),
          "Sets the selected tenant with no check (trusted in-process callers only).");
  cls.def("set_selected_config", &Overlay::set_selected_config, nb::arg("config_name").none(),
          "Sets the selected configuration name with no check (trusted in-process callers only).");
  cls.def("assert_switch_allowed", &Overlay::assert_switch_allowed,
          "Raises ValueError when the pin lock forbids switching the tenant.");
  cls.def("assert_tenant_allowed", &Overlay::assert_tenant_allowed, nb::arg("tenant_id"),
          "Raises ValueError unless the store knows the tenant and the allowlist admits it.");
  cls.def("filter_allowed_tenants", &Overlay::filter_allowed_tenants, nb::arg("tenant_ids"),
          nb::sig("def filter_allowed_tenants(self, tenant_ids: list[str]) -> list[str]"),
          "The tenants the allowlist admits, in order; the list itself when there is no allowlist.");
  cls.def("select_tenant", &Overlay::select_tenant, nb::arg("tenant_id"),
          "Selects the session's tenant (qb_select_tenant), under the pin lock, store and allowlist checks.");
  cls.def("select_config", &Overlay::select_config, nb::arg("tenant_id"), nb::arg("config_name"),
          nb::sig("def select_config(self, tenant_id: str, config_name: str) -> tuple[list[str], list[str]]"),
          "Selects the session's configuration name (qb_select_config); returns (have, missing).");
  cls.def("clear_config_if_missing", &Overlay::clear_config_if_missing, nb::arg("tenant_id"),
          "Drops the selected configuration name when none of the tenant's connectors has it.");
  // The keyword names here must match those in KeywordNames, or the fast path would no longer
  // recognise the call.
  cls.def("effective_tenant_id", &Overlay::effective_tenant_id, nb::kw_only(), nb::arg("tenant_arg").none() = nb::none(),
          nb::arg("request_tenant_id").none() = nb::none(), nb::arg("resolve_from_request"),
          nb::sig("def effective_tenant_id(self, *, tenant_arg: str | None = None, request_tenant_id: str | None = None, "
                  "resolve_from_request: collections.abc.Callable[[], str]) -> str"),
          "The tenant of one tool call: tool argument (checked), request tenant (held to the allowlist), session, "
          "request resolver, then the default tenant.");
  cls.def("pinned_tenant_id_or_none", &Overlay::pinned_tenant_id_or_none, nb::kw_only(),
          nb::arg("request_tenant_id").none() = nb::none(), nb::arg("resolve_from_request"),
          nb::sig("def pinned_tenant_id_or_none(self, *, request_tenant_id: str | None = None, "
                  "resolve_from_request: collections.abc.Callable[[], str]) -> str | None"),
          "effective_tenant_id without a tool argument, or None where that raises ValueError.");
  cls.def("effective_config_name", &Overlay::effective_config_name, nb::kw_only(),
          nb::arg("config_arg").none() = nb::none(),
          nb::sig("def effective_config_name(self, *, config_arg: str | None = None) -> str | None"),
          "The configuration name of one tool call, through resolve_config_name; None means the default.");

  cls.def("__repr__", &overlay_repr, nb::sig("def __repr__(self, /) -> str"));

  // Creates the interned names while the module loads, not during the first tool call.
  keyword_names();
  // The methods are already defined above under these names, and they take over whenever a fast
  // path declines.
  add_fast_path(cls, "effective_tenant_id", &fast_effective_tenant_id);
  add_fast_path(cls, "effective_config_name", &fast_effective_config_name);
}

}  // namespace qb::tenant_focus
