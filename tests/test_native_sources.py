"""Rules of the native sources that are easy to break and hard to see in review."""

import pathlib
import re

import pytest

NATIVE = pathlib.Path(__file__).resolve().parent.parent / "native"
SOURCES = sorted(p for p in NATIVE.rglob("*") if p.suffix in {".cpp", ".hpp"})
LOCK_HEADER = NATIVE / "core" / "lock.hpp"


def source_id(path):
    return str(path.relative_to(NATIVE))


@pytest.mark.parametrize("path", SOURCES, ids=source_id)
def test_recursion_guards_are_paired(path):
    text = path.read_text()
    assert text.count("Py_EnterRecursiveCall(") == text.count("Py_LeaveRecursiveCall(")


@pytest.mark.parametrize("path", [p for p in SOURCES if p != LOCK_HEADER], ids=source_id)
def test_mutexes_go_through_the_gil_safe_lock(path):
    # A bare std mutex taken with the GIL held deadlocks against a thread that
    # holds it and waits for the GIL; core/lock.hpp waits with the GIL released.
    assert not re.search(r"std::(recursive_|timed_|shared_)?mutex\b", path.read_text())


DICTS_HEADER = NATIVE / "core" / "dicts.hpp"
BORROWED_LOOKUP = re.compile(r"\bPyDict_GetItem(WithError|String|Ref)?\s*\(")
BORROWED_LOCAL = re.compile(
    r"(PyObject\s*\*|nb::handle)\s+\w+\s*=\s*(PyList_GET_ITEM|PyList_GetItem|PySequence_Fast_GET_ITEM)\s*\("
)


@pytest.mark.parametrize("path", [p for p in SOURCES if p != DICTS_HEADER], ids=source_id)
def test_dict_lookups_own_their_answer(path):
    # A caller's key runs code during a lookup (a subclass's __eq__ or
    # __hash__), and that code may free the dict or the value found; the
    # helpers of core/dicts.hpp hold the dict and return a new reference.
    assert not BORROWED_LOOKUP.search(path.read_text()), "use qb::dict_get / dict_contains from core/dicts.hpp"


@pytest.mark.parametrize("path", SOURCES, ids=source_id)
def test_list_items_are_not_kept_borrowed(path):
    # A list may lose the item to any code that runs next; own it (nb::borrow).
    assert not BORROWED_LOCAL.search(path.read_text())


# nanobind's default constructors of dict, list and set do not check the
# allocation and hand on a null object when it fails; core/python.hpp's
# new_dict / new_list / new_set raise MemoryError instead.
UNCHECKED_CONTAINER = re.compile(
    r"\bnb::(dict|list|set)[ \t]*(\([ \t]*\)|\{[ \t]*\})"
    r"|^[ \t]*(?:(?:static|inline|mutable|thread_local)[ \t]+)*nb::(dict|list|set)[ \t]+\w+"
    r"(?:[ \t]*,[ \t]*\w+)*[ \t]*(;|\{[ \t]*\})",
    re.MULTILINE,
)


@pytest.mark.parametrize(
    "line, flagged",
    [
        ("  nb::dict keywords;", True),
        ("  nb::list a, b;", True),
        ("  nb::dict data_{};", True),
        ("  static nb::set seen;", True),
        ("  return nb::dict();", True),
        ("  f(nb::list{});", True),
        ("  nb::dict keywords = new_dict();", False),
        ("  nb::dict copy = nb::borrow<nb::dict>(value);", False),
        ("void f(nb::dict options, nb::list names);", False),
        ("nb::object fill(nb::dict target,\n                 nb::list names) {", False),
        ("  nb::list names(value);", False),
    ],
)
def test_unchecked_container_lint(line, flagged):
    assert bool(UNCHECKED_CONTAINER.search(line)) is flagged


@pytest.mark.parametrize("path", SOURCES, ids=source_id)
def test_new_containers_are_checked(path):
    found = UNCHECKED_CONTAINER.search(path.read_text())
    assert not found, f"use qb::new_dict / new_list / new_set from core/python.hpp: {found.group(0).strip()}"
