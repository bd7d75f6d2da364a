// Compiles the test binaries' precompiled header (pch.h) once for all of them.
