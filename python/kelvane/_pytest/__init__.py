"""The parts of kelvane.pytest_plugin, each a pytest plugin module."""
