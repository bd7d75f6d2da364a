#pragma once
// The answers a record keeps from version 2 on, in the JSON form of its
// "answers" member: for each node inspected its login facts (user, host,
// role, inventory line, whether it logged in by key; never a password or a
// key path) and what each of its calls returned (standard output and error,
// exit status, how the call ended, its error and cut), and the reading of
// that member back, which holds text from outside to the bounds collection
// keeps: standard output to the output bound, standard error to its last
// 64 KiB, no more calls than the node has probes. Text that is not UTF-8
// is kept byte for byte as {"hex": "..."}. Internal to the history module.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/inspector/history/history.h"
#include "pkg/platform/result.h"

namespace history {

nlohmann::ordered_json AnswersJSON(const std::vector<RecordedNode>& nodes);

// The nodes of a record's "answers" member; errors name the member at
// fault without the "malformed record: " prefix ("answers[2].calls[0].stdout
// is longer than 16 MiB").
platform::Result<std::vector<RecordedNode>> AnswersOf(const nlohmann::ordered_json& list);

}  // namespace history
