"""Write the .pyi stub of one built module.

usage: stubgen.py STAGE_DIR SOURCE_DIR MODULE OUTPUT

The built extension modules live in STAGE_DIR under their package path, the
pure-Python package in SOURCE_DIR; the package's search path is widened to
both so the module imports exactly as it will once installed.
"""

import importlib
import pathlib
import sys

from nanobind import stubgen


signature_override = stubgen.StubGen.member_signature_override
put_value = stubgen.StubGen.put_value
apply_pattern = stubgen.StubGen.apply_pattern


def is_coroutine_function(value):
    kind = type(value)
    return kind.__name__ == "coroutine_function" and kind.__module__ == "quorbin_runtime"


def coroutine_docstring(function):
    """What a coroutine function documents about itself, without a signature.

    One built from a nanobind function copies that function's __doc__, which
    nanobind prefixes with its own rendering of the signature (every argument
    an object); the docstring proper is in the function's __nb_signature__.
    """
    wrapped = getattr(function, "__wrapped__", None)
    if type(wrapped).__module__ == "nanobind":
        documented = wrapped.__nb_signature__[0][1]
        if documented:
            return documented
        return None if function.__doc__ == wrapped.__doc__ else function.__doc__
    return function.__doc__


def coroutine_declaration(self, value):
    """A coroutine function's declaration, as written beside it in the C++
    source, followed by its docstring: stubgen writes the declaration
    verbatim and would drop the documentation."""
    declaration = signature_override(self, value)
    if declaration is None or not is_coroutine_function(value):
        return declaration
    docstring = coroutine_docstring(value)
    if not docstring or not self.include_docstrings:
        return declaration
    head = declaration.rstrip().removesuffix("...").rstrip().removesuffix(":")
    return head + ":\n" + self.format_docstr(docstring, 1).rstrip("\n")


class Documented:
    """Stands in for a coroutine function in a pattern: \\doc reads __doc__."""

    def __init__(self, docstring):
        self.__doc__ = docstring


def apply_pattern_documented(self, query, value):
    if is_coroutine_function(value):
        value = Documented(coroutine_docstring(value))
    return apply_pattern(self, query, value)


def put_value_of_texts(self, value, name, parent=None, abbrev=True):
    """A list, tuple or frozenset of texts (__all__, __match_args__, marker
    tables) is annotated with its item type, not as a bare container."""
    container = {list: "list[str]", tuple: "tuple[str, ...]", frozenset: "frozenset[str]"}.get(type(value))
    texts = container is not None and (bool(value) or name == "__all__") and all(type(item) is str for item in value)
    if not texts:
        return put_value(self, value, name, parent, abbrev)
    rendered = self.expr_str(value, abbrev) or "..."
    self.write_ln(f"{name}: {container} = {rendered}\n")


def main() -> None:
    stage, source, module, output = sys.argv[1:5]
    sys.path.insert(0, source)
    root = importlib.import_module("quorbin_runtime")
    stage_root = pathlib.Path(stage) / "quorbin_runtime"
    root.__path__.append(str(stage_root))

    # Subpackages (auth, secrets, mcp_client) see their staged modules too.
    parts = module.split(".")
    for depth in range(2, len(parts)):
        package = importlib.import_module(".".join(parts[:depth]))
        package.__path__.append(str(stage_root.joinpath(*parts[1:depth])))

    # A function with a fast path in front (native/core/fast_call.hpp) is
    # described by the nanobind function behind it.
    put = stubgen.StubGen.put

    def put_unwrapped(self, value, name=None, parent=None):
        if type(value).__name__ == "fast_function" and type(value).__module__ == "quorbin_runtime":
            value = value.__wrapped__
        return put(self, value, name, parent)

    stubgen.StubGen.put = put_unwrapped
    stubgen.StubGen.member_signature_override = coroutine_declaration
    stubgen.StubGen.put_value = put_value_of_texts
    stubgen.StubGen.apply_pattern = apply_pattern_documented

    arguments = ["-q", "-m", module, "-o", output, "-p", str(pathlib.Path(__file__).with_name("stub_patterns.txt"))]
    # What stubgen cannot render by itself (a pydantic model built at load
    # time, say) a module describes in native/<path>/stub_patterns.txt.
    patterns = pathlib.Path(source).parent / "native" / pathlib.Path(*parts[1:]) / "stub_patterns.txt"
    if patterns.is_file():
        arguments += ["-p", str(patterns)]
    stubgen.main(arguments)


if __name__ == "__main__":
    main()
