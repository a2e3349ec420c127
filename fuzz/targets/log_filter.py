"""The log filter over records with arbitrary arguments and extra fields."""

import logging

import atheris
from common import WORDS, instrument, run, value

from quorbin_runtime import log_scrubbing as scrub

instrument(logging)
FILTERS = [scrub.ConnectorIdLogFilter(), scrub.SanitizingLogFilter()]
STANDARD = set(vars(logging.LogRecord("n", 10, "p", 1, "m", None, None)))


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    shape = fdp.ConsumeIntInRange(0, 2)
    args = (value(fdp),) if shape == 0 else ((value(fdp), value(fdp)) if shape == 1 else None)
    record = logging.LogRecord("quorbin.fuzz", logging.INFO, __file__, 1, "m %s", args, None)
    extra = value(fdp)
    if isinstance(extra, dict):
        for key, item in extra.items():
            if isinstance(key, str) and key not in STANDARD:
                setattr(record, key, item)
    if fdp.ConsumeBool():
        scrub.set_log_connector_id(fdp.PickValueInList(WORDS + [None]))
    for log_filter in FILTERS:
        assert log_filter.filter(record) is True
    try:
        record.getMessage()
    except (TypeError, ValueError):  # the arguments do not fit the message
        pass
    scrub.sanitize_mapping(extra if isinstance(extra, dict) else {"v": extra})


if __name__ == "__main__":
    run(test_one_input)
