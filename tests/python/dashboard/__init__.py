"""Tests of the dashboard (tavelin serve): routes, pieces, and a real browser."""
