"""The platform's MCP client: OAuth token keeping and the loopback redirect listener."""
