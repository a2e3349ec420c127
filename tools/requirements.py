"""Print what the development environment installs, one requirement a line.

usage: requirements.py EXTRA ...

The build requirements, the build tools that a build without isolation needs
beside them, the run-time dependencies and the named extras, as pyproject.toml
bounds them. The Makefile resolves this list into the committed locks.
"""

import sys
import tomllib

# scikit-build-core asks for these at build time; a build in place (no
# isolation) finds them in the environment instead.
BUILD_TOOLS = ["cmake>=3.26,<5", "ninja>=1.11,<2"]

with open("pyproject.toml", "rb") as handle:
    project = tomllib.load(handle)

wanted = list(project["build-system"]["requires"]) + BUILD_TOOLS + list(project["project"]["dependencies"])
for extra in sys.argv[1:]:
    wanted += project["project"]["optional-dependencies"][extra]
print("\n".join(dict.fromkeys(wanted)))
