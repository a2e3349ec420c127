"""Write the .pyi stub of one built module.

usage: stubgen.py STAGE_DIR SOURCE_DIR MODULE OUTPUT

The built extension modules live in STAGE_DIR under their package path, the
pure-Python package in SOURCE_DIR; the package's search path is widened to
both so the module imports exactly as it will once installed.
"""

import importlib
import pathlib
import sys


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

    from nanobind import stubgen
    from nanobind.stubgen import main as stubgen_main

    # A function with a fast path in front (native/core/fast_call.hpp) is
    # described by the nanobind function behind it.
    put = stubgen.StubGen.put

    def put_unwrapped(self, value, name=None, parent=None):
        if type(value).__name__ == "fast_function" and type(value).__module__ == "quorbin_runtime":
            value = value.__wrapped__
        return put(self, value, name, parent)

    stubgen.StubGen.put = put_unwrapped

    arguments = ["-q", "-m", module, "-o", output, "-p", str(pathlib.Path(__file__).with_name("stub_patterns.txt"))]
    # What stubgen cannot render by itself (a pydantic model built at load
    # time, say) a module describes in native/<path>/stub_patterns.txt.
    patterns = pathlib.Path(source).parent / "native" / pathlib.Path(*parts[1:]) / "stub_patterns.txt"
    if patterns.is_file():
        arguments += ["-p", str(patterns)]
    stubgen_main(arguments)


if __name__ == "__main__":
    main()
