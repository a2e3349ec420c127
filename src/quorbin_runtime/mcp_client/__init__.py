"""The MCP client's OAuth layer.

``grant_manager`` (the token keeper of one server and user) and
``callback_listener`` (the loopback redirect receiver) are native modules;
the Python modules beside them hold the client configuration, discovery,
challenge parsing, the exception family, the authorization-code flow and the
token store. Importing the package loads none of them.
"""
