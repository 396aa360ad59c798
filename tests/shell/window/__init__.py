"""The window tests' cases, a module per behaviour, and what they share."""
