#pragma once
// The two documents of about 1 MiB that `ota-write-loop` alternates between.

#include <string>

#include "base/json.hpp"

namespace tovrel::testing {

inline json::Value write_loop_document(char fill) {
    json::Value doc = json::Value::object();
    doc["fill"] = std::string(1, fill);
    for (int i = 0; i < 1024; ++i) doc["k" + std::to_string(i)] = std::string(1000, fill);
    return doc;
}

}  // namespace tovrel::testing
