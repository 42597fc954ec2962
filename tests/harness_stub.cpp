// Keeps the harness library non-empty before any harness source exists.
