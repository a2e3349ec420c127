"""Caller objects that fight back.

What finds this project's faults is less byte mutation than the shape of the
values a caller hands in: ids and keys that are str subclasses, hashables
whose __eq__ or __hash__ run during the module's own dict lookups, values
whose __str__, __iter__ or __bool__ call back into the very object being
worked on and change it. `Hostile` builds such values; each one runs one of
the scenario's `actions` (calls back into the object under test) when its
turn comes, so a value can strike at any point of an operation.
"""

from __future__ import annotations

import gc
import random
from collections.abc import Callable, Iterable
from typing import Any

Action = Callable[[], object]


class Hostile:
    def __init__(self, rng: random.Random, actions: list[Action]) -> None:
        self.rng = rng
        self.actions = actions
        self.strikes = 0
        self.depth = 0

    # -- when to strike --------------------------------------------------------

    def strike(self) -> None:
        """Runs one action now and then (errors of the action are its own)."""
        # Actions may meet hostile values again; a few levels of that are
        # the point, a thousand would only measure the C stack.
        if not self.actions or self.depth >= 3 or self.rng.random() > 0.3:
            return
        self.strikes += 1
        action = self.rng.choice(self.actions)
        self.depth += 1
        try:
            action()
        except Exception:
            pass
        finally:
            self.depth -= 1
        if self.rng.random() < 0.05:
            gc.collect()

    # -- values ----------------------------------------------------------------

    def text(self, value: str) -> str:
        """`value` as a str, or as a subclass whose dunder methods strike."""
        kind = self.rng.randrange(4)
        if kind == 0:
            return value
        hostile = self

        class Text(str):
            def __eq__(self, other: object) -> bool:
                hostile.strike()
                return str.__eq__(self, other)

            def __ne__(self, other: object) -> bool:
                hostile.strike()
                return str.__ne__(self, other)

            def __hash__(self) -> int:
                hostile.strike()
                return str.__hash__(self)

            def __str__(self) -> str:
                hostile.strike()
                return str.__str__(self)

            def __repr__(self) -> str:
                hostile.strike()
                return str.__repr__(self)

            def __format__(self, spec: str) -> str:
                hostile.strike()
                return str.__format__(self, spec)

            def strip(self, *args: Any) -> str:  # type: ignore[override]
                hostile.strike()
                return str.strip(self, *args)

            def lower(self) -> str:
                hostile.strike()
                return str.lower(self)

        return Text(value)

    def key(self, like: str = "name") -> object:
        """A non-text hashable that collides with `like` in every dict."""
        hostile = self

        class Key:
            def __hash__(self) -> int:
                hostile.strike()
                return hash(like)

            def __eq__(self, other: object) -> bool:
                hostile.strike()
                return self is other

            def __repr__(self) -> str:
                hostile.strike()
                return "Key()"

            def __str__(self) -> str:
                hostile.strike()
                return like

        return Key()

    def scalar(self) -> object:
        rng = self.rng
        choice = rng.randrange(9)
        if choice == 0:
            return self.text(rng.choice(["a", "b", "", " x ", "name", "token", "\u00e9", "password"]))
        if choice == 1:
            return rng.choice([0, 1, -1, 2**70, 1.5, float("nan")])
        if choice == 2:
            return rng.choice([None, True, False])
        if choice == 3:
            return self.key(rng.choice(["name", "default", "password", "a"]))
        if choice == 4:
            return self.stringly()
        if choice == 5:
            return self.iterable([self.text("x"), self.text("y")])
        if choice == 6:
            return b"bytes"
        if choice == 7:
            return self.truthy()
        return self.text(rng.choice(["client_secret", "api_key", "Authorization", "x_value", "12"]))

    def stringly(self) -> object:
        """An object whose str() strikes and whose text changes."""
        hostile = self

        class Stringly:
            def __str__(self) -> str:
                hostile.strike()
                return hostile.rng.choice(["s", "", "token=abc", "\n"])

            def __repr__(self) -> str:
                hostile.strike()
                return "Stringly()"

            def __format__(self, spec: str) -> str:
                hostile.strike()
                return "formatted"

        return Stringly()

    def truthy(self) -> object:
        hostile = self

        class Truthy:
            def __bool__(self) -> bool:
                hostile.strike()
                return hostile.rng.random() < 0.5

            def __len__(self) -> int:
                hostile.strike()
                return 1

        return Truthy()

    def iterable(self, items: Iterable[object]) -> object:
        hostile = self
        items = list(items)

        class Items:
            def __iter__(self):  # type: ignore[no-untyped-def]
                for item in items:
                    hostile.strike()
                    yield item

            def __len__(self) -> int:
                hostile.strike()
                return len(items)

        return Items()

    def value(self, depth: int = 0) -> object:
        """A JSON-like value of hostile parts, sometimes shared or nested."""
        rng = self.rng
        if depth > 3 or rng.random() < 0.5:
            return self.scalar()
        if rng.random() < 0.5:
            return self.mapping(depth + 1)
        items = [self.value(depth + 1) for _ in range(rng.randrange(4))]
        return items if rng.random() < 0.7 else tuple(items)

    def mapping(self, depth: int = 0, keys: Iterable[str] = ()) -> dict[object, object]:
        rng = self.rng
        result: dict[object, object] = {}
        for key in keys:
            result[self.text(key)] = self.value(depth + 1)
        for _ in range(rng.randrange(4)):
            key = rng.choice([self.text(rng.choice(["a", "b", "password", "token_value"])), self.key(), 7, None])
            try:
                result[key] = self.value(depth + 1)
            except Exception:
                pass
        if rng.random() < 0.2:
            cls = type("Mapping", (dict,), {})
            return cls(result)
        return result

    def callback(self, answer: Callable[[], object]) -> Callable[..., object]:
        """A callable that strikes before it answers."""

        def call(*args: object, **kwargs: object) -> object:
            self.strike()
            return answer()

        return call
