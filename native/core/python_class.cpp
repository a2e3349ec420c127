/*
 * Calls type(name, bases, body) on a dict filled from the members and binds the resulting class on
 * the module under the same name.
 */
#include "core/python_class.hpp"

#include "core/python.hpp"

namespace qb {

nb::object new_python_class(nb::module_& module, const char* name, nb::handle bases, const char* doc,
                            std::initializer_list<ClassMember> members) {
  nb::tuple base_tuple = PyTuple_Check(bases.ptr()) ? nb::borrow<nb::tuple>(bases) : nb::make_tuple(bases);
  nb::dict body = new_dict();
  body["__module__"] = module.attr("__name__");
  body["__qualname__"] = nb::str(name);
  if (doc) body["__doc__"] = nb::str(doc);
  // Members go in last, so one named like an entry set above, such as __doc__, replaces it.
  for (const ClassMember& member : members) body[member.name] = member.value;
  nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))(nb::str(name), base_tuple, body);
  module.attr(name) = cls;
  return cls;
}

}  // namespace qb
