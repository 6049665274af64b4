/*
 * Plays back a scripted update for tests and records what the updater did with it. Each port
 * operation first passes through step, which logs its name and may throw, and then answers from
 * the script. The UI half keeps messages, prompts and progress texts, and holds a promise for each
 * unanswered prompt until the test answers or abandons it, oldest first. Each class guards its
 * state with its own mutex, so a test thread can script and inspect while a check runs on another.
 */
#include "updater/sim/sim_updater.hpp"

#include <stdexcept>

#include "updater/updater.hpp"

namespace tovrel::updater::sim {

void SimUpdaterPort::step(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Recorded before the throw, so calls() also lists the step that failed.
    calls_.push_back(name);
    if (script_.throw_at == name) throw std::runtime_error("simulated fault in " + name);
}

std::expected<void, std::string> SimUpdaterPort::open() {
    // step locks the mutex itself and releases it on return; it has to run before the lock below,
    // because std::mutex cannot be locked twice by one thread.
    step("open");
    std::lock_guard lock(mutex_);
    return script_.open_result;
}

std::expected<std::optional<Release>, std::string> SimUpdaterPort::fetch_release() {
    step("fetch");
    std::lock_guard lock(mutex_);
    return script_.release;
}

namespace {

class SimPackage final : public Package {
  public:
    explicit SimPackage(std::uint64_t size) : size_(size) {}
    std::uint64_t size() const override { return size_; }

  private:
    std::uint64_t size_;
};

}  // namespace

std::expected<std::unique_ptr<Package>, std::string> SimUpdaterPort::download(
    const Release&, const PieceCallback& on_piece) {
    step("download");
    Script script;
    {
        std::lock_guard lock(mutex_);
        // Works on a copy so that on_piece runs without the mutex and may call back into this
        // port. A set_script during the download does not affect it.
        script = script_;
    }
    std::uint64_t size = 0;
    for (auto length : script.pieces) {
        size += length;
        // With pieces {100, 50} and a total of 200, the callback gets (100, 200) and (50, 200),
        // and the package reports 150; the total is passed on unchecked.
        on_piece(length, script.total);
    }
    // A scripted error comes after all pieces, like a transfer that breaks off late.
    if (script.download_error) return std::unexpected(*script.download_error);
    return std::make_unique<SimPackage>(size);
}

std::expected<std::string, std::string> SimUpdaterPort::verify(const Release& release,
                                                               const Package&) {
    step("verify");
    std::lock_guard lock(mutex_);
    if (script_.verify_result) return *script_.verify_result;
    return expected_trusted_comment(release.version_text);
}

std::expected<void, std::string> SimUpdaterPort::install(const Release&, Package&) {
    step("install");
    std::lock_guard lock(mutex_);
    return script_.install_result;
}

void SimUpdaterPort::set_script(Script script) {
    std::lock_guard lock(mutex_);
    // Replaces the script only; the recorded calls stay.
    script_ = std::move(script);
}

std::vector<std::string> SimUpdaterPort::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void SimUiPort::show_message(std::string title, std::string text, DialogKind kind) {
    std::lock_guard lock(mutex_);
    messages_.push_back({std::move(title), std::move(text), kind});
    changed_.notify_all();
}

std::future<std::optional<bool>> SimUiPort::prompt(Prompt prompt) {
    std::lock_guard lock(mutex_);
    prompts_.push_back(std::move(prompt));
    std::promise<std::optional<bool>> promise;
    auto future = promise.get_future();
    // Two layers of optional: the outer one says whether automatic answers are on, the inner one
    // is the answer, which may itself be empty.
    if (auto_answer_) {
        promise.set_value(*auto_answer_);
    } else {
        open_.push_back(std::move(promise));
    }
    changed_.notify_all();
    return future;
}

void SimUiPort::set_progress_text(std::string text) {
    std::lock_guard lock(mutex_);
    progress_.push_back(std::move(text));
}

std::vector<SimUiPort::Message> SimUiPort::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<Prompt> SimUiPort::prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

std::vector<std::string> SimUiPort::progress_texts() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

bool SimUiPort::answer(std::optional<bool> accepted) {
    std::promise<std::optional<bool>> promise;
    {
        std::lock_guard lock(mutex_);
        if (open_.empty()) return false;
        promise = std::move(open_.front());
        open_.pop_front();
    }
    // Fulfilled after the lock is released, so the woken thread can use this port at once.
    promise.set_value(accepted);
    return true;
}

bool SimUiPort::abandon() {
    // Declared before the lock, so it is destroyed after the unlock; the waiting future then
    // throws std::future_error with broken_promise.
    std::promise<std::optional<bool>> dropped;
    std::lock_guard lock(mutex_);
    if (open_.empty()) return false;
    dropped = std::move(open_.front());
    open_.pop_front();
    return true;  // the promise goes unanswered here, which breaks it
}

bool SimUiPort::wait_for_prompts(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Counts prompts since construction, answered or not, so earlier ones can satisfy it at once;
    // false means the limit passed.
    return changed_.wait_for(lock, limit, [&] { return prompts_.size() >= count; });
}

void SimUiPort::answer_all(std::optional<bool> accepted) {
    std::deque<std::promise<std::optional<bool>>> open;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock that empties the queue, so no prompt falls between the two.
        // emplace keeps the outer optional set even when `accepted` is empty.
        auto_answer_.emplace(accepted);
        open.swap(open_);
    }
    for (auto& promise : open) promise.set_value(accepted);
}

}  // namespace tovrel::updater::sim
