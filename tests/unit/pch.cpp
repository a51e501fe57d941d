// The translation unit that builds the test programs' shared precompiled header (see
// tests/unit/CMakeLists.txt); it has no code of its own.
