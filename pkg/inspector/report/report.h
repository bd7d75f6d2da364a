#pragma once
// The two reports of a run's Results: a text table grouped by subsystem and
// sorted worst first, or one JSON document. Both only read the Results and
// ignore write errors on the stream.

#include <ostream>

#include "pkg/inspector/checker/checker.h"

namespace inspector {

void PrintTable(const Results& results, std::ostream& out);
void PrintJSON(const Results& results, std::ostream& out);

}  // namespace inspector
