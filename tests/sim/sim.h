#pragma once
// Test support: a simulated cluster for the process under test.
