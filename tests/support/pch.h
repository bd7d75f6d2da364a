// The precompiled header of the test binaries: GoogleTest, which every one
// of them includes, with the standard headers it brings. Larger headers
// ({fmt}, JSON) stay out: loading a precompiled header costs time in
// proportion to its size, more than those few files save. Changes nothing a
// test file must include itself.
#pragma once

#include <gtest/gtest.h>
