/*
 * Starts a pthread with a chosen stack size, blocks until it ends, and reads the program's own
 * path from /proc. The thread's work and name travel in one heap object, which this side owns
 * until the thread has been created and the new thread frees when its body returns.
 */
#include "platform/linux/process.hpp"

#include <pthread.h>
#include <string.h>

#include <memory>

namespace tovrel::platform::linux_os {

namespace {

struct ThreadStart {
    std::function<void()> body;
    std::string name;
};

extern "C" void* thread_entry(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    ::pthread_setname_np(::pthread_self(), start->name.c_str());
    start->body();
    return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          const std::string& name,
                                                          std::function<void()> body) {
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0) return std::unexpected(::strerror(rc));
    int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
    // Linux allows a thread name 16 bytes with its terminator and refuses a longer one whole, so
    // the name is cut to 15.
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body), name.substr(0, 15)});
    pthread_t thread{};
    if (rc == 0) rc = ::pthread_create(&thread, &attr, thread_entry, start.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(::strerror(rc));
    (void)start.release();  // the thread owns it now
    ::pthread_join(thread, nullptr);
    return {};
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

}  // namespace tovrel::platform::linux_os
