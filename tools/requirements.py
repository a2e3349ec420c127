"""Print the requirements that pyproject.toml lists, one per line.

usage: requirements.py [EXTRA ...]

Always the build requirements and the run-time dependencies, then those of
each named extra; the Makefile installs them before building in place.
"""

import sys
import tomllib

with open("pyproject.toml", "rb") as handle:
    project = tomllib.load(handle)

wanted = list(project["build-system"]["requires"]) + list(project["project"]["dependencies"])
for extra in sys.argv[1:]:
    wanted += project["project"]["optional-dependencies"][extra]
print("\n".join(dict.fromkeys(wanted)))
