"""Keys for minting and checking the tests' signed tokens."""

import jwt


def loaded_key(material: object, algorithm: str = "HS256") -> object:
    """PyJWT's key object for the material where PyJWT has one (it deprecates
    raw keys there), else the material itself, as older releases take it."""
    key_class = getattr(jwt, "Key", None)
    return material if key_class is None else key_class.load(material, algorithm)
