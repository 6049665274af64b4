/*
 * Assembles the AppContext from the compiled parts on a separate thread with its own stack size.
 * The body is passed in as a function, and its result or error text comes back through locals of
 * build_context_on_thread. The caller gets a complete context or the process ends.
 */
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "lib/commands/commands.hpp"
#include "lib/startup/startup.hpp"
#include "platform/linux/process.hpp"

namespace tovrel::lib {

AppContext generated_context(AssetSet assets) {
    AppContext context;
    context.framework.config = compiled_app_config();
    context.framework.assets = std::move(assets);
    context.framework.package = compiled_package_info();
    context.framework.access_check = program_access_check();
    add_compiled_icons_and_scripts(context.framework);
    return context;
}

AppContext context_thread_main(AssetSet assets) {
    return generated_context(std::move(assets));
}

AppContext build_context_on_thread(std::function<AppContext(AssetSet)> body, AssetSet assets) {
    std::optional<AppContext> context;
    std::optional<std::string> failure;
    // The lambda captures locals by reference, so the thread must be finished before they are read
    // below.
    auto started =
        platform::linux_os::run_on_thread_with_stack(kContextThreadStack, "context-create", [&] {
            try {
                context = body(std::move(assets));
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "unknown error";
            }
        });
    if (!started) {
        fatal(fmt::format("unable to create thread with 8MiB stack: {}", started.error()));
    }
    if (failure || !context) {
        std::fprintf(stderr, "the generated context failed during creation: %s\n",
                     failure.value_or("no context").c_str());
        // _Exit runs no exit handlers or static destructors and may not flush streams, so they are
        // flushed first.
        std::fflush(nullptr);
        std::_Exit(101);
    }
    return std::move(*context);
}

}  // namespace tovrel::lib
