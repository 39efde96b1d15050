"""Fixtures shared by the tests of the tools beside the module."""
