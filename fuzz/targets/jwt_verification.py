"""Bearer tokens: any text, and tokens signed with the right key carrying any claims."""

import os
import time

import atheris
import jwt
from common import instrument, run, value

import jwt.api_jws
import jwt.api_jwt

from quorbin_runtime import requester_identity as ri

instrument(jwt.api_jwt, jwt.api_jws)
SECRET = "s" * 32
SIGNING_KEYS = (jwt.Key.load("other" * 8, "HS256"), jwt.Key.load(SECRET, "HS256"))
os.environ["QB_JWT_AUDIENCE"] = "aud"
os.environ["QB_JWT_ISSUER"] = "iss"
os.environ["QB_FUZZ_SCOPES"] = "read, write"


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeBool():
        token = fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 200))
    else:
        claims = value(fdp)
        if not isinstance(claims, dict):
            claims = {"sub": claims}
        claims = {str(key): item for key, item in claims.items()}
        now = int(time.time())
        base = {"aud": "aud", "iss": "iss", "iat": now, "exp": now + 60}
        for name in list(base):
            if fdp.ConsumeBool():
                claims.setdefault(name, base[name])
        try:
            token = jwt.encode(claims, SIGNING_KEYS[fdp.ConsumeBool()], algorithm="HS256")
        except (TypeError, ValueError, OverflowError):
            return
    accepted, identity = ri.verify_bearer_token_and_identity(
        token, api_key="the-key", jwt_secret=SECRET, api_key_scopes_env="QB_FUZZ_SCOPES", api_key_auth_type="k")
    assert (accepted is True) == (identity is not None)
    if identity is not None:
        assert isinstance(identity.principal, str) and isinstance(identity.scopes, tuple)
        hash(identity)
        repr(identity)
    try:
        ri.decode_binding_jwt(token, SECRET)
    except jwt.InvalidTokenError:
        pass


if __name__ == "__main__":
    run(test_one_input)
