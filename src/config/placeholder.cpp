// Keeps the subsystem library non-empty while it has no sources of its own.
