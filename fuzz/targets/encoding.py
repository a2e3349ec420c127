"""Parameter encoding of every value kind, style and location."""

import urllib.parse

import atheris
from common import WORDS, instrument, run, value

from quorbin_runtime import rest

instrument(urllib.parse)
STYLES = [None, "form", "simple", "label", "matrix", "deepObject", "spaceDelimited", "pipeDelimited", ""]
LOCATIONS = ["query", "path", "header", "cookie", ""]


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    encoded_value = value(fdp)
    if fdp.ConsumeBool() and isinstance(encoded_value, list):
        encoded_value = tuple(encoded_value)
    style = fdp.PickValueInList(STYLES + WORDS[:3])
    explode = fdp.PickValueInList([None, True, False])
    location = fdp.PickValueInList(LOCATIONS)
    try:
        result = rest.encode_param_value(encoded_value, style=style, explode=explode, location=location)
    except ValueError:  # an unsupported style
        return
    assert isinstance(result, (str, list)), result
    if isinstance(result, list):
        for item in result:
            assert isinstance(item, str) or (isinstance(item, tuple) and len(item) == 2), item


if __name__ == "__main__":
    run(test_one_input)
