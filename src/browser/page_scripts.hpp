#pragma once
// The tab page scripts' texts, embedded from src/browser/scripts/ when the program is built.
#include <string_view>

namespace tovrel::browser::page_scripts {

extern constinit const std::string_view eval_runtime_js;
extern constinit const std::string_view content_script_js;

}  // namespace tovrel::browser::page_scripts
