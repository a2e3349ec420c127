#include "core/chaining.hpp"

namespace qb {

void raise_while_handling(nb::python_error& handled, nb::handle type, nb::handle message, Chain chain) {
  nb::object raised = nb::borrow(type)(message);
  nb::object handled_value = nb::borrow(handled.value());
  // PyException_SetCause also sets __suppress_context__, as `raise ... from` does.
  if (chain == Chain::cause) PyException_SetCause(raised.ptr(), nb::object(handled_value).release().ptr());
  if (chain == Chain::hidden) PyException_SetCause(raised.ptr(), nullptr);
  PyException_SetContext(raised.ptr(), handled_value.release().ptr());
  PyErr_SetRaisedException(raised.release().ptr());
  throw nb::python_error();
}

}  // namespace qb
