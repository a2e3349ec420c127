"""The grant manager's reading of access tokens and challenges it is handed."""

import atheris
import jwt
from common import instrument, run, value

import jwt.api_jws
import jwt.api_jwt

from quorbin_runtime.mcp_client import challenges
from quorbin_runtime.mcp_client import grant_manager as gm
from quorbin_runtime.mcp_client.challenges import parse_www_authenticate
from quorbin_runtime.mcp_client.config import McpClientConfig
from quorbin_runtime.mcp_client.exceptions import McpAudienceMismatch

instrument(jwt.api_jwt, jwt.api_jws, challenges)
SERVER = "https://mcp.example/mcp"
SIGNING_KEY = jwt.Key.load("k" * 32, "HS256")
MANAGER = gm.GrantManager(McpClientConfig(canonical_server_url=SERVER), user_id="alice")


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeBool():
        token = fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 200))
    else:
        claims = {"aud": fdp.PickValueInList([SERVER, SERVER + "/", [SERVER], "other"]) if fdp.ConsumeBool()
                  else value(fdp)}
        try:
            token = jwt.encode(claims, SIGNING_KEY, algorithm="HS256")
        except (TypeError, ValueError, OverflowError):
            return
    try:
        MANAGER.validate_access_token_audience(token)
    except McpAudienceMismatch:
        pass
    parse_www_authenticate(fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 200)))


if __name__ == "__main__":
    run(test_one_input)
