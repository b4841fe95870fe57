"""Example applications built around the tavelin core."""
